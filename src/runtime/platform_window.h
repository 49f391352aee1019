// Native windows, each holding exactly one webview, as the platform offers them.
//
// `WindowManager::create` builds a window from a `WindowOptions`; the platform owns the native window
// and hands back a shared_ptr that stays valid (its operations then fail with "window closed")
// after the native window is gone. App keeps the registry of windows by label (app.h); nothing else
// should call `WindowManager` directly.
//
// Thread rule: every method here runs on the main thread only (`label` excepted: any thread). From
// another thread, post to the main thread (App::post_to_main) and act there; the caller then learns
// nothing of the outcome, as the window layer promises. `Window` checks the rule for every backend:
// a debug build stops an operation called off the main thread, naming it.
//
// Errors: operations answer `Status`/`Result` with a display text; none throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/rgba_image.h"
#include "runtime/platform_menu.h"
#include "runtime/platform_webview.h"

namespace tavro::platform {

class MainLoop;

struct LogicalSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct LogicalPosition {
    double x = 0;
    double y = 0;
    friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

// A rectangle of the screen in logical pixels.
struct LogicalRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const LogicalRect&, const LogicalRect&) = default;
};

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

enum class Visibility { Shown, Hidden };
enum class Placement { Centred, PlatformDefault };
enum class ZoomHotkeys { Enabled, Disabled };
enum class BackgroundThrottling { Enabled, Disabled };
// Files dragged into a window: Enabled, the platform's own handling takes them; Disabled, the page
// receives the drag-and-drop events itself and the window never opens what is dropped. The GTK
// backend has no handling of its own: its webviews hand every drop to the page.
enum class DragAndDrop { Enabled, Disabled };
enum class Resizable { Yes, No };

// What a new window is built from (the configuration's window definition plus the shell's
// additions).
struct WindowOptions {
    std::string label{};
    std::string title{};
    LogicalSize size{800, 600};
    std::optional<LogicalSize> min_size{};
    Placement placement = Placement::PlatformDefault;
    Visibility visibility = Visibility::Shown;
    Resizable resizable = Resizable::Yes;
    std::optional<Rgba> background{};
    ZoomHotkeys zoom_hotkeys = ZoomHotkeys::Disabled;
    BackgroundThrottling background_throttling = BackgroundThrottling::Enabled;
    DragAndDrop drag_and_drop = DragAndDrop::Enabled;
    std::optional<RgbaImage> icon{};
    // The start page.
    std::string url{};
    // The webview's label; empty means the window's label.
    std::string webview_label{};
    // Scripts run in the main frame of every document, before the page's own scripts, in this
    // order.
    std::vector<std::string> initialization_scripts{};
    WebviewHooks hooks{};
};

// Size, position and maximized state, in logical pixels, as a window-state store keeps them.
struct WindowGeometry {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool maximized = false;
    friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

// What a page may ask about its window beyond the states with a method of their own.
struct WindowFacts {
    std::string title{};
    bool maximized = false;
    bool fullscreen = false;
    bool resizable = true;
    bool decorated = true;
    bool closable = true;
    bool always_on_top = false;
    // On the screen, in logical pixels: the content area and the frame around it (the same where
    // the desktop draws no frame of its own).
    LogicalPosition inner_position{};
    LogicalSize inner_size{};
    LogicalPosition outer_position{};
    LogicalSize outer_size{};
    // Device pixels per logical pixel.
    double scale_factor = 1;
};

// A request for the user's attention. `None` ends a running request.
enum class Attention { None, Critical, Informational };

// The taskbar badge of a window: an icon over the button and the count where the desktop shows
// counts.
struct OverlayBadge {
    RgbaImage icon{};
    std::uint32_t count = 0;
    friend bool operator==(const OverlayBadge&, const OverlayBadge&) = default;
};

struct WindowEvent {
    enum class Kind { CloseRequested, Focused, Unfocused, Destroyed };
    Kind kind = Kind::CloseRequested;
    // Only for CloseRequested: a handler sets Prevent to keep the window.
    enum class CloseAction { Close, Prevent };
    CloseAction close_action = CloseAction::Close;
};

using WindowEventHandler = std::function<void(WindowEvent&)>;

// The front of every backend's window: the main-thread rule and the closed-window rule live here
// once, and each backend fills in the `*_impl` operations, which run only on the main thread and
// only while the window is open.
class Window {
public:
    virtual ~Window() = default;

    [[nodiscard]] virtual const std::string& label() const = 0;
    [[nodiscard]] virtual Webview& webview() = 0;

