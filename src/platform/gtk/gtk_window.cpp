/*
 * Wraps one webview in a GTK toplevel whose vertical box holds an optional menu bar above the
 * page, and turns GTK signals into the platform's window events through static callbacks that
 * receive `this` as their data. The window-state and configure signals keep the minimized,
 * maximized, fullscreen and above flags and the normal geometry current, so the query methods read
 * these fields instead of asking GTK. Every close path meets in one place: the close button
 * (delete-event) and `request_close` first ask the handler through `close_allowed`, and GTK's
 * "destroy" then runs `destroyed`, which emits Destroyed, drops the manager's reference and runs
 * `on_destroyed`. The constructor only builds the widgets; `open` must follow to load the page and
 * show the window. Ctrl with +, - and 0 steps the page zoom through a fixed list.
 */
#include "platform/gtk/gtk_window.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "base/startup_trace.h"
#include "platform/gtk/compat.h"
#include "platform/gtk/gtk_menu.h"
#include "platform/gtk/gtk_window_manager.h"

namespace tavro::platform_gtk {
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

// The start-up trace's marks of the process's first page: "page loaded" once its load has finished
// (its load event has run), then "page drawn" once the page has drawn a frame since: two animation
// frames later, as the second comes only after the first was painted. Whoever waits for the start
// page reads them (scripts/run.sh without a display takes its screenshot at "page drawn"). Main
// thread.
constexpr char kTwoFrames[] =
    "await new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));";

// Completes the two-frame script. The error is handed to an owning pointer so it is freed. "page
// drawn" is marked only when the call returned a value, so a failed script leaves that mark out.
void mark_drawn(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
        WEBKIT_WEB_VIEW(view), result, &error));
    const GErrorPtr owned(error);
    if (value != nullptr) startup_trace::mark("page drawn");
}

// Loads that start, redirect or commit are ignored. On the first finished load the handler
// disconnects itself from this view, so later navigations in it do not reach it again.
void mark_first_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&mark_first_load),
                                         nullptr);
    // The flag is shared by every view that connected this handler, so only the first finished
    // load in the whole process sets the marks.
    static bool first = true;
    if (!first) return;
    first = false;
    startup_trace::mark("page loaded");
    webkit_web_view_call_async_javascript_function(view, kTwoFrames, -1, nullptr, nullptr, nullptr,
                                                   nullptr, &mark_drawn, nullptr);
}

// Rounds to the nearest whole pixel, with halves away from zero: 2.5 gives 3 and -2.5 gives -3.
int logical(double pixels) {
    return static_cast<int>(std::lround(pixels));
}

// The user time a launcher wrote into an X11 startup id ("..._TIME12345"); 0 when there is none.
guint32 time_of_startup_id(std::string_view token) {
    // The last "_TIME" is taken, so for "x_TIME1_TIME12345" the digits are "12345". At most 10
    // digits are read, so the 64-bit sum cannot overflow; "4294967296" passes the digit check but
    // exceeds G_MAXUINT32 and gives 0, as does any non-digit or an empty tail.
    const auto at = token.rfind("_TIME");
    if (at == std::string_view::npos) return 0;
    guint64 value = 0;
    const std::string_view digits = token.substr(at + 5);
    if (digits.empty() || digits.size() > 10) return 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<guint64>(c - '0');
    }
    return value <= G_MAXUINT32 ? static_cast<guint32>(value) : 0;
}

}  // namespace

