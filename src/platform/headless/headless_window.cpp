/*
 * Simulates windows and their webviews for the headless backend. Each window keeps in fields what
 * a desktop would show, records every operation to the operation log, and can be scripted to fail
 * named operations once or lastingly. The manager creates windows, holds the invoke handler, body
 * limits and scheme handlers that page calls are routed to, and takes focus from other windows
 * when one gains it. Test drivers named page_* and user_* play the page and the user. Focus events
 * are posted to the main loop, while close requests and destruction reach the handler at once. The
 * record types collect answers that may arrive later, each under its own mutex.
 */
#include "platform/headless/headless_window.h"

#include <algorithm>
#include <utility>

#include "base/blocking.h"
#include "base/json_writer.h"

namespace tavro::platform_headless {
namespace {

// What the page side does reaches the hooks as WebKit's callbacks reach them on the desktop: on
// the main loop's thread, which may not block.
constexpr std::string_view kPageSide = "the main loop (a page's hook)";

// Gives the log detail for an attention request; the return after the switch covers a value
// outside the listed enumerators.
const char* attention_name(platform::Attention kind) {
    switch (kind) {
        case platform::Attention::None:
            return "none";
        case platform::Attention::Critical:
            return "critical";
        case platform::Attention::Informational:
            return "informational";
    }
    return "none";
}

// The run-once answer handle of a page call: records the answer, and answers an error if it is
// dropped unused, so no call of the page is left pending.
platform::InvokeResponder recording_responder(std::shared_ptr<InvokeRecord> record,
                                              std::string_view command) {
    // The record is shared between the responder's callback and the caller, so the test still
    // reads the answer after the responder is gone.
    return platform::invoke_responder(command,
                                      [record = std::move(record)](platform::InvokeReply reply) {
                                          record->answer(std::move(reply));
                                      });
}

// The ids of a menu's items, depth first, submenus in brackets: "file[open,quit],help".
std::string describe_menu(const std::vector<platform::MenuItem>& items) {
    // Separators show as "-" and disabled items carry "(disabled)" after the id: items open, a
    // separator and a disabled quit give "open,-,quit(disabled)".
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ",";
        if (item.separator) {
            out += "-";
            continue;
        }
        out += item.id;
        if (!item.enabled) out += "(disabled)";
        if (!item.children.empty()) out += "[" + describe_menu(item.children) + "]";
    }
    return out;
}

// Whether `items` hold an enabled item `id` that can be chosen (not a submenu, not a separator).
bool holds_choice(const std::vector<platform::MenuItem>& items, std::string_view id) {
    for (const auto& item : items) {
        if (item.separator || !item.enabled) continue;
        // An item with children is a submenu: only its descendants can match, never its own id,
        // and a disabled submenu hides every item under it because disabled items are skipped
        // before descending.
        if (item.children.empty() ? item.id == id : holds_choice(item.children, id)) return true;
    }
    return false;
}

std::string scheme_of(std::string_view url) {
    const auto colon = url.find(':');
    return colon == std::string_view::npos ? std::string() : std::string(url.substr(0, colon));
}

}  // namespace

// --- InvokeRecord / SchemeRecord ---

void DownloadRecord::decide(std::optional<std::string> destination) {
    // A later decision replaces an earlier one.
    std::lock_guard lock(mutex_);
    destination_ = std::move(destination);
}

bool DownloadRecord::decided() const {
    std::lock_guard lock(mutex_);
    return destination_.has_value();
}

std::optional<std::optional<std::string>> DownloadRecord::destination() const {
    std::lock_guard lock(mutex_);
    return destination_;
}

void InvokeRecord::answer(platform::InvokeReply reply) {
    std::lock_guard lock(mutex_);
    // Every answer is counted but only the first is kept, so a test can check with answer_count()
    // that a call was answered exactly once.
    ++answers_;
    if (!reply_) reply_ = std::move(reply);
}

std::optional<platform::InvokeReply> InvokeRecord::reply() const {
    std::lock_guard lock(mutex_);
    return reply_;
}

bool InvokeRecord::answered() const {
    std::lock_guard lock(mutex_);
    return reply_.has_value();
}

