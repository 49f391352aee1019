// Headless windows and webviews: they keep the state a desktop window would have (visible,
// minimized, focused, attention, overlay, geometry, title), record every operation in the
// OperationLog under "window:<label>", and let tests act as the user and the page (close request,
// focus change, navigation, downloads, command calls, scheme requests).
//
// Thread rule: as the interface, main thread only; the test drivers too. Focus events are posted to
// the main loop, as a desktop delivers them, so a test runs the loop to see them handled. Errors:
// an operation on a closed window fails with "window closed"; tests may script the failure of any
// operation with fail_next_operation / fail_operation.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/headless/headless_main_loop.h"
#include "platform/headless/operation_log.h"
#include "runtime/platform.h"

namespace tavro::platform_headless {

class HeadlessWindowManager;

struct DeliveredEvent {
    std::string event;
    std::string json_payload;
    // Whether it was made ready on the main thread (tests of where events are made look at it;
    // equality does not).
    bool made_on_main_thread = false;
    friend bool operator==(const DeliveredEvent& a, const DeliveredEvent& b) {
        return a.event == b.event && a.json_payload == b.json_payload;
    }
};

// An event made ready for the headless pages: what each webview it is handed to records.
struct HeadlessEvent final : platform::PreparedEvent {
    explicit HeadlessEvent(DeliveredEvent event) : delivered(std::move(event)) {}
    const DeliveredEvent delivered;
};

// The page's view of a download it started: where the hook sent it (nullopt: refused), once it
// decided. Any thread.
class DownloadRecord {
public:
    void decide(std::optional<std::string> destination);
    [[nodiscard]] bool decided() const;
    [[nodiscard]] std::optional<std::optional<std::string>> destination() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::optional<std::string>> destination_;
};

// The page's view of a command call it made: the one answer, once it came.
class InvokeRecord {
public:
    void answer(platform::InvokeReply reply);
    [[nodiscard]] std::optional<platform::InvokeReply> reply() const;
    [[nodiscard]] bool answered() const;
    // How many times the responder was used (a correct road answers exactly once).
    [[nodiscard]] int answer_count() const;

private:
    mutable std::mutex mutex_;
    std::optional<platform::InvokeReply> reply_;
    int answers_ = 0;
};

// The page's view of a scheme request: the response, once it came.
class SchemeRecord {
public:
    void answer(platform::SchemeResponse response);
    [[nodiscard]] std::optional<platform::SchemeResponse> response() const;

private:
    mutable std::mutex mutex_;
    std::optional<platform::SchemeResponse> response_;
};

class HeadlessWebview final : public platform::Webview {
public:
    HeadlessWebview(HeadlessWindowManager& manager, std::string window_label, std::string label,
                    std::string url, std::vector<std::string> scripts,
                    platform::WebviewHooks hooks);

    [[nodiscard]] const std::string& label() const override { return label_; }

    // --- What the page saw ---
    [[nodiscard]] const std::vector<DeliveredEvent>& delivered_events() const { return events_; }
    [[nodiscard]] const std::vector<std::string>& evaluated_scripts() const { return evaluated_; }
    [[nodiscard]] const std::vector<std::string>& initialization_scripts() const {
        return scripts_;
    }

    // --- The page acting ---
    // A navigation the page starts: the hook decides; an allowed one changes url().
    platform::NavigationDecision page_navigate(std::string_view url);
    // A page's request for a new window: the hook is told; the request is always refused.
    void page_open_window(std::string_view url);
    // A download the page starts: the hook decides where it goes, perhaps later and on another
    // thread (the record hears it); without a hook it is refused at once.
    std::shared_ptr<DownloadRecord> page_download(platform::DownloadEvent requested);
    // A download the page started has ended: the hook is told.
    void page_download_finished(const platform::DownloadEvent& finished);
    // A command call. Fills in the window and webview labels and the page URL.
    std::shared_ptr<InvokeRecord> page_invoke(std::string command, platform::JsonPayload payload,
                                              platform::Headers headers = {});
    std::shared_ptr<InvokeRecord> page_invoke_bytes(std::string command, platform::Bytes body,
                                                    platform::Headers headers = {});
    // A call whose raw body the test writes in pieces, as a page sends it.
    std::shared_ptr<InvokeRecord> page_invoke_body(std::string command,
                                                   std::shared_ptr<platform::RawBody> body,
                                                   platform::Headers headers = {});
    // A request of a registered custom scheme; a scheme without a handler answers 404.
    std::shared_ptr<SchemeRecord> page_fetch(platform::SchemeRequest request);

    // Its window is gone: every operation of the page side answers "window closed" from now on.
    using platform::Webview::mark_closed;

private:
    [[nodiscard]] Result<std::string> url_impl() const override;
    Status navigate_impl(std::string_view url) override;
    Status reload_impl() override;
    Status evaluate_script_impl(std::string_view script) override;
    Status deliver_event_impl(const platform::PreparedEvent& event) override;

    std::shared_ptr<InvokeRecord> invoke(platform::InvokeRequest request);