// The normal geometry starts at 0,0 with the requested size, and configure events replace it once
// the window is shown. Each signal is connected with `this` as its data, which lets the destructor
// remove them all at once.
GtkDesktopWindow::GtkDesktopWindow(GtkWindowManager& manager,
                                   const platform::WindowOptions& options,
                                   std::unique_ptr<GtkWebview> webview,
                                   std::function<void()> on_destroyed)
    : platform::Window(manager.loop()),
      manager_(manager),
      label_(options.label),
      webview_(std::move(webview)),
      on_destroyed_(std::move(on_destroyed)),
      window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)),
      zoom_hotkeys_(options.zoom_hotkeys),
      normal_geometry_{0, 0, options.size.width, options.size.height, false} {
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, options.title.c_str());
    // The default size applies only to the first showing, so a later user resize is not undone by
    // it.
    gtk_window_set_default_size(window, logical(options.size.width), logical(options.size.height));
    if (options.min_size) {
        GdkGeometry hints{};
        hints.min_width = logical(options.min_size->width);
        hints.min_height = logical(options.min_size->height);
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(window, options.resizable == platform::Resizable::Yes);
    // Any other placement leaves the position to the window manager, or to a later `set_geometry`.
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
        // The alpha is scaled from 0–255 to CSS's 0–1: an alpha of 128 becomes 0.501961, since
        // std::to_string writes six decimals.
        const std::string rule = "window { background-color: rgba(" + std::to_string(c.r) + "," +
                                 std::to_string(c.g) + "," + std::to_string(c.b) + "," +
                                 std::to_string(c.a / 255.0) + "); }";
        gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                       GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        // The style context holds its own reference to the provider, so dropping this one leaves
        // the rule in force.
        g_object_unref(css);
    }
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Packed at the end, so a menu bar that `set_menu_impl` packs at the start always sits above
    // the page.
    gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(webview_->view()), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    gtk_widget_show(GTK_WIDGET(webview_->view()));
    gtk_widget_show(box_);

    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkDesktopWindow::on_delete_event), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkDesktopWindow::on_destroy), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkDesktopWindow::on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkDesktopWindow::on_focus_out), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkDesktopWindow::on_window_state),
                     this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkDesktopWindow::on_key_press), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkDesktopWindow::on_configure), this);
    // A page's request to close takes the same path as the close button, so the handler can refuse
    // it too.
    webview_->set_close_request_handler([this] { request_close(); });
}

// The pop-up was ref-sunk when it was made, so besides being destroyed it needs its own unref.
GtkDesktopWindow::~GtkDesktopWindow() {
    if (popup_ != nullptr) {
        gtk_widget_destroy(popup_);
        g_object_unref(popup_);
    }
    if (!is_closed() && window_ != nullptr) {
        // The last owner let go of a live window (program end): destroy it without the events.
        g_signal_handlers_disconnect_by_data(window_, this);
        webview_->mark_closed();
        gtk_widget_destroy(window_);
    }
}

// The pop-up is only hidden here; the widget and its reference stay until the destructor.
void GtkDesktopWindow::destroy_at_end() {
    // A pop-up menu is a window of its own; it goes with the object.
    if (popup_ != nullptr) gtk_widget_hide(popup_);
    // "destroy" runs `destroyed`.
    if (!is_closed() && window_ != nullptr) gtk_widget_destroy(window_);
}