int InvokeRecord::answer_count() const {
    std::lock_guard lock(mutex_);
    return answers_;
}

void SchemeRecord::answer(platform::SchemeResponse response) {
    std::lock_guard lock(mutex_);
    // Only the first response is kept; later ones are ignored.
    if (!response_) response_ = std::move(response);
}

std::optional<platform::SchemeResponse> SchemeRecord::response() const {
    std::lock_guard lock(mutex_);
    return response_;
}

// --- HeadlessWebview ---

HeadlessWebview::HeadlessWebview(HeadlessWindowManager& manager, std::string window_label,
                                 std::string label, std::string url,
                                 std::vector<std::string> scripts, platform::WebviewHooks hooks)
    : manager_(manager),
      window_label_(std::move(window_label)),
      label_(std::move(label)),
      url_(std::move(url)),
      scripts_(std::move(scripts)),
      hooks_(std::move(hooks)) {}

Result<std::string> HeadlessWebview::url_impl() const {
    return url_;
}

Status HeadlessWebview::navigate_impl(std::string_view url) {
    // Unlike page_navigate, a navigation by the app skips the navigation hook and is logged.
    url_ = std::string(url);
    manager_.log().record("webview:" + label_, "navigate", url_);
    return {};
}

Status HeadlessWebview::reload_impl() {
    manager_.log().record("webview:" + label_, "reload");
    return {};
}

Status HeadlessWebview::evaluate_script_impl(std::string_view script) {
    // Scripts are collected, not run, so a test can read what was evaluated.
    evaluated_.emplace_back(script);
    return {};
}

Status HeadlessWebview::deliver_event_impl(const platform::PreparedEvent& event) {
    // Only this backend's preparer makes the events its webviews are handed.
    events_.push_back(static_cast<const HeadlessEvent&>(event).delivered);
    return {};
}

platform::NavigationDecision HeadlessWebview::page_navigate(std::string_view url) {
    const ScopedDisallowBlocking no_blocking(kPageSide);
    // With no on_navigation hook every navigation is allowed; the URL changes only on Allow, so a
    // refused navigation leaves the page where it was.
    auto decision = platform::NavigationDecision::Allow;
    if (hooks_.on_navigation) decision = hooks_.on_navigation(url);
    if (decision == platform::NavigationDecision::Allow) url_ = std::string(url);
    return decision;
}

void HeadlessWebview::page_open_window(std::string_view url) {
    const ScopedDisallowBlocking no_blocking(kPageSide);
    if (hooks_.on_new_window) hooks_.on_new_window(url);
}

std::shared_ptr<DownloadRecord> HeadlessWebview::page_download(platform::DownloadEvent requested) {
    const ScopedDisallowBlocking no_blocking(kPageSide);
    // The record is returned at once, so a test can see a decision the hook makes later through
    // `decide`.
    auto record = std::make_shared<DownloadRecord>();
    auto decide = platform::download_decision([record](std::optional<std::string> destination) {
        record->decide(std::move(destination));
    });
    // With no download hook the download is answered at once with no destination.
    if (!hooks_.on_download_requested) {
        std::move(decide)(std::nullopt);
        return record;
    }
    hooks_.on_download_requested(std::move(requested), std::move(decide));
    return record;
}

void HeadlessWebview::page_download_finished(const platform::DownloadEvent& finished) {
    const ScopedDisallowBlocking no_blocking(kPageSide);
    if (hooks_.on_download_finished) hooks_.on_download_finished(finished);
}

std::shared_ptr<InvokeRecord> HeadlessWebview::page_invoke(std::string command,
                                                           platform::JsonPayload payload,
                                                           platform::Headers headers) {
    // invoke fills in the window label, webview label and page URL from this webview before
    // dispatch.
    return invoke({std::move(command), std::move(payload), std::move(headers), {}, {}, {}});
}

std::shared_ptr<InvokeRecord> HeadlessWebview::page_invoke_bytes(std::string command,
                                                                 platform::Bytes body,
                                                                 platform::Headers headers) {
    return invoke({std::move(command),
                   platform::RawBody::whole(std::move(body)),
                   std::move(headers),
                   {},
                   {},
                   {}});
}