    HeadlessWindowManager& manager_;
    std::string window_label_;
    std::string label_;
    std::string url_;
    std::vector<std::string> scripts_;
    platform::WebviewHooks hooks_;
    std::vector<DeliveredEvent> events_;
    std::vector<std::string> evaluated_;
};

class HeadlessWindow final : public platform::Window,
                             public std::enable_shared_from_this<HeadlessWindow> {
public:
    HeadlessWindow(HeadlessWindowManager& manager, platform::WindowOptions options,
                   std::function<void()> on_destroyed);

    [[nodiscard]] const std::string& label() const override { return options_.label; }
    [[nodiscard]] platform::Webview& webview() override { return webview_; }
    void set_event_handler(platform::WindowEventHandler handler) override;

    // --- State, as the desktop would show it ---
    [[nodiscard]] const platform::WindowOptions& options() const { return options_; }
    [[nodiscard]] HeadlessWebview& headless_webview() { return webview_; }
    [[nodiscard]] bool visible() const { return visible_; }
    [[nodiscard]] bool minimized() const { return minimized_; }
    [[nodiscard]] bool focused() const { return focused_; }
    [[nodiscard]] bool closed() const { return is_closed(); }
    [[nodiscard]] const std::string& title() const { return title_; }
    [[nodiscard]] platform::Attention attention() const { return attention_; }
    [[nodiscard]] const std::optional<platform::OverlayBadge>& overlay() const { return overlay_; }
    [[nodiscard]] bool maximized() const { return geometry_.maximized; }
    // The activation token given for the next focus (empty once a focus used it).
    [[nodiscard]] const std::string& activation_token() const { return activation_token_; }
    // The window's menu bar, and the pop-up menu open now.
    [[nodiscard]] const std::optional<platform::WindowMenu>& menu() const { return menu_; }
    [[nodiscard]] const std::optional<platform::WindowMenu>& popup() const { return popup_; }

    // --- The user acting ---
    // The user closes the window: the event handler may prevent it; otherwise it is destroyed.
    void user_close();
    void user_minimize();
    // Focus moves to this window (or away from it, to another application).
    void user_focus(bool focused);
    // The user chooses an enabled item of the open pop-up menu (which then closes) or of the menu
    // bar; false when neither holds such an item.
    bool choose_menu_item(std::string_view id);
    // The user moves and resizes the window (in its normal state).
    void user_move(const platform::WindowGeometry& geometry);

    // --- Scripted failures ---
    // The next call of `action` ("show", "set_focus", ...) fails with `error`.
    void fail_next_operation(std::string action, std::string error);
    // Every call of `action` fails with `error` until cleared with nullopt.
    void fail_operation(std::string action, std::optional<std::string> error);

    // Internal: the manager moves focus between windows.
    void lose_focus_to_other();
    // Internal: the manager destroys the window as the program ends, without a close request.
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

    // Fails any scripted failure; records the operation when it goes on.
    Status begin(std::string_view action, std::string detail = {});
    void post_event(platform::WindowEvent::Kind kind);
    void destroy();

    HeadlessWindowManager& manager_;
    platform::WindowOptions options_;
    std::function<void()> on_destroyed_;
    HeadlessWebview webview_;
    platform::WindowEventHandler handler_;
    std::string title_;
    bool visible_ = false;
    bool minimized_ = false;
    bool focused_ = false;
    platform::Attention attention_ = platform::Attention::None;
    std::optional<platform::OverlayBadge> overlay_;
    platform::WindowGeometry geometry_;
    std::string activation_token_;
    std::optional<platform::WindowMenu> menu_;
    std::optional<platform::WindowMenu> popup_;
    std::map<std::string, std::string, std::less<>> fail_next_;
    std::map<std::string, std::string, std::less<>> fail_always_;
};

class HeadlessWindowManager final : public platform::WindowManager {
public:
    HeadlessWindowManager(HeadlessMainLoop& loop, OperationLog& log) : loop_(loop), log_(log) {}

    Result<std::shared_ptr<platform::Window>> create(platform::WindowOptions options,
                                                     std::function<void()> on_destroyed) override;
    // A raw body over its limit is refused with the limit's answer, as a backend that reads bodies
    // does, and the handler never sees the call.
    void set_invoke_handler(platform::InvokeHandler handler,
                            platform::RawBodyLimits limits) override;
    Status register_scheme(std::string_view scheme, platform::SchemeHandler handler) override;
    [[nodiscard]] platform::EventPreparer event_preparer() const override;
    // Destroys every live window as `HeadlessWindow::destroy_at_end` does ("destroyed" recorded).
    void destroy_all() override;

    // The live window with this label (closed ones are forgotten), or nullptr.
    [[nodiscard]] std::shared_ptr<HeadlessWindow> find(std::string_view label) const;
    // Every window ever created, closed ones included, in creation order.
    [[nodiscard]] const std::vector<std::shared_ptr<HeadlessWindow>>& all() const { return all_; }
    // The next create() fails with `error`.
    void fail_next_create(std::string error) { fail_next_create_ = std::move(error); }
    // The monitors' work areas every window reports, the primary first; none until set (a desktop
    // that cannot tell).
    void set_work_areas(std::vector<platform::LogicalRect> areas) {
        work_areas_ = std::move(areas);
    }
    [[nodiscard]] const std::vector<platform::LogicalRect>& work_areas() const {
        return work_areas_;
    }

    // Internal, for windows and webviews.
    [[nodiscard]] HeadlessMainLoop& loop() { return loop_; }
    [[nodiscard]] OperationLog& log() { return log_; }
    [[nodiscard]] const platform::InvokeHandler& invoke_handler() const { return invoke_handler_; }
    [[nodiscard]] const platform::RawBodyLimits& raw_body_limits() const { return body_limits_; }
    [[nodiscard]] const platform::SchemeHandler* scheme_handler(std::string_view scheme) const;
    void focus_moved_to(const HeadlessWindow* window);

private:
    HeadlessMainLoop& loop_;
    OperationLog& log_;
    std::vector<std::shared_ptr<HeadlessWindow>> all_;
    platform::InvokeHandler invoke_handler_;
    platform::RawBodyLimits body_limits_;
    std::map<std::string, platform::SchemeHandler, std::less<>> schemes_;
    std::optional<std::string> fail_next_create_;
    std::vector<platform::LogicalRect> work_areas_;
};

}  // namespace tavro::platform_headless