void GtkDesktopWindow::open(const platform::WindowOptions& options) {
    // Connected before the load starts, so its finished event cannot be missed.
    if (startup_trace::enabled()) {
        g_signal_connect(webview_->view(), "load-changed", G_CALLBACK(&mark_first_load), nullptr);
    }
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

Status GtkDesktopWindow::minimize_impl() {
    gtk_window_iconify(GTK_WINDOW(window_));
    return {};
}

Status GtkDesktopWindow::maximize_impl() {
    gtk_window_maximize(GTK_WINDOW(window_));
    return {};
}

Status GtkDesktopWindow::unmaximize_impl() {
    gtk_window_unmaximize(GTK_WINDOW(window_));
    return {};
}

Status GtkDesktopWindow::set_focus_impl() {
    // With the user time of the launch that asked for it, the window manager lets the window take
    // the focus; without one, GTK uses the time of our own last input.
    const guint32 time = std::exchange(activation_time_, 0);
    gtk_window_present_with_time(GTK_WINDOW(window_), time != 0 ? time : GDK_CURRENT_TIME);
    return {};
}

Status GtkDesktopWindow::set_activation_token_impl(std::string_view token) {
    // An empty token changes neither the startup id nor the stored time.
    if (token.empty()) return {};
    // GTK hands the id to the desktop: as the window's startup id on X11 (which also ends the
    // launcher's busy cursor) and as the activation token on Wayland.
    gtk_window_set_startup_id(GTK_WINDOW(window_), std::string(token).c_str());
    activation_time_ = time_of_startup_id(token);
    return {};
}

// Starts the move from the pointer's current screen position as though the primary button had just
// gone down there. Each step of the display-to-pointer chain is checked for null, and any gap ends
// in a failure.
Status GtkDesktopWindow::start_dragging_impl() {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return fail("start dragging: no pointer");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
    return {};
}

Result<bool> GtkDesktopWindow::is_focused_impl() const {
    return gtk_window_is_active(GTK_WINDOW(window_)) != FALSE;
}

Result<bool> GtkDesktopWindow::is_visible_impl() const {
    return gtk_widget_get_visible(window_) != FALSE;
}

Result<bool> GtkDesktopWindow::is_minimized_impl() const {
    // The flag comes from the last window-state event and is cleared in `destroyed`.
    return minimized_;
}

Status GtkDesktopWindow::close_impl() {
    // Goes through the handler like a user's close, so it can be vetoed; success means the request
    // was made, not that the window closed.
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
    // The manager announces it for the whole application, not for this window alone; a count of 0
    // is sent as hidden.
    return manager_.publish_launcher_count(badge ? std::optional<std::uint32_t>(badge->count)
                                                 : std::nullopt);
}

Result<platform::WindowGeometry> GtkDesktopWindow::geometry_impl() const {
    // The stored normal geometry is kept while maximized, so a saved state can restore both the
    // size and the maximized flag.
    platform::WindowGeometry geometry = normal_geometry_;
    geometry.maximized = maximized_;
    return geometry;
}

void GtkDesktopWindow::remember_normal_geometry() {
    // Closed, maximized, minimized or hidden windows are skipped, so the stored values stay those
    // of the last normal, visible state.
    if (is_closed() || maximized_ || minimized_ || !gtk_widget_get_visible(window_)) return;
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    normal_geometry_ = {static_cast<double>(x), static_cast<double>(y), static_cast<double>(width),
                        static_cast<double>(height), false};
}

// The order matters: unmaximizing first makes the move and resize apply to the normal state;
// dropping the centring position keeps GTK from overriding the move; maximizing last keeps the
// normal geometry underneath. Before the first show, GTK applies the values when the window is
// mapped.
Status GtkDesktopWindow::set_geometry_impl(const platform::WindowGeometry& geometry) {
    if (geometry.width <= 0 || geometry.height <= 0) return fail("window size must be positive");
    GtkWindow* window = GTK_WINDOW(window_);
    // Works before the window is first shown too: GTK applies it when the window is mapped.
    normal_geometry_ = geometry;
    // Maximized is tracked in `maximized_`; the stored geometry always describes the normal state.
    normal_geometry_.maximized = false;
    gtk_window_unmaximize(window);
    gtk_window_set_position(window, GTK_WIN_POS_NONE);
    gtk_window_move(window, logical(geometry.x), logical(geometry.y));
    gtk_window_resize(window, logical(geometry.width), logical(geometry.height));
    if (geometry.maximized) gtk_window_maximize(window);
    return {};
}

Result<platform::WindowFacts> GtkDesktopWindow::facts_impl() const {
    GtkWindow* window = GTK_WINDOW(window_);
    platform::WindowFacts facts;
    const char* title = gtk_window_get_title(window);
    // A window that never had a title reports an empty string.
    facts.title = title != nullptr ? title : "";
    facts.maximized = maximized_;
    facts.fullscreen = fullscreen_;
    facts.resizable = gtk_window_get_resizable(window) != FALSE;
    facts.decorated = gtk_window_get_decorated(window) != FALSE;
    facts.closable = gtk_window_get_deletable(window) != FALSE;
    facts.always_on_top = above_;
    facts.scale_factor = gtk_widget_get_scale_factor(window_);
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    facts.inner_size = {static_cast<double>(width), static_cast<double>(height)};
    GdkWindow* native = gtk_widget_get_window(window_);
    // An unrealized or hidden window has no screen frame, so the outer values copy the inner ones.
    if (native == nullptr || !gtk_widget_get_visible(window_)) {
        // Not on the screen: where it will be shown.
        facts.inner_position = {normal_geometry_.x, normal_geometry_.y};
        facts.outer_position = facts.inner_position;
        facts.outer_size = facts.inner_size;
        return facts;
    }
    int x = 0, y = 0;
    // The origin is the content area's top-left in root coordinates; the frame extents include the
    // decorations, so the outer position is above and to the left of it.
    gdk_window_get_origin(native, &x, &y);
    facts.inner_position = {static_cast<double>(x), static_cast<double>(y)};
    GdkRectangle frame{};
    gdk_window_get_frame_extents(native, &frame);
    facts.outer_position = {static_cast<double>(frame.x), static_cast<double>(frame.y)};
    facts.outer_size = {static_cast<double>(frame.width), static_cast<double>(frame.height)};
    return facts;
}

// The primary monitor is moved to the front; when there is none, the areas keep GDK's monitor
// order. A null monitor is skipped.
Result<std::vector<platform::LogicalRect>> GtkDesktopWindow::work_areas_impl() const {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    std::vector<platform::LogicalRect> areas;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (monitor == nullptr) continue;
        // Where the desktop says nothing of its panels (no window manager), the whole monitor.
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        const platform::LogicalRect rect{static_cast<double>(area.x), static_cast<double>(area.y),
                                         static_cast<double>(area.width),
                                         static_cast<double>(area.height)};
        if (monitor == primary) {
            areas.insert(areas.begin(), rect);
        } else {
            areas.push_back(rect);
        }
    }
    return areas;
}

