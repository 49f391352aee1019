// The command calls of the pages, and the answers and events going back to them.
//
// Every call arrives as a message of the "ipc" script message handler (with a reply), which lives
// only in the shell's own script world: only the shell's half of the bridge (bridge_world.js) can
// post to it, never a script of the page nor a frame. What it posts is read as script_message.h
// says; a message that is not one of its kinds is answered with an error and goes no further.
// - A call with JSON arguments: its command and headers are read when it arrives, its arguments
//   one piece per turn of the main loop, so a long text never holds the loop for longer than one
//   piece takes. Each page's messages reach the handler in the order they arrived; the pages do
//   not wait for one another (a long text of one page is read in turns with the others').
// - A call with a raw body: asked its limit (the App's `RawBodyLimits`: the command's own cap,
//   none for a call the permission check refuses, else kMaxRawBodyBytes) by the length it
//   announces, refused at once when over it, else handed on at once with a platform::RawBody that
//   its pieces fill as they come. Each piece is a message of its own, decoded on the main thread
//   (a short copy), and answered true once the body has room for more, so a command that reads
//   slowly holds the page back; false once the call wants no more (answered, refused or stopped).
//   The call's stream goes when it is answered, whether or not a piece is still coming.
//   No body is ever asked of WebKit: nothing a page sends can be one WebKit fails to hand over.
// - A take: the next piece of a long text held for the page (below).
// The messages of a page that is gone (navigated away, its process ended, its window closed) are
// dropped, answered that the page is gone; its bodies stop coming, its held texts go, and the
// answers that come for it later are dropped, never held.
//
// The window label and the webview label come from the webview the call came from, the URL from
// the shell's half of the bridge, which reads it in the document that made the call; never from
// the page.
//
// Every call is answered exactly once, with the reply to its first message: the envelope that
// bridge.js unwraps, {ok: true, value} | {ok: true, bytes: base64} | {ok: false, error}. The
// responder handed to the App may be used from any thread, and a responder dropped unanswered
// answers an error. The envelope is made where the answer is given, off the main thread; an answer
// given on the main thread is made there when it is short and on a thread of GIO's pool when it is
// long, and such answers reach each page in the order they were given. An envelope longer than
// kTextPieceBytes is held here and the reply says how to take it ({long: id, pieces}); the page
// then takes it a piece a message, so handing it over copies one piece at a time on the main
// thread, the loop running between. Events go the same way (`deliver_event`).
//
// The "ipc" scheme carries no call: each of its requests is answered by its head alone
// (raw_call_head.h), and its body is never read.
//
// Thread rule: the entry points run on the main thread (WebKit calls them there).
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gtk/bridge_script.h"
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

// The bridge's scheme, whose requests are all refused, and the header that says so.
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kOutcomeHeader = "Tavro-Invoke-Outcome";

// The limit of a raw body whose command has none of its own: kMaxRawBodyBytes, and the answer for
// a larger one.
[[nodiscard]] platform::RawBodyLimit raw_body_ceiling();

// The text of a raw body over `max_bytes` that no command refuses in its own words.
[[nodiscard]] std::string body_too_large_text(std::size_t max_bytes);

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

// Where a call came from, as the backend knows it: its webview, and the document that webview
// shows now (a call's own document is the one the shell's half of the bridge names).
struct CallSource {
    std::string window_label;
    std::string webview_label;
    std::string page_url;

    [[nodiscard]] std::string page() const { return page_key(window_label, webview_label); }
};

// The long texts held for the pages to take in pieces (answers and events longer than
// kTextPieceBytes), by page and number; and the generation of each page, which tells an answer
// for the document a page shows now from one for a document it has replaced. Main thread.
class LongTexts {
public:
    struct Held {
        std::uint64_t id = 0;
        std::size_t pieces = 0;
    };
    // Holds `text` for `page`: its number, and how many pieces it is taken in.
    [[nodiscard]] Held hold(const std::string& page, std::shared_ptr<const std::string> text);
    // The next piece of text `id` of `page` (a reference to the held text, not a copy), or null
    // when there is none; the text is let go of with its last piece.
    [[nodiscard]] GBytes* take(const std::string& page, std::uint64_t id);
    // Every text held for `page` is let go of, and the page's generation ends: the next one is
    // another number.
    void forget(const std::string& page);