std::shared_ptr<InvokeRecord> HeadlessWebview::page_invoke_body(
    std::string command, std::shared_ptr<platform::RawBody> body, platform::Headers headers) {
    return invoke({std::move(command), std::move(body), std::move(headers), {}, {}, {}});
}

std::shared_ptr<InvokeRecord> HeadlessWebview::invoke(platform::InvokeRequest request) {
    // These overwrite whatever the caller put in the request, so the handler always sees this
    // webview's identity.
    request.window_label = window_label_;
    request.webview_label = label_;
    request.page_url = url_;
    auto record = std::make_shared<InvokeRecord>();
    auto responder = recording_responder(record, request.command);
    // Only a payload holding a shared RawBody is checked, and only when limits were set; the
    // limits function may answer none for a request, which lets any size through.
    if (const auto* body = std::get_if<std::shared_ptr<platform::RawBody>>(&request.payload);
        body != nullptr && manager_.raw_body_limits()) {
        if (auto limit = manager_.raw_body_limits()(request);
            limit && (*body)->size() > limit->max_bytes) {
            std::move(responder)(
                platform::InvokeError{json::to_json_string_literal(limit->refusal)});
            return record;
        }
    }
    // With no invoke handler the responder is dropped here unused, which answers the call with an
    // error.
    if (const auto& handler = manager_.invoke_handler()) {
        handler(std::move(request), std::move(responder));
    }
    return record;
}

std::shared_ptr<SchemeRecord> HeadlessWebview::page_fetch(platform::SchemeRequest request) {
    const ScopedDisallowBlocking no_blocking(kPageSide);
    request.webview_label = label_;
    auto record = std::make_shared<SchemeRecord>();
    // The handler is chosen by the URL's scheme; a scheme with no handler is answered 404 with no
    // headers and no body.
    const auto* handler = manager_.scheme_handler(scheme_of(request.url));
    if (handler == nullptr) {
        record->answer({404, {}, {}});
        return record;
    }
    // A 500 plain-text response carrying this text is handed to the responder next to the
    // recording callback.
    const std::string dropped = "the scheme handler ended without an answer";
    (*handler)(
        std::move(request),
        platform::SchemeResponder(
            [record](platform::SchemeResponse response) { record->answer(std::move(response)); },
            {500, {{"Content-Type", "text/plain"}}, {dropped.begin(), dropped.end()}}));
    return record;
}

// --- HeadlessWindow ---

HeadlessWindow::HeadlessWindow(HeadlessWindowManager& manager, platform::WindowOptions options,
                               std::function<void()> on_destroyed)
    : platform::Window(manager.loop()),
      manager_(manager),
      options_(std::move(options)),
      on_destroyed_(std::move(on_destroyed)),
      webview_(manager, options_.label,
               options_.webview_label.empty() ? options_.label : options_.webview_label,
               options_.url, options_.initialization_scripts, std::move(options_.hooks)),
      title_(options_.title),
      visible_(options_.visibility == platform::Visibility::Shown),
      geometry_{0, 0, options_.size.width, options_.size.height, false} {}

// A one-shot failure is used up and takes precedence over a lasting one: after
// fail_next_operation("show", "x") and fail_operation("show", "y"), the first show fails with "x"
// and later ones with "y". A failed action is not logged, and callers change state only after
// begin succeeds.
Status HeadlessWindow::begin(std::string_view action, std::string detail) {
    if (auto once = fail_next_.find(action); once != fail_next_.end()) {
        std::string error = std::move(once->second);
        fail_next_.erase(once);
        return fail(std::move(error));
    }
    if (auto always = fail_always_.find(action); always != fail_always_.end()) {
        return fail(always->second);
    }
    manager_.log().record("window:" + options_.label, std::string(action), std::move(detail));
    return {};
}

Status HeadlessWindow::show_impl() {
    TAVRO_TRY(begin("show"));
    visible_ = true;
    return {};
}

Status HeadlessWindow::hide_impl() {
    TAVRO_TRY(begin("hide"));
    visible_ = false;
    // Hiding a focused window also drops its focus and posts Unfocused.
    if (focused_) lose_focus_to_other();
    return {};
}

