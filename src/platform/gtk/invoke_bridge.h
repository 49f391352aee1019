// The command calls of the pages: the two roads by which a call reaches the App's invoke handler,
// and the one answer going back.
//
// - JSON calls arrive as messages of the "ipc" script message handler (with a reply), checked and
//   read as script_message.h says; a message that is not a call is answered with an error and never
//   reaches the handler. The command and the headers are read when the message arrives, the
//   arguments one piece per turn of the main loop, so a long text never holds the loop for longer
//   than one piece takes. Each page's messages reach the handler in the order they arrived; the
//   pages do not wait for one another (a long text of one page is read in turns with the others'),
//   and the messages of a page that is gone (navigated away, its process ended, its window closed)
//   are dropped, answered that the page is gone. The reply is the envelope that bridge.js unwraps:
//   {ok: true, value} | {ok: true, bytes: base64} | {ok: false, error}.
// - Raw-body calls arrive as POST requests of the "ipc" scheme, ipc://localhost/<command>, with the
//   page's headers and body intact. The answer is the body (JSON text or bytes) with the header
//   "Tavro-Invoke-Outcome: ok|error". CORS preflights are answered here. Only a request that the
//   bridge script made, from bytes, and marked with the key it was given has its body read
//   (raw_call_head.h); any other POST, whatever its body holds, is refused without it. The body is
//   read on a thread of GIO's pool, never on the main thread, under the call's limit (the App's
//   `RawBodyLimits`: the command's own cap, none for a call the permission check refuses, else
//   kMaxRawBodyBytes): a body past it is refused with the limit's answer as soon as the reading
//   passes it, and the call goes on to the handler only once its body is whole.
//
// The window label, the webview label and the page URL come from the webview the call came from,
// never from the page. Arguments and bodies beyond the caps are refused with a clear error.
//
// Every call is answered exactly once: the responder handed to the App may be used from any thread,
// and a responder dropped unanswered answers an error. What WebKit is handed (the envelope, the
// response) is made from the answer where it is given, off the main thread; an answer given on the
// main thread is made there when it is short and on a thread of GIO's pool when it is long, and
// such answers reach each page in the order they were given. Only handing it to WebKit runs on the
// main thread.
//
// Thread rule: the entry points run on the main thread (WebKit calls them there).
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gtk/gtk_main_loop.h"
#include "platform/gtk/script_message.h"
#include "runtime/main_turns.h"
#include "runtime/platform_webview.h"

namespace tavro::platform_gtk {

// The largest raw body a call may carry.
inline constexpr std::size_t kMaxRawBodyBytes = 256u * 1024 * 1024;
// The longest answer made on the main thread where it is given there; a longer one is made on a
// thread of GIO's pool.
inline constexpr std::size_t kAnswerInPlaceBytes = 64 * 1024;

// The scheme of raw-body calls and the header that tells a success from an error.
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kOutcomeHeader = "Tavro-Invoke-Outcome";

// The limit of a raw body whose command has none of its own: kMaxRawBodyBytes, and the answer for
// a larger one.
[[nodiscard]] platform::RawBodyLimit raw_body_ceiling();

// The origin that WebKit writes in the Origin header of a request made by the page at `page_url`:
// scheme "://" host [":" port] of the URL as the URL parser reads it (of the URL inside it, for a
// blob: page), or empty when the URL does not parse or has no host ("about:blank"). A custom scheme
// counts like any other, so the page app://localhost/x has the origin "app://localhost" (the
// URL standard's opaque "null" is not what WebKit sends for a registered scheme).
[[nodiscard]] std::string page_request_origin(std::string_view page_url);

// The one key of the page shown in `webview_label` of `window_label`, by which the bridge keeps
// both the order of the page's answers and its messages being read: a webview's label is unique
// only within its window. Distinct pairs give distinct keys, whatever the labels hold.
[[nodiscard]] std::string page_key(std::string_view window_label, std::string_view webview_label);

// Where a call came from, as the backend knows it.
struct CallSource {
    std::string window_label;
    std::string webview_label;
    std::string page_url;

    [[nodiscard]] std::string page() const { return page_key(window_label, webview_label); }
};

class InvokeBridge {
public:
    // `body_key`: the key the bridge script marks its raw bodies with (make_body_key).
    InvokeBridge(GtkMainLoop& loop, std::string body_key);
    // Messages still being read are dropped unanswered (the page is gone with the program).
    ~InvokeBridge();
    InvokeBridge(const InvokeBridge&) = delete;
    InvokeBridge& operator=(const InvokeBridge&) = delete;

    // Installed once by the App before any window exists.
    void set_handler(platform::InvokeHandler handler, platform::RawBodyLimits limits) {
        handler_ = std::make_shared<const platform::InvokeHandler>(std::move(handler));
        limits_ = std::move(limits);
    }

    // A message of the "ipc" script message handler. Takes a reference on `reply` and on the
    // value's context while the call is open.
    void on_script_message(CallSource source, JSCValue* message, WebKitScriptMessageReply* reply);

    // A request of the "ipc" scheme; `source` is null when the request's webview is not one of
    // ours, which is refused.
    void on_raw_call(WebKitURISchemeRequest* request, const CallSource* source);

    // The page shown in the webview `webview_label` of the window `window_label` is gone (another
    // document replaced it, its process ended, or its window closed): its messages still being
    // read are dropped, each answered that its page is gone.
    void forget_page(std::string_view window_label, std::string_view webview_label);

    // A script message on its way (internal).
    struct PendingMessage;

private:
    // The messages of one page whose arguments are being read, in the order they came.
    struct PageReading;

    static gboolean on_reading(gpointer self);
    // Reads one piece of the first message waiting in the next page's turn, and hands the message
    // on once it is whole.
    void read_some();
    // False when the piece was refused (the page has been answered).
    bool read_next_piece(PendingMessage& pending);
    void hand_on(PendingMessage pending);
    [[nodiscard]] PageReading* reading_of(std::string_view page);

    GtkMainLoop& loop_;
    const std::string body_key_;
    // The order of the answers given on the main thread, one line per page; before the messages
    // below, whose answers may use it when they are dropped.
    MainTurns answer_turns_;
    // Shared with the calls whose bodies are still being read.
    std::shared_ptr<const platform::InvokeHandler> handler_;
    platform::RawBodyLimits limits_;
    // The pages with messages being read; each read in its turn, one piece a turn.
    std::vector<std::unique_ptr<PageReading>> reading_;
    std::size_t next_page_ = 0;
    guint reading_source_ = 0;
};

}  // namespace tavro::platform_gtk
