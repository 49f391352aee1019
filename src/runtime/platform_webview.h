// The webview of a window, as the platform offers it: the page's side of the bridge.
//
// A `Webview` belongs to its `Window` (platform_window.h) and lives as long as the window; callers
// keep the window's shared_ptr, never a bare webview reference across a hop to another thread.
//
// Thread rule: every method of `Webview` runs on the main thread only. The page's calls
// (`InvokeRequest`) and scheme requests (`SchemeRequest`) arrive on the main thread; their
// responders may be used from any thread, exactly once.
//
// Errors: operations answer `Status` with a display text; none throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "base/once_reply.h"
#include "runtime/raw_body.h"

namespace tavro::platform {

// Request headers keep the names as the page wrote them; lookups that must ignore case do so
// themselves.
using Headers = std::vector<std::pair<std::string, std::string>>;

using Bytes = std::vector<std::uint8_t>;

// The JSON text of the page's arguments, unparsed, so that the strict reader sees the bytes as
// sent.
struct JsonPayload {
    std::string text{};
};

// One command call of a page, as the webview host delivers it. A raw body comes in pieces after
// the call (raw_body.h): the call is handed on once the body's size is known.
struct InvokeRequest {
    std::string command{};
    std::variant<JsonPayload, std::shared_ptr<RawBody>> payload{};
    Headers headers{};
    std::string window_label{};
    std::string webview_label{};
    // The page's URL when it called (the ACL looks at its origin); empty when the page has no
    // origin to judge (an opaque one), which the ACL grants nothing.
    std::string page_url{};
};

// The one answer of a call. A success carries JSON text or raw bytes; an error carries the JSON
// text of the error value (a JSON string for a message, an object for an error record).
struct InvokeSuccessJson {
    std::string json{};
};
struct InvokeSuccessBytes {
    Bytes bytes{};
};
struct InvokeError {
    std::string json{};
};
using InvokeReply = std::variant<InvokeSuccessJson, InvokeSuccessBytes, InvokeError>;

// Run-once by its type: the platform makes one for the page's promise (`invoke_responder`), and
// every layer after it (the App, the router, the call's `CommandAnswer`) passes that one on.
// Callable from any thread (the backend hops to the main thread itself). Dropping it unanswered
// answers the page "command {name} ended without an answer", so no promise is left pending
// forever.
using InvokeResponder = OnceReply<InvokeReply>;

// The responder of a call of `command` whose answer goes to `sink`.
[[nodiscard]] InvokeResponder invoke_responder(std::string_view command,
                                               InvokeResponder::Sink sink);

// Everything the page can send reaches this one handler (installed by App, main thread).
using InvokeHandler = std::function<void(InvokeRequest, InvokeResponder)>;

// How large the raw body of one call may be, said before the body is read: the most bytes, and the
// call's answer (a message) for a body over them. A backend refuses a body whose size is over
// `max_bytes` with `refusal`, before any of it is taken and without handing the call on.
struct RawBodyLimit {
    std::size_t max_bytes = 0;
    std::string refusal{};
};

// Asked on the main thread with a raw-body call as it stands before its body is read (its payload
// a body of which nothing has come yet); nullopt leaves the backend's own ceiling.
using RawBodyLimits = std::function<std::optional<RawBodyLimit>(const InvokeRequest& call)>;

// The raw-body limit a command has whatever the call: a page's side of the bridge can refuse a
// larger body in the same words before it sends a byte of it.
struct CommandBodyLimit {
    std::string command{};
    RawBodyLimit limit{};
};

// A request of a custom URI scheme (the front end's own origin). Its handler answers by method, URL
// and headers: the request's body is not carried (a page's body may be one the webview cannot hand
// over; raw-body command calls have their own road).
struct SchemeRequest {
    std::string method{};
    std::string url{};
    Headers headers{};
    std::string webview_label{};
};

struct SchemeResponse {
    std::uint16_t status = 200;
    Headers headers{};
    Bytes body{};
};

// Run-once by its type (`std::move(respond)(response)`), any thread; the backend that makes one
// says what it answers when it is dropped unanswered.
using SchemeResponder = OnceReply<SchemeResponse>;
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

// A download the page starts (`Requested`) and its end (`Finished`).
struct DownloadEvent {
    enum class Stage { Requested, Finished };
    Stage stage = Stage::Requested;
    std::string source_url{};
    // Requested: the destination the webview proposes (its final component names the file), or
    // empty. Finished: the final path, or empty when the platform has none.
    std::string destination{};
    bool succeeded = false;
};

// Where a requested download goes: an absolute path, or nullopt to refuse it. Run-once by its type;
// any thread, now or later (the download waits for it); dropped unanswered, the download is
// refused.
using DownloadDecision = OnceReply<std::optional<std::string>>;

// The decision of a download hook that answers `sink` (a backend's).
[[nodiscard]] inline DownloadDecision download_decision(DownloadDecision::Sink sink) {
    return DownloadDecision(std::move(sink), std::nullopt);
}

// One event made ready for the pages, once for all of them: what the backend hands each webview
// (for a WebKit page, the script that gives it to the page's listeners). Made on any thread by the
// window manager's `EventPreparer`, then handed to each webview on the main thread; immutable.
class PreparedEvent {
public:
    virtual ~PreparedEvent() = default;
};

// Makes an event ready: its name and its payload's JSON text. Self-contained (it refers to nothing
// of the platform's), so a job on another thread may hold it; any thread.
using EventPreparer = std::function<std::shared_ptr<const PreparedEvent>(
    std::string_view event, std::string_view json_payload)>;

enum class NavigationDecision { Allow, Cancel };

// Hooks given when the webview is built; each runs on the main thread and must not block.
struct WebviewHooks {
    // Every navigation of the page, with the URL's text; Cancel keeps the page where it is.
    std::function<NavigationDecision(std::string_view url)> on_navigation{};
    // A page's request to open a new window. The request is always refused; the hook may act on it.
    std::function<void(std::string_view url)> on_new_window{};
    // Downloads: a requested one waits for its decision (which may take file work, off the main
    // thread); an ended one is told. Without `on_download_requested` the platform refuses every
    // download.
    std::function<void(DownloadEvent requested, DownloadDecision decide)> on_download_requested{};
    std::function<void(const DownloadEvent& finished)> on_download_finished{};
};

// What every operation of a window or its webview answers once the native window is gone.
inline constexpr std::string_view kWindowClosedText = "window closed";

// The front of every backend's webview: the closed-window rule lives here once, and each backend
// fills in the `*_impl` operations, which run only while its window is open.
class Webview {
public:
    virtual ~Webview() = default;

    [[nodiscard]] virtual const std::string& label() const = 0;

    // Each of these answers `kWindowClosedText` once the window is gone.
    // The URL of the document currently shown.
    [[nodiscard]] Result<std::string> url() const;
    Status navigate(std::string_view url);
    Status reload();
    // Runs a script in the main frame of the current document; no result comes back.
    Status evaluate_script(std::string_view script);
    // Hands one event, made ready by the window manager's preparer, to every listener of the page.
    Status deliver_event(const PreparedEvent& event);

protected:
    [[nodiscard]] bool is_closed() const { return closed_; }
    // The backend calls this once its widget is gone; the webview never opens again.
    void mark_closed() { closed_ = true; }

    [[nodiscard]] virtual Result<std::string> url_impl() const = 0;
    virtual Status navigate_impl(std::string_view url) = 0;
    virtual Status reload_impl() = 0;
    virtual Status evaluate_script_impl(std::string_view script) = 0;
    virtual Status deliver_event_impl(const PreparedEvent& event) = 0;

private:
    bool closed_ = false;
};

}  // namespace tavro::platform
