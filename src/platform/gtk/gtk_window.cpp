#include "platform/gtk/gtk_window.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "platform/gtk/gtk_window_manager.h"

namespace tavro::gtk {
namespace {

// The zoom steps of Ctrl with + and -, as browsers offer them.
constexpr std::array<double, 13> kZoomLevels = {0.3,  0.5, 0.67, 0.8, 0.9, 1.0, 1.1,
                                                1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

double next_zoom_level(double current, int direction) {
    if (direction > 0) {
        for (const double level : kZoomLevels) {
            if (level > current + 0.001) return level;
        }
        return kZoomLevels.back();
    }
    for (auto it = kZoomLevels.rbegin(); it != kZoomLevels.rend(); ++it) {
        if (*it < current - 0.001) return *it;
    }
    return kZoomLevels.front();
}

int logical(double pixels) {
    return static_cast<int>(std::lround(pixels));
}

}  // namespace

GtkDesktopWindow::GtkDesktopWindow(GtkWindowManager& manager,
                                   const platform::WindowOptions& options,
                                   std::unique_ptr<GtkWebview> webview,
                                   std::function<void()> on_destroyed)
    : manager_(manager),
      label_(options.label),
      webview_(std::move(webview)),
      on_destroyed_(std::move(on_destroyed)),
      window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)),
      zoom_hotkeys_(options.zoom_hotkeys),
      normal_geometry_{0, 0, options.size.width, options.size.height, false} {
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, options.title.c_str());
    gtk_window_set_default_size(window, logical(options.size.width), logical(options.size.height));
    if (options.min_size) {
        GdkGeometry hints{};
        hints.min_width = logical(options.min_size->width);
        hints.min_height = logical(options.min_size->height);
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(window, options.resizable == platform::Resizable::Yes);
    if (options.placement == platform::Placement::Centred) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    if (options.icon) {
        if (auto pixbuf = pixbuf_from_image(*options.icon))
            gtk_window_set_icon(window, pixbuf.get());
    }
    if (options.background) {
        // The window's own colour shows before the first paint of the page.
        GtkCssProvider* css = gtk_css_provider_new();
        const auto& c = *options.background;
        const std::string rule = "window { background-color: rgba(" + std::to_string(c.r) + "," +
                                 std::to_string(c.g) + "," + std::to_string(c.b) + "," +
                                 std::to_string(c.a / 255.0) + "); }";
        gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                       GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webview_->view()));
    gtk_widget_show(GTK_WIDGET(webview_->view()));

    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkDesktopWindow::on_delete_event), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkDesktopWindow::on_destroy), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkDesktopWindow::on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkDesktopWindow::on_focus_out), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkDesktopWindow::on_window_state),
                     this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkDesktopWindow::on_key_press), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkDesktopWindow::on_configure), this);
    webview_->set_close_request_handler([this] { request_close(); });
}

GtkDesktopWindow::~GtkDesktopWindow() {
    if (!is_closed() && window_ != nullptr) {
        // The last owner let go of a live window (program end): destroy it without the events.
        g_signal_handlers_disconnect_by_data(window_, this);
        webview_->mark_closed();
        gtk_widget_destroy(window_);
    }
}

void GtkDesktopWindow::open(const platform::WindowOptions& options) {
    webkit_web_view_load_uri(webview_->view(), options.url.c_str());
    if (options.visibility == platform::Visibility::Shown) gtk_widget_show(window_);
}

Status GtkDesktopWindow::show_impl() {
    gtk_widget_show(window_);
    return {};
}

Status GtkDesktopWindow::hide_impl() {
    gtk_widget_hide(window_);
    return {};
}

Status GtkDesktopWindow::unminimize_impl() {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
}

Status GtkDesktopWindow::set_focus_impl() {
    gtk_window_present(GTK_WINDOW(window_));
    return {};
}

Result<bool> GtkDesktopWindow::is_focused_impl() const {
    return gtk_window_is_active(GTK_WINDOW(window_)) != FALSE;
}

Result<bool> GtkDesktopWindow::is_visible_impl() const {
    return gtk_widget_get_visible(window_) != FALSE;
}

Result<bool> GtkDesktopWindow::is_minimized_impl() const {
    return minimized_;
}

Status GtkDesktopWindow::close_impl() {
    request_close();
    return {};
}

Status GtkDesktopWindow::set_title_impl(std::string_view title) {
    gtk_window_set_title(GTK_WINDOW(window_), std::string(title).c_str());
    return {};
}

Status GtkDesktopWindow::request_attention_impl(platform::Attention kind) {
    // The desktop offers one kind of request (the urgency hint); None ends it.
    gtk_window_set_urgency_hint(GTK_WINDOW(window_), kind != platform::Attention::None);
    return {};
}

Status GtkDesktopWindow::set_overlay_impl(std::optional<platform::OverlayBadge> badge) {
    return manager_.publish_launcher_count(badge ? std::optional<std::uint32_t>(badge->count)
                                                 : std::nullopt);
}