Status GtkDesktopWindow::set_menu_impl(std::optional<platform::WindowMenu> menu) {
    // The old bar is always removed first, so passing nullopt just takes the menu away.
    if (menu_bar_ != nullptr) {
        gtk_widget_destroy(menu_bar_);
        menu_bar_ = nullptr;
    }
    if (!menu) return {};
    menu_bar_ = gtk_menu_bar_new();
    append_menu_items(GTK_MENU_SHELL(menu_bar_), menu->items,
                      std::make_shared<platform::MenuChoice>(std::move(menu->on_choose)));
    // GTK keeps a quick click on a bar item without a submenu as a selection (its menu would stay
    // open); such an item is a command, and the click chooses it.
    g_signal_connect(menu_bar_, "button-release-event",
                     G_CALLBACK(+[](GtkWidget* bar, GdkEventButton*, gpointer) -> gboolean {
                         GtkWidget* item = gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(bar));
                         if (item == nullptr || gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)) ||
                             !gtk_widget_is_sensitive(item)) {
                             return FALSE;
                         }
                         gtk_menu_shell_activate_item(GTK_MENU_SHELL(bar), item, TRUE);
                         return TRUE;
                     }),
                     nullptr);
    gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
    gtk_widget_show(menu_bar_);
    return {};
}

