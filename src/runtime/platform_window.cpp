#include "runtime/platform_window.h"

#include <utility>

namespace tavro::platform {

Status Window::show() {
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return show_impl();
}

Status Window::hide() {
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return hide_impl();
}

Status Window::unminimize() {
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return unminimize_impl();
}

Status Window::minimize() {
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return minimize_impl();
}

Status Window::maximize() {
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return maximize_impl();
}

Status Window::unmaximize() {
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return unmaximize_impl();
}

Status Window::set_activation_token(std::string_view token) {
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return set_activation_token_impl(token);
}

Status Window::start_dragging() {
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return start_dragging_impl();
}

Status Window::set_focus() {
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return set_focus_impl();
}

Result<bool> Window::is_focused() const {
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return is_focused_impl();
}

Result<bool> Window::is_visible() const {
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return is_visible_impl();
}

Result<bool> Window::is_minimized() const {
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return is_minimized_impl();
}

Status Window::close() {
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return close_impl();
}

Status Window::set_title(std::string_view title) {
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return set_title_impl(title);
}

Status Window::request_attention(Attention kind) {
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return request_attention_impl(kind);
}

Status Window::set_overlay(std::optional<OverlayBadge> badge) {
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return set_overlay_impl(std::move(badge));
}

Result<WindowGeometry> Window::geometry() const {
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return geometry_impl();
}

Status Window::set_geometry(const WindowGeometry& geometry) {
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return set_geometry_impl(geometry);
}

Result<WindowFacts> Window::facts() const {
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return facts_impl();
}

Status Window::set_menu(std::optional<WindowMenu> menu) {
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return set_menu_impl(std::move(menu));
}

Status Window::popup_menu(WindowMenu menu, std::optional<LogicalPosition> at) {
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return popup_menu_impl(std::move(menu), at);
}

}  // namespace tavro::platform