Status HeadlessWindow::unminimize_impl() {
    TAVRO_TRY(begin("unminimize"));
    // Unminimizing does not give focus back.
    minimized_ = false;
    return {};
}

Status HeadlessWindow::minimize_impl() {
    TAVRO_TRY(begin("minimize"));
    // Goes through user_minimize, so a focused window also loses focus as when the user minimizes
    // it.
    user_minimize();
    return {};
}

Status HeadlessWindow::maximize_impl() {
    TAVRO_TRY(begin("maximize"));
    geometry_.maximized = true;
    return {};
}

Status HeadlessWindow::unmaximize_impl() {
    TAVRO_TRY(begin("unmaximize"));
    geometry_.maximized = false;
    return {};
}

Status HeadlessWindow::set_focus_impl() {
    // A focus with the launch's token uses it up, as the desktop does.
    TAVRO_TRY(begin("set_focus", activation_token_));
    // Cleared only after begin succeeded, so a failed focus keeps the token for the next try.
    activation_token_.clear();
    // user_focus first takes focus from every other window through the manager.
    user_focus(true);
    return {};
}

Status HeadlessWindow::set_activation_token_impl(std::string_view token) {
    TAVRO_TRY(begin("set_activation_token", std::string(token)));
    activation_token_ = std::string(token);
    return {};
}

Status HeadlessWindow::start_dragging_impl() {
    return begin("start_dragging");
}

Result<bool> HeadlessWindow::is_focused_impl() const {
    // Only a lasting failure applies here: this read does not go through begin, so it is neither
    // logged nor affected by fail_next_operation.
    if (auto always = fail_always_.find("is_focused"); always != fail_always_.end()) {
        return fail(always->second);
    }
    return focused_;
}

Result<bool> HeadlessWindow::is_visible_impl() const {
    return visible_;
}

Result<bool> HeadlessWindow::is_minimized_impl() const {
    return minimized_;
}

Status HeadlessWindow::close_impl() {
    TAVRO_TRY(begin("close"));
    // Goes through user_close, so the event handler can still prevent the close after it was
    // logged.
    user_close();
    return {};
}

Status HeadlessWindow::set_title_impl(std::string_view title) {
    TAVRO_TRY(begin("set_title", std::string(title)));
    title_ = std::string(title);
    return {};
}

Status HeadlessWindow::request_attention_impl(platform::Attention kind) {
    TAVRO_TRY(begin("request_attention", attention_name(kind)));
    attention_ = kind;
    return {};
}

Status HeadlessWindow::set_overlay_impl(std::optional<platform::OverlayBadge> badge) {
    // The detail is "count=3" for a badge with count 3, or "none" when the badge is cleared.
    TAVRO_TRY(begin("set_overlay", badge ? "count=" + std::to_string(badge->count) : "none"));
    overlay_ = std::move(badge);
    return {};
}

Result<platform::WindowGeometry> HeadlessWindow::geometry_impl() const {
    return geometry_;
}

Status HeadlessWindow::set_geometry_impl(const platform::WindowGeometry& geometry) {
    // The detail reads like "10,20 800x600 maximized", with the last word only for a maximized
    // geometry.
    TAVRO_TRY(begin("set_geometry", std::to_string(geometry.x) + "," + std::to_string(geometry.y) +
                                        " " + std::to_string(geometry.width) + "x" +
                                        std::to_string(geometry.height) +
                                        (geometry.maximized ? " maximized" : "")));
    geometry_ = geometry;
    return {};
}

Result<platform::WindowFacts> HeadlessWindow::facts_impl() const {
    platform::WindowFacts facts;
    facts.title = title_;
    facts.maximized = geometry_.maximized;
    facts.resizable = options_.resizable == platform::Resizable::Yes;
    facts.inner_position = {geometry_.x, geometry_.y};
    facts.inner_size = {geometry_.width, geometry_.height};
    // The headless window has no frame, so the outer position and size equal the inner ones.
    facts.outer_position = facts.inner_position;
    facts.outer_size = facts.inner_size;
    return facts;
}

Result<std::vector<platform::LogicalRect>> HeadlessWindow::work_areas_impl() const {
    return manager_.work_areas();
}