Result<platform::WindowGeometry> GtkDesktopWindow::geometry_impl() const {
    platform::WindowGeometry geometry = normal_geometry_;
    geometry.maximized = maximized_;
    return geometry;
}

void GtkDesktopWindow::remember_normal_geometry() {
    if (is_closed() || maximized_ || minimized_ || !gtk_widget_get_visible(window_)) return;
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    normal_geometry_ = {static_cast<double>(x), static_cast<double>(y), static_cast<double>(width),
                        static_cast<double>(height), false};
}

Status GtkDesktopWindow::set_geometry_impl(const platform::WindowGeometry& geometry) {
    if (geometry.width <= 0 || geometry.height <= 0) return fail("window size must be positive");
    GtkWindow* window = GTK_WINDOW(window_);
    // Works before the window is first shown too: GTK applies it when the window is mapped.
    normal_geometry_ = geometry;
    normal_geometry_.maximized = false;
    gtk_window_unmaximize(window);
    gtk_window_set_position(window, GTK_WIN_POS_NONE);
    gtk_window_move(window, logical(geometry.x), logical(geometry.y));
    gtk_window_resize(window, logical(geometry.width), logical(geometry.height));
    if (geometry.maximized) gtk_window_maximize(window);
    return {};
}

void GtkDesktopWindow::set_event_handler(platform::WindowEventHandler handler) {
    handler_ = std::move(handler);
}

void GtkDesktopWindow::emit(platform::WindowEvent::Kind kind) {
    if (is_closed() || !handler_) return;
    platform::WindowEvent event{kind};
    handler_(event);
}

bool GtkDesktopWindow::close_allowed() {
    if (!handler_) return true;
    platform::WindowEvent event{platform::WindowEvent::Kind::CloseRequested};
    handler_(event);
    return event.close_action == platform::WindowEvent::CloseAction::Close;
}

void GtkDesktopWindow::request_close() {
    if (is_closed()) return;
    auto self = shared_from_this();
    if (close_allowed() && !is_closed()) gtk_widget_destroy(window_);
}

void GtkDesktopWindow::destroyed() {
    if (is_closed()) return;
    // The App's registry may hold the last other reference; this object must outlive the call.
    auto self = shared_from_this();
    mark_closed();
    minimized_ = false;
    webview_->mark_closed();
    if (handler_) {
        platform::WindowEvent event{platform::WindowEvent::Kind::Destroyed};
        handler_(event);
    }
    window_ = nullptr;
    manager_.forget(this);
    if (on_destroyed_) std::exchange(on_destroyed_, nullptr)();
}

bool GtkDesktopWindow::zoom(const GdkEventKey& key) {
    if (zoom_hotkeys_ != platform::ZoomHotkeys::Enabled) return false;
    const auto modifiers = key.state & gtk_accelerator_get_default_mod_mask();
    if ((modifiers & GDK_CONTROL_MASK) == 0 ||
        (modifiers & (GDK_MOD1_MASK | GDK_SUPER_MASK)) != 0) {
        return false;
    }
    WebKitWebView* view = webview_->view();
    const double current = webkit_web_view_get_zoom_level(view);
    switch (key.keyval) {
        case GDK_KEY_plus:
        case GDK_KEY_equal:
        case GDK_KEY_KP_Add:
            webkit_web_view_set_zoom_level(view, next_zoom_level(current, +1));
            return true;
        case GDK_KEY_minus:
        case GDK_KEY_underscore:
        case GDK_KEY_KP_Subtract:
            webkit_web_view_set_zoom_level(view, next_zoom_level(current, -1));
            return true;
        case GDK_KEY_0:
        case GDK_KEY_KP_0:
            webkit_web_view_set_zoom_level(view, 1.0);
            return true;
        default:
            return false;
    }
}

gboolean GtkDesktopWindow::on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<GtkDesktopWindow*>(self);
    auto keep = window->shared_from_this();
    // TRUE keeps the window; FALSE lets GTK destroy it.
    return window->close_allowed() ? FALSE : TRUE;
}

void GtkDesktopWindow::on_destroy(GtkWidget*, gpointer self) {
    static_cast<GtkDesktopWindow*>(self)->destroyed();
}

gboolean GtkDesktopWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkDesktopWindow*>(self)->emit(platform::WindowEvent::Kind::Focused);
    return FALSE;
}

gboolean GtkDesktopWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkDesktopWindow*>(self)->emit(platform::WindowEvent::Kind::Unfocused);
    return FALSE;
}

gboolean GtkDesktopWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    auto* window = static_cast<GtkDesktopWindow*>(self);
    window->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    window->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if (gtk_window_is_maximized(GTK_WINDOW(window->window_)) == FALSE) {
        window->remember_normal_geometry();
    }
    return FALSE;
}

gboolean GtkDesktopWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
    static_cast<GtkDesktopWindow*>(self)->remember_normal_geometry();
    return FALSE;
}

gboolean GtkDesktopWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
    return static_cast<GtkDesktopWindow*>(self)->zoom(*event) ? TRUE : FALSE;
}

}  // namespace tavro::gtk