    // Each of these answers `kWindowClosedText` once the native window is gone.
    Status show();
    Status hide();
    Status unminimize();
    Status minimize();
    Status maximize();
    Status unmaximize();
    // Brings the window to the front and gives it the keyboard focus, with the launch's activation
    // token when one was set.
    Status set_focus();
    // The activation token of the launch that asked for this window (XDG_ACTIVATION_TOKEN or
    // DESKTOP_STARTUP_ID); the next show and focus use it, so that the desktop's focus-stealing
    // prevention lets the window come forward. The caller checks the token's form.
    Status set_activation_token(std::string_view token);
    // Lets the user move the window with the pointer, from the button press that is in progress.
    Status start_dragging();
    [[nodiscard]] Result<bool> is_focused() const;
    [[nodiscard]] Result<bool> is_visible() const;
    [[nodiscard]] Result<bool> is_minimized() const;
    // Asks the window to close: the close-request event runs first and may prevent it.
    Status close();
    Status set_title(std::string_view title);
    Status request_attention(Attention kind);
    // Sets or (with nullopt) removes the taskbar badge.
    Status set_overlay(std::optional<OverlayBadge> badge);
    [[nodiscard]] Result<WindowGeometry> geometry() const;
    Status set_geometry(const WindowGeometry& geometry);
    [[nodiscard]] Result<WindowFacts> facts() const;
    // The work areas of the monitors the window can be shown on: what a window may cover, without
    // the desktop's panels and docks; the primary monitor's first. Empty where the backend cannot
    // tell.
    [[nodiscard]] Result<std::vector<LogicalRect>> work_areas() const;
    // The window's own menu bar; nullopt removes it.
    Status set_menu(std::optional<WindowMenu> menu);
    // A pop-up menu at `at` (logical pixels in the window's content), or at the pointer.
    Status popup_menu(WindowMenu menu, std::optional<LogicalPosition> at);

    // One handler; a later call replaces it. Runs on the main thread.
    virtual void set_event_handler(WindowEventHandler handler) = 0;

protected:
    // `loop` is the main loop whose thread the operations run on; it outlives the window.
    explicit Window(const MainLoop& loop) : loop_(loop) {}

    [[nodiscard]] bool is_closed() const { return closed_; }
    // The backend calls this once its native window is gone; the window never opens again.
    void mark_closed() { closed_ = true; }

    virtual Status show_impl() = 0;
    virtual Status hide_impl() = 0;
    virtual Status unminimize_impl() = 0;
    virtual Status minimize_impl() = 0;
    virtual Status maximize_impl() = 0;
    virtual Status unmaximize_impl() = 0;
    virtual Status set_focus_impl() = 0;
    virtual Status set_activation_token_impl(std::string_view token) = 0;
    virtual Status start_dragging_impl() = 0;
    [[nodiscard]] virtual Result<bool> is_focused_impl() const = 0;
    [[nodiscard]] virtual Result<bool> is_visible_impl() const = 0;
    [[nodiscard]] virtual Result<bool> is_minimized_impl() const = 0;
    virtual Status close_impl() = 0;
    virtual Status set_title_impl(std::string_view title) = 0;
    virtual Status request_attention_impl(Attention kind) = 0;
    virtual Status set_overlay_impl(std::optional<OverlayBadge> badge) = 0;
    [[nodiscard]] virtual Result<WindowGeometry> geometry_impl() const = 0;
    virtual Status set_geometry_impl(const WindowGeometry& geometry) = 0;
    [[nodiscard]] virtual Result<WindowFacts> facts_impl() const = 0;
    [[nodiscard]] virtual Result<std::vector<LogicalRect>> work_areas_impl() const = 0;
    virtual Status set_menu_impl(std::optional<WindowMenu> menu) = 0;
    virtual Status popup_menu_impl(WindowMenu menu, std::optional<LogicalPosition> at) = 0;

private:
    // What every operation checks before its `*_impl`: a debug build stops a call off the main
    // thread, naming the operation (`where`); a closed window answers `kWindowClosedText`.
    [[nodiscard]] Status usable(std::source_location where = std::source_location::current()) const;

    const MainLoop& loop_;
    bool closed_ = false;
};

class WindowManager {
public:
    virtual ~WindowManager() = default;

    // Builds and (unless its `WindowOptions` says Hidden) shows a window. `on_destroyed` runs on the main
    // thread once, after the native window is gone (App drops it from its registry there).
    virtual Result<std::shared_ptr<Window>> create(WindowOptions options,
                                                   std::function<void()> on_destroyed) = 0;

    // Every page's command calls come here; installed once by App before any window exists, with
    // the limits of raw bodies that a backend reading them applies before the call is handed on.
    virtual void set_invoke_handler(InvokeHandler handler, RawBodyLimits limits) = 0;
    // The raw-body limits of the commands that have their own, for a backend whose page bridge
    // refuses a larger body before sending it (the backend still applies `limits` to what comes).
    // Before the first window; a backend without such a bridge ignores them.
    virtual void set_command_body_limits(std::vector<CommandBodyLimit> limits) { (void)limits; }
    // A handler of a custom URI scheme for every webview; registered before the first window.
    virtual Status register_scheme(std::string_view scheme, SchemeHandler handler) = 0;
    // What makes an event ready for this backend's webviews (`Webview::deliver_event`), once for
    // all of them. Any thread.
    [[nodiscard]] virtual EventPreparer event_preparer() const = 0;
    // The program is ending: every window is destroyed now, without a close request, and is off
    // the screen when this returns, though no loop runs any more. Each ends as a destroyed window
    // does (its Destroyed event, then `on_destroyed`). Main thread, once the loop has ended.
    virtual void destroy_all() = 0;
};

}  // namespace tavro::platform