Status HeadlessWindow::set_menu_impl(std::optional<platform::WindowMenu> menu) {
    // The detail lists the menu's item ids as describe_menu writes them, or "none" when the menu
    // is removed.
    TAVRO_TRY(begin("set_menu", menu ? describe_menu(menu->items) : "none"));
    menu_ = std::move(menu);
    return {};
}

Status HeadlessWindow::popup_menu_impl(platform::WindowMenu menu,
                                       std::optional<platform::LogicalPosition> at) {
    std::string detail = describe_menu(menu.items);
    if (at) detail += " at " + std::to_string(at->x) + "," + std::to_string(at->y);
    TAVRO_TRY(begin("popup_menu", std::move(detail)));
    popup_ = std::move(menu);
    return {};
}

bool HeadlessWindow::choose_menu_item(std::string_view id) {
    if (is_closed()) return false;
    platform::MenuChoice choice;
    // A pending popup is tried first and is used up by a choice from it, as a popup closes. The
    // window menu stays, and its callback is copied so it can be chosen again. An id in neither,
    // or a closed window, answers false without logging.
    if (popup_ && holds_choice(popup_->items, id)) {
        choice = std::move(popup_->on_choose);
        popup_.reset();
    } else if (menu_ && holds_choice(menu_->items, id)) {
        choice = menu_->on_choose;
    } else {
        return false;
    }
    manager_.log().record("window:" + options_.label, "menu_chosen", std::string(id));
    // The callback runs after the log entry and after the popup was cleared, so it may open a new
    // popup.
    if (choice) choice(id);
    return true;
}

void HeadlessWindow::user_move(const platform::WindowGeometry& geometry) {
    if (is_closed()) return;
    // Takes the geometry as given, without logging and without an event.
    geometry_ = geometry;
}

void HeadlessWindow::set_event_handler(platform::WindowEventHandler handler) {
    handler_ = std::move(handler);
}

void HeadlessWindow::user_close() {
    if (is_closed()) return;
    // The handler sees CloseRequested synchronously and may set close_action to Prevent; otherwise
    // the window is destroyed at once.
    platform::WindowEvent event{platform::WindowEvent::Kind::CloseRequested};
    if (handler_) handler_(event);
    if (event.close_action == platform::WindowEvent::CloseAction::Prevent) return;
    destroy();
}

void HeadlessWindow::user_minimize() {
    if (is_closed()) return;
    minimized_ = true;
    if (focused_) lose_focus_to_other();
}

void HeadlessWindow::user_focus(bool focused) {
    if (is_closed()) return;
    if (!focused) {
        if (focused_) lose_focus_to_other();
        return;
    }
    // Other windows lose focus even when this one already has it; Focused is posted only on a
    // change, so two focuses in a row post one event.
    manager_.focus_moved_to(this);
    if (focused_) return;
    focused_ = true;
    post_event(platform::WindowEvent::Kind::Focused);
}

void HeadlessWindow::lose_focus_to_other() {
    // Callers check focused_ first; the event is posted, matching Focused, rather than sent to the
    // handler now.
    focused_ = false;
    post_event(platform::WindowEvent::Kind::Unfocused);
}

void HeadlessWindow::fail_next_operation(std::string action, std::string error) {
    // A second one-shot failure for the same action replaces the first rather than queuing behind
    // it.
    fail_next_[std::move(action)] = std::move(error);
}

void HeadlessWindow::fail_operation(std::string action, std::optional<std::string> error) {
    // Passing none clears a lasting failure for the action.
    if (error) {
        fail_always_[std::move(action)] = std::move(*error);
    } else {
        fail_always_.erase(action);
    }
}

void HeadlessWindow::post_event(platform::WindowEvent::Kind kind) {
    // The task holds only a weak pointer, so a window released before the loop runs it is skipped,
    // and one closed in between gets no event.
    std::weak_ptr<HeadlessWindow> weak = weak_from_this();
    manager_.loop().post([weak, kind] {
        auto self = weak.lock();
        if (!self || self->is_closed() || !self->handler_) return;
        platform::WindowEvent event{kind};
        self->handler_(event);
    });
}

