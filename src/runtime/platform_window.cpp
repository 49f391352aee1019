/*
 * Front of every backend's window: each public operation first calls usable(), and only when that
 * passes calls its matching _impl, so no backend repeats the main-thread or closed-window checks.
 * A failed check becomes the operation's own answer, so every query and command of a closed window
 * answers the same text, close included.
 */
#include "runtime/platform_window.h"

#include <utility>

#include "runtime/platform.h"

namespace tavro::platform {

Status Window::usable(std::source_location where) const {
    // The thread check comes first, so a debug build stops an off-thread call even on a closed
    // window; `where` is filled in at the call site by its default argument, so it names the
    // calling operation rather than usable itself.
    assert_main_thread(loop_, where);
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return {};
}

Status Window::show() {
    TAVRO_TRY(usable());
    return show_impl();
}

Status Window::hide() {
    TAVRO_TRY(usable());
    return hide_impl();
}

Status Window::unminimize() {
    TAVRO_TRY(usable());
    return unminimize_impl();
}

Status Window::minimize() {
    TAVRO_TRY(usable());
    return minimize_impl();
}

Status Window::maximize() {
    TAVRO_TRY(usable());
    return maximize_impl();
}

Status Window::unmaximize() {
    TAVRO_TRY(usable());
    return unmaximize_impl();
}

Status Window::set_activation_token(std::string_view token) {
    TAVRO_TRY(usable());
    return set_activation_token_impl(token);
}

Status Window::start_dragging() {
    TAVRO_TRY(usable());
    return start_dragging_impl();
}

Status Window::set_focus() {
    TAVRO_TRY(usable());
    return set_focus_impl();
}

// The queries are const, which is why usable() is a const member; they read the same closed flag
// as the commands.
Result<bool> Window::is_focused() const {
    TAVRO_TRY(usable());
    return is_focused_impl();
}

Result<bool> Window::is_visible() const {
    TAVRO_TRY(usable());
    return is_visible_impl();
}

Result<bool> Window::is_minimized() const {
    TAVRO_TRY(usable());
    return is_minimized_impl();
}

// Closing an already closed window is not a no-op here: it answers the closed-window text like any
// other operation.
Status Window::close() {
    TAVRO_TRY(usable());
    return close_impl();
}

Status Window::set_title(std::string_view title) {
    TAVRO_TRY(usable());
    return set_title_impl(title);
}

Status Window::request_attention(Attention kind) {
    TAVRO_TRY(usable());
    return request_attention_impl(kind);
}

Status Window::set_overlay(std::optional<OverlayBadge> badge) {
    TAVRO_TRY(usable());
    // The badge, like the menus below, is moved on into the backend's call rather than copied.
    return set_overlay_impl(std::move(badge));
}

Result<WindowGeometry> Window::geometry() const {
    TAVRO_TRY(usable());
    return geometry_impl();
}

Status Window::set_geometry(const WindowGeometry& geometry) {
    TAVRO_TRY(usable());
    return set_geometry_impl(geometry);
}

Result<WindowFacts> Window::facts() const {
    TAVRO_TRY(usable());
    return facts_impl();
}

Result<std::vector<LogicalRect>> Window::work_areas() const {
    TAVRO_TRY(usable());
    return work_areas_impl();
}

Status Window::set_menu(std::optional<WindowMenu> menu) {
    TAVRO_TRY(usable());
    return set_menu_impl(std::move(menu));
}

Status Window::popup_menu(WindowMenu menu, std::optional<LogicalPosition> at) {
    TAVRO_TRY(usable());
    return popup_menu_impl(std::move(menu), at);
}

}  // namespace tavro::platform