    // The generation of the document `page` shows now: the same number until the page is
    // forgotten, then one never given before.
    [[nodiscard]] std::uint64_t generation(const std::string& page);
    // Whether `generation` is still the one of `page`.
    [[nodiscard]] bool is_current(const std::string& page, std::uint64_t generation) const;

private:
    struct Text {
        std::shared_ptr<const std::string> text;
        std::size_t at = 0;
    };
    std::map<std::pair<std::string, std::uint64_t>, Text> texts_;
    std::uint64_t next_id_ = 1;
    // Only the pages numbered since they were last forgotten, so a closed window leaves nothing.
    std::map<std::string, std::uint64_t, std::less<>> generations_;
    std::uint64_t next_generation_ = 1;
};

class InvokeBridge {
public:
    explicit InvokeBridge(GtkMainLoop& loop);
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
    // ours. Answered by its head alone.
    void on_ipc_request(WebKitURISchemeRequest* request, const CallSource* source);

    // Hands `event` to the page shown in `view`, the page `page` (page_key): whole, or held for
    // the page to take in pieces.
    void deliver_event(WebKitWebView* view, const std::string& page, const ScriptEvent& event);

    // The page shown in the webview `webview_label` of the window `window_label` is gone (another
    // document replaced it, its process ended, or its window closed): its messages still being
    // read are dropped, each answered that its page is gone; its bodies stop coming; the texts
    // held for it are let go of.
    void forget_page(std::string_view window_label, std::string_view webview_label);

    // A script message on its way (internal).
    struct PendingMessage;

private:
    // The messages of one page whose arguments are being read, in the order they came.
    struct PageReading;
    // A raw body whose pieces are coming.
    struct Stream {
        platform::RawBody::Writer writer;
        std::uint64_t left = 0;
    };
    using StreamKey = std::pair<std::string, std::uint64_t>;

    static gboolean on_reading(gpointer self);
    // Reads one piece of the first message waiting in the next page's turn, and hands the message
    // on once it is whole.
    void read_some();
    // False when the piece was refused (the page has been answered).
    bool read_next_piece(PendingMessage& pending);
    void hand_on(PendingMessage pending);
    [[nodiscard]] PageReading* reading_of(std::string_view page);
    void start_raw_call(const CallSource& source, ScriptMessage message,
                        WebKitScriptMessageReply* reply, JSCContext* context);
    void take_body_piece(const std::string& page, BodyPiece piece, WebKitScriptMessageReply* reply,
                         JSCContext* context);
    // The stream `key` goes, if it is still the one of `body`.
    void let_go_of_stream(const StreamKey& key, const std::weak_ptr<platform::RawBody>& body);
    void take_text_piece(const std::string& page, TextTake take, WebKitScriptMessageReply* reply,
                         JSCContext* context);

    GtkMainLoop& loop_;
    // The order of the answers given on the main thread, one line per page; before the messages
    // below, whose answers may use it when they are dropped.
    MainTurns answer_turns_;
    // The long texts the answers and events leave for their pages; before the messages below,
    // whose answers may be held there.
    LongTexts long_texts_;
    // Shared with the calls whose bodies are still coming.
    std::shared_ptr<const platform::InvokeHandler> handler_;
    platform::RawBodyLimits limits_;
    // The pages with messages being read; each read in its turn, one piece a turn.
    std::vector<std::unique_ptr<PageReading>> reading_;
    std::size_t next_page_ = 0;
    guint reading_source_ = 0;
    // The raw bodies on their way, by page and stream.
    std::map<StreamKey, Stream> streams_;
};

}  // namespace tavro::platform_gtk