void HeadlessWindow::destroy_at_end() {
    // Lets destroy_all pass over windows that are already closed.
    if (!is_closed()) destroy();
}

void HeadlessWindow::destroy() {
    // Keeps this window alive to the end even if the Destroyed handler or on_destroyed drops the
    // last other reference.
    auto self = shared_from_this();
    mark_closed();
    visible_ = false;
    focused_ = false;
    webview_.mark_closed();
    manager_.log().record("window:" + options_.label, "destroyed");
    // Destroyed reaches the handler synchronously, unlike the posted focus events.
    if (handler_) {
        platform::WindowEvent event{platform::WindowEvent::Kind::Destroyed};
        handler_(event);
    }
    // std::exchange clears on_destroyed_ before it runs, so it runs at most once even if the
    // callback reaches destroy again.
    if (on_destroyed_) std::exchange(on_destroyed_, nullptr)();
}

// --- HeadlessWindowManager ---

Result<std::shared_ptr<platform::Window>> HeadlessWindowManager::create(
    platform::WindowOptions options, std::function<void()> on_destroyed) {
    if (fail_next_create_) {
        // A scripted create failure is used up by the very next create, before the label is
        // checked.
        return fail(*std::exchange(fail_next_create_, std::nullopt));
    }
    // Only live windows count, so a label can be taken again after its window is destroyed.
    if (find(options.label) != nullptr) {
        return fail("a window labelled `" + options.label + "` already exists");
    }
    auto window =
        std::make_shared<HeadlessWindow>(*this, std::move(options), std::move(on_destroyed));
    log_.record("window:" + window->label(), "create", window->options().url);
    // Destroyed windows stay in all_; find and focus_moved_to pass over them by their closed flag.
    all_.push_back(window);
    return std::shared_ptr<platform::Window>(window);
}

void HeadlessWindowManager::set_invoke_handler(platform::InvokeHandler handler,
                                               platform::RawBodyLimits limits) {
    // Each call replaces both the handler and the limits.
    invoke_handler_ = std::move(handler);
    body_limits_ = std::move(limits);
}

Status HeadlessWindowManager::register_scheme(std::string_view scheme,
                                              platform::SchemeHandler handler) {
    if (scheme.empty()) return fail("scheme name is empty");
    // try_emplace leaves an existing handler in place, so a second registration of the same scheme
    // fails and the first handler stays.
    if (!schemes_.try_emplace(std::string(scheme), std::move(handler)).second) {
        return fail("scheme `" + std::string(scheme) + "` is already registered");
    }
    return {};
}

platform::EventPreparer HeadlessWindowManager::event_preparer() const {
    // Each prepared event records whether it was prepared on the main loop's thread, so a test can
    // check from which thread events were sent.
    return [queue = loop_.queue()](std::string_view event, std::string_view json_payload) {
        return std::make_shared<const HeadlessEvent>(
            DeliveredEvent{std::string(event), std::string(json_payload), queue->is_main_thread()});
    };
}

const platform::SchemeHandler* HeadlessWindowManager::scheme_handler(
    std::string_view scheme) const {
    auto found = schemes_.find(scheme);
    return found == schemes_.end() ? nullptr : &found->second;
}

std::shared_ptr<HeadlessWindow> HeadlessWindowManager::find(std::string_view label) const {
    auto found = std::find_if(all_.begin(), all_.end(), [label](const auto& window) {
        return !window->closed() && window->label() == label;
    });
    return found == all_.end() ? nullptr : *found;
}

void HeadlessWindowManager::destroy_all() {
    // A window's end may reach the manager again; the list is the one of this moment.
    const std::vector<std::shared_ptr<HeadlessWindow>> windows = all_;
    // destroy_at_end passes over windows that an earlier window's end has already closed.
    for (const auto& window : windows) window->destroy_at_end();
}

void HeadlessWindowManager::focus_moved_to(const HeadlessWindow* window) {
    for (const auto& other : all_) {
        // Each live window other than the one gaining focus that still holds focus loses it and
        // posts its own Unfocused.
        if (other.get() != window && !other->closed() && other->focused()) {
            other->lose_focus_to_other();
        }
    }
}

}  // namespace tavro::platform_headless
