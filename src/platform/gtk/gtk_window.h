// A GTK toplevel window holding one webview: the platform's Window.
//
// Built by GtkWindowManager from a WindowOptions (size, minimum size, centring, title, icon,
// background, zoom keys, visibility). The user's close button and a page's or automation client's
// request to close both become the CloseRequested event, which may prevent the close; focus
// changes become Focused/Unfocused. After the native window is destroyed every operation answers
// "window closed".
//
// Ownership: shared; the manager keeps a window until GTK destroys it, the App keeps it in its
// registry until `on_destroyed` has run. Thread rule: main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/gtk/gtk_webview.h"
#include "runtime/platform_window.h"

namespace tavro::platform_gtk {

class GtkWindowManager;

class GtkDesktopWindow final : public platform::Window,
                               public std::enable_shared_from_this<GtkDesktopWindow> {
public:
    // Builds the native window around `webview`; nothing is shown or loaded yet (see `open`).
    GtkDesktopWindow(GtkWindowManager& manager, const platform::WindowOptions& options,
                     std::unique_ptr<GtkWebview> webview, std::function<void()> on_destroyed);
    ~GtkDesktopWindow() override;
    GtkDesktopWindow(const GtkDesktopWindow&) = delete;
    GtkDesktopWindow& operator=(const GtkDesktopWindow&) = delete;

    // Loads the start page and shows the window unless its `WindowOptions` asks for it hidden.
    void open(const platform::WindowOptions& options);

    [[nodiscard]] const std::string& label() const override { return label_; }
    [[nodiscard]] platform::Webview& webview() override { return *webview_; }
    void set_event_handler(platform::WindowEventHandler handler) override;

    [[nodiscard]] GtkWebview& gtk_webview() { return *webview_; }
    [[nodiscard]] bool closed() const { return is_closed(); }
    // The program is ending: the native window is destroyed now, without a close request, and
    // ends as any destroyed window (its Destroyed event, then `on_destroyed`). Nothing when it is
    // gone already.
    void destroy_at_end();

private:
    Status show_impl() override;
    Status hide_impl() override;
    Status unminimize_impl() override;
    Status minimize_impl() override;
    Status maximize_impl() override;
    Status unmaximize_impl() override;
    Status set_focus_impl() override;
    Status set_activation_token_impl(std::string_view token) override;
    Status start_dragging_impl() override;
    [[nodiscard]] Result<bool> is_focused_impl() const override;
    [[nodiscard]] Result<bool> is_visible_impl() const override;
    [[nodiscard]] Result<bool> is_minimized_impl() const override;
    Status close_impl() override;
    Status set_title_impl(std::string_view title) override;
    Status request_attention_impl(platform::Attention kind) override;
    Status set_overlay_impl(std::optional<platform::OverlayBadge> badge) override;
    [[nodiscard]] Result<platform::WindowGeometry> geometry_impl() const override;
    Status set_geometry_impl(const platform::WindowGeometry& geometry) override;
    [[nodiscard]] Result<platform::WindowFacts> facts_impl() const override;
    [[nodiscard]] Result<std::vector<platform::LogicalRect>> work_areas_impl() const override;
    Status set_menu_impl(std::optional<platform::WindowMenu> menu) override;
    Status popup_menu_impl(platform::WindowMenu menu,
                           std::optional<platform::LogicalPosition> at) override;

    static gboolean on_delete_event(GtkWidget* widget, GdkEvent* event, gpointer self);
    static void on_destroy(GtkWidget* widget, gpointer self);
    static gboolean on_focus_in(GtkWidget* widget, GdkEvent* event, gpointer self);
    static gboolean on_focus_out(GtkWidget* widget, GdkEvent* event, gpointer self);
    static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
    static gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer self);
    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);

    // The close request: the handler may prevent it; otherwise the window is destroyed.
    void request_close();
    // Answers whether the close goes on.
    bool close_allowed();
    void emit(platform::WindowEvent::Kind kind);
    void destroyed();
    bool zoom(const GdkEventKey& key);
    // Takes the window's size and position as the restored geometry while it is shown in its
    // normal state.
    void remember_normal_geometry();

    GtkWindowManager& manager_;
    std::string label_;
    std::unique_ptr<GtkWebview> webview_;
    std::function<void()> on_destroyed_;
    platform::WindowEventHandler handler_;
    GtkWidget* window_ = nullptr;
    // The window's content: the menu bar (when the page set one) above the webview.
    GtkWidget* box_ = nullptr;
    GtkWidget* menu_bar_ = nullptr;
    // The last pop-up menu, kept until the next one or the window's end.
    GtkWidget* popup_ = nullptr;
    platform::ZoomHotkeys zoom_hotkeys_;
    bool minimized_ = false;
    bool maximized_ = false;
    bool fullscreen_ = false;
    bool above_ = false;
    // The user time of the launch that asked for the window, for the next focus; 0 is none.
    guint32 activation_time_ = 0;
    // Size and position of the normal (not maximized) state: what a window-state store keeps,
    // also while the window is hidden or maximized.
    platform::WindowGeometry normal_geometry_;
};

}  // namespace tavro::platform_gtk