Status GtkDesktopWindow::popup_menu_impl(platform::WindowMenu menu,
                                         std::optional<platform::LogicalPosition> at) {
    GdkWindow* native = gtk_widget_get_window(window_);
    // A menu needs a realized, visible parent window to be placed against.
    if (native == nullptr || !gtk_widget_get_visible(window_)) {
        return fail("popup menu: the window is not shown");
    }
    if (popup_ != nullptr) {
        gtk_widget_destroy(popup_);
        g_object_unref(popup_);
    }
    popup_ = gtk_menu_new();
    // Sinking the floating reference makes `popup_` an owning pointer, released in the next call
    // or in the destructor.
    g_object_ref_sink(popup_);
    append_menu_items(GTK_MENU_SHELL(popup_), menu.items,
                      std::make_shared<platform::MenuChoice>(std::move(menu.on_choose)));
    gtk_menu_attach_to_widget(GTK_MENU(popup_), window_, nullptr);
    // A 1×1 rectangle anchors the menu's top-left corner at one point. Without `at`, the pointer
    // position relative to the window is used, and it stays 0,0 when there is no pointer.
    GdkRectangle where{0, 0, 1, 1};
    if (at) {
        where.x = logical(at->x);
        where.y = logical(at->y);
    } else {
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        if (pointer != nullptr)
            gdk_window_get_device_position(native, pointer, &where.x, &where.y, nullptr);
    }
    // Kept inside the window: a point outside it would open the menu where the user is not looking.
    where.x = std::clamp(where.x, 0, std::max(0, gdk_window_get_width(native) - 1));
    where.y = std::clamp(where.y, 0, std::max(0, gdk_window_get_height(native) - 1));
    gtk_menu_popup_at_rect(GTK_MENU(popup_), native, &where, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
    return {};
}

void GtkDesktopWindow::set_event_handler(platform::WindowEventHandler handler) {
    handler_ = std::move(handler);
}

void GtkDesktopWindow::emit(platform::WindowEvent::Kind kind) {
    // Once the window is closed, focus and other events are dropped, so after Destroyed nothing
    // more reaches the handler.
    if (is_closed() || !handler_) return;
    platform::WindowEvent event{kind};
    handler_(event);
}

// With no handler the close always goes ahead; with one, any answer other than Close keeps the
// window.
bool GtkDesktopWindow::close_allowed() {
    if (!handler_) return true;
    platform::WindowEvent event{platform::WindowEvent::Kind::CloseRequested};
    handler_(event);
    return event.close_action == platform::WindowEvent::CloseAction::Close;
}

void GtkDesktopWindow::request_close() {
    if (is_closed()) return;
    // The handler may drop the last reference to this object. The closed state is checked again
    // because the handler may itself have closed the window.
    auto self = shared_from_this();
    if (close_allowed() && !is_closed()) gtk_widget_destroy(window_);
}

void GtkDesktopWindow::destroyed() {
    if (is_closed()) return;
    // The App's registry may hold the last other reference; this object must outlive the call.
    auto self = shared_from_this();
    // Marking closed before the handler runs makes `emit` and every later operation see the window
    // as gone.
    mark_closed();
    minimized_ = false;
    webview_->mark_closed();
    if (handler_) {
        platform::WindowEvent event{platform::WindowEvent::Kind::Destroyed};
        handler_(event);
    }
    // `window_` is cleared only after the handler, which may still query the window.
    window_ = nullptr;
    // `forget` releases the manager's reference; `self` keeps the object alive until this call
    // returns.
    manager_.forget(this);
    // Exchanged first, so the callback runs at most once even if it reaches this object again.
    if (on_destroyed_) std::exchange(on_destroyed_, nullptr)();
}

bool GtkDesktopWindow::zoom(const GdkEventKey& key) {
    if (zoom_hotkeys_ != platform::ZoomHotkeys::Enabled) return false;
    // The default mask leaves out lock keys such as NumLock, and Shift is allowed, so Ctrl+Shift+=
    // (which gives +) still zooms. Alt or Super disqualifies the key.
    const auto modifiers = key.state & gtk_accelerator_get_default_mod_mask();
    if ((modifiers & GDK_CONTROL_MASK) == 0 ||
        (modifiers & (GDK_MOD1_MASK | GDK_SUPER_MASK)) != 0) {
        return false;
    }
    WebKitWebView* view = webview_->view();
    const double current = webkit_web_view_get_zoom_level(view);
    switch (key.keyval) {
        case GDK_KEY_plus:
        // = and _ share their keys with + and -, so the unshifted key works too.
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
    // Held through the handler, which may drop the last other reference.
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

// Every flag is replaced from the new state on each event, not toggled.
gboolean GtkDesktopWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    auto* window = static_cast<GtkDesktopWindow*>(self);
    window->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    window->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    window->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    window->above_ = (event->new_window_state & GDK_WINDOW_STATE_ABOVE) != 0;
    // The normal geometry is re-read after any change to a non-maximized state;
    // `remember_normal_geometry` itself skips a minimized or hidden window.
    if (gtk_window_is_maximized(GTK_WINDOW(window->window_)) == FALSE) {
        window->remember_normal_geometry();
    }
    return FALSE;
}

gboolean GtkDesktopWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
    // Every move or resize in the normal state updates the stored geometry.
    static_cast<GtkDesktopWindow*>(self)->remember_normal_geometry();
    return FALSE;
}

gboolean GtkDesktopWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
    // TRUE consumes a zoom key so the page never receives it; any other key goes on to the
    // webview.
    return static_cast<GtkDesktopWindow*>(self)->zoom(*event) ? TRUE : FALSE;
}

}  // namespace tavro::platform_gtk
