#include "platform/gtk/invoke_bridge.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/base64.h"
#include "base/http_fields.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/gtk/compat.h"
#include "platform/gtk/scheme_bridge.h"
#include "runtime/command_texts.h"

namespace tavro::platform_gtk {
namespace {

constexpr std::string_view kRawCallPrefix = "ipc://localhost/";

std::string error_json(std::string_view message) {
    return json::to_json_string_literal(message);
}

// The reply envelope that bridge.js unwraps.
std::string envelope_of(const platform::InvokeReply& reply) {
    return std::visit(
        [](const auto& answer) -> std::string {
            using Answer = std::decay_t<decltype(answer)>;
            if constexpr (std::is_same_v<Answer, platform::InvokeSuccessJson>) {
                return "{\"ok\":true,\"value\":" + answer.json + "}";
            } else if constexpr (std::is_same_v<Answer, platform::InvokeSuccessBytes>) {
                return "{\"ok\":true,\"bytes\":\"" + base64::encode(answer.bytes) + "\"}";
            } else {
                return "{\"ok\":false,\"error\":" + answer.json + "}";
            }
        },
        reply);
}

// An open call and its one answer: a script message reply or a pending ipc:// request. `send`
// hops to the main thread when it is called elsewhere. A target holds WebKit's and JavaScriptCore's
// objects, which may be let go on the main thread only: whoever answers from another thread hands
// its reference over to the hop (`send` takes it), so the last one always ends there while the
// loop runs. (A call still open when the loop has ended is dropped by the worker that held it.)
class AnswerTarget {
public:
    explicit AnswerTarget(GtkMainLoop& loop) : loop_(loop) {}
    virtual ~AnswerTarget() {
        if (!loop_.closed()) platform::assert_main_thread(loop_);
    }

    static void send(std::shared_ptr<AnswerTarget> self, platform::InvokeReply reply) {
        GtkMainLoop& loop = self->loop_;
        platform::run_or_post(loop, [self = std::move(self), reply = std::move(reply)]() mutable {
            self->deliver(std::move(reply));
            self.reset();
        });
    }

protected:
    virtual void deliver(platform::InvokeReply reply) = 0;

private:
    GtkMainLoop& loop_;
};

class ScriptReplyTarget final : public AnswerTarget {
public:
    ScriptReplyTarget(GtkMainLoop& loop, WebKitScriptMessageReply* reply, JSCContext* context)
        : AnswerTarget(loop),
          reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~ScriptReplyTarget() override { webkit_script_message_reply_unref(reply_); }

private:
    void deliver(platform::InvokeReply reply) override {
        // The envelope travels as text and the page parses it: a value built here would reach the
        // page with its members reordered, and "__proto__" keys would not stay plain members.
        const std::string envelope = envelope_of(reply);
        GBytes* bytes = g_bytes_new(envelope.data(), envelope.size());
        GObjectPtr<JSCValue> value(jsc_value_new_string_from_bytes(context_.get(), bytes));
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(reply_, value.get());
    }

    WebKitScriptMessageReply* reply_;
    GObjectPtr<JSCContext> context_;
};

class RawCallTarget final : public AnswerTarget {
public:
    RawCallTarget(GtkMainLoop& loop, WebKitURISchemeRequest* request, std::string allow_origin)
        : AnswerTarget(loop),
          request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
          allow_origin_(std::move(allow_origin)) {}

private:
    void deliver(platform::InvokeReply reply) override {
        platform::SchemeResponse response{.status = 200};
        std::string outcome = "ok";
        std::string content_type = "application/json";
        std::visit(
            [&](auto& answer) {
                using Answer = std::decay_t<decltype(answer)>;
                if constexpr (std::is_same_v<Answer, platform::InvokeSuccessBytes>) {
                    content_type = "application/octet-stream";
                    response.body = std::move(answer.bytes);
                } else {
                    if constexpr (std::is_same_v<Answer, platform::InvokeError>) outcome = "error";
                    response.body.assign(answer.json.begin(), answer.json.end());
                }
            },
            reply);
        response.headers = {{"Content-Type", content_type},
                            {std::string(kOutcomeHeader), outcome},
                            {"Access-Control-Allow-Origin", allow_origin_},
                            {"Access-Control-Expose-Headers", std::string(kOutcomeHeader)},
                            {"Cache-Control", "no-store"}};
        finish_scheme_request(request_.get(), std::move(response));
    }

    GObjectPtr<WebKitURISchemeRequest> request_;
    std::string allow_origin_;
};

// The run-once responder handed to the App: answers once, and answers an error when dropped.
platform::InvokeResponder once_responder(std::shared_ptr<AnswerTarget> target,
                                         std::string_view command) {
    return platform::invoke_responder(
        command, [target = std::move(target)](platform::InvokeReply reply) mutable {
            AnswerTarget::send(std::move(target), std::move(reply));
        });
}

constexpr std::string_view kIllFormedText = "is not well-formed Unicode text";

// A string member of a script message, or null when it is missing or not a string.
GObjectPtr<JSCValue> string_member(JSCValue* object, const char* name) {
    GObjectPtr<JSCValue> member(jsc_value_object_get_property(object, name));
    if (!member || !jsc_value_is_string(member.get())) return nullptr;
    return member;
}

// Reads the texts of one message, each with its length: a NUL inside a text stays part of it,
// where a C string would end there and turn "take_pending_route\0" into another command's name.
// A text with a lone surrogate is refused: it has no UTF-8 form, and WebKit's conversion to UTF-8
// hands back the part before it as if it were the whole. So each text is taken as JSON.stringify
// writes it, which escapes a lone surrogate (and a NUL) instead of dropping what follows, and
// decoded here by the strict JSON reader, which refuses the lone surrogate. No script is compiled
// or run in this process for it: that would wake JavaScriptCore's parser and interpreter here,
// megabytes of them, for every program that receives a message.
class MessageReader {
public:
    explicit MessageReader(JSCValue* message) : context_(jsc_value_get_context(message)) {}

    // The length of a string value in UTF-16 code units: a lower bound of its UTF-8 size, known
    // before anything is copied.
    static std::size_t units(JSCValue* value) {
        GObjectPtr<JSCValue> length(jsc_value_object_get_property(value, "length"));
        return length ? static_cast<std::size_t>(std::max(jsc_value_to_double(length.get()), 0.0))
                      : 0;
    }

    // The text of a string value that the message names `what`.
    Result<std::string> text(JSCValue* value, std::string_view what) const {
        GCharPtr json(jsc_value_to_json(value, 0));
        jsc_context_clear_exception(context_);
        if (!json) {
            return fail("invalid IPC message: " + std::string(what) + " could not be read");
        }
        auto decoded = json::from_text<std::string>(json.get());
        if (!decoded) {
            return fail("invalid IPC message: " + std::string(what) + " " +
                        std::string(kIllFormedText));
        }
        return std::move(*decoded);
    }

private:
    JSCContext* context_;
};

std::size_t array_length(JSCValue* array) {
    GObjectPtr<JSCValue> length(jsc_value_object_get_property(array, "length"));
    return length ? static_cast<std::size_t>(std::max(jsc_value_to_double(length.get()), 0.0)) : 0;
}

// The [name, value] pairs of the message's headers. Their number is checked before any is read,
// and each size before its text is copied, so nothing here grows with what the page sends.
Result<platform::Headers> header_members(const MessageReader& reader, JSCValue* message) {
    platform::Headers headers;
    GObjectPtr<JSCValue> list(jsc_value_object_get_property(message, "headers"));
    if (!list || jsc_value_is_undefined(list.get()) || jsc_value_is_null(list.get())) {
        return headers;
    }
    if (!jsc_value_is_array(list.get())) {
        return fail("invalid IPC message: `headers` must be an array of [name, value] pairs");
    }
    const std::size_t count = array_length(list.get());
    if (count > kMaxHeaderCount) {
        return fail("invalid IPC message: more than " + std::to_string(kMaxHeaderCount) +
                    " headers");
    }
    const auto too_large = [] {
        return fail("invalid IPC message: the headers are larger than " +
                    std::to_string(kMaxHeaderBytes) + " bytes");
    };
    // Each size is checked before the text is copied (a UTF-16 unit is at least one UTF-8 byte)
    // and again after.
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        GObjectPtr<JSCValue> entry(
            jsc_value_object_get_property_at_index(list.get(), static_cast<guint>(i)));
        if (!entry || !jsc_value_is_array(entry.get())) {
            return fail("invalid IPC message: `headers` must be an array of [name, value] pairs");
        }
        GObjectPtr<JSCValue> name(jsc_value_object_get_property_at_index(entry.get(), 0));
        GObjectPtr<JSCValue> value(jsc_value_object_get_property_at_index(entry.get(), 1));
        if (!name || !jsc_value_is_string(name.get())) {
            return fail("invalid IPC message: a header name must be a string");
        }
        if (total + MessageReader::units(name.get()) > kMaxHeaderBytes) return too_large();
        std::string name_text = TAVRO_TRY(reader.text(name.get(), "a header name"));
        if (!value || !jsc_value_is_string(value.get())) {
            return fail("invalid IPC message: header `" + name_text + "` must be a string");
        }
        if (total + name_text.size() + MessageReader::units(value.get()) > kMaxHeaderBytes) {
            return too_large();
        }
        std::string value_text = TAVRO_TRY(reader.text(value.get(), "header `" + name_text + "`"));
        total += name_text.size() + value_text.size();
        if (total > kMaxHeaderBytes) return too_large();
        headers.emplace_back(std::move(name_text), std::move(value_text));
    }
    return headers;
}

// The length in UTF-16 units of well-formed UTF-8: one for each character, two for one beyond
// U+FFFF (a lead byte 0xF0 or above).
std::size_t utf16_units(std::string_view utf8) {
    std::size_t units = 0;
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

// The refusal of a message's arguments as too large.
std::string arguments_too_large() {
    return "invalid IPC message: the arguments are larger than " +
           std::to_string(kMaxJsonPayloadBytes) + " bytes";
}

}  // namespace

// One message on its way from the page to the handler: checked when it arrived, its arguments'
// text read piece by piece. The pieces are WebKit's strings, each no longer than
// kArgumentPieceUnits; one piece is turned into UTF-8 per turn of the main loop, so reading the
// text holds the loop no longer than one piece does, whatever the text's size.
struct InvokeBridge::PendingMessage {
    std::shared_ptr<AnswerTarget> target;
    platform::InvokeRequest request;
    struct Piece {
        GObjectPtr<JSCValue> text;
        std::size_t units = 0;
    };
    std::vector<Piece> pieces;
    std::size_t next_piece = 0;
    std::string text;

    [[nodiscard]] bool read() const { return next_piece == pieces.size(); }

    // Appends the next piece as WebKit's UTF-8 of it, which must come to the piece's own length:
    // a lone surrogate, which has no UTF-8 form, ends WebKit's conversion early, and the text is
    // refused then rather than read as a shorter one.
    Status read_piece() {
        Piece& piece = pieces[next_piece++];
        GBytes* raw = jsc_value_to_string_as_bytes(piece.text.get());
        gsize size = 0;
        const auto* data = static_cast<const char*>(raw ? g_bytes_get_data(raw, &size) : nullptr);
        const std::string_view bytes(size == 0 ? "" : data, size);
        const bool whole = raw != nullptr && utf16_units(bytes) == piece.units;
        if (whole) {
            // Room for the rest at once (three bytes a unit at most, within the cap): a text that
            // grew piece by piece would be copied whole, in one turn, each time it outgrew its
            // buffer.
            if (text.capacity() - text.size() < bytes.size()) {
                std::size_t rest = 0;
                for (std::size_t i = next_piece; i < pieces.size(); ++i) rest += pieces[i].units;
                text.reserve(
                    std::min(kMaxJsonPayloadBytes + 1, text.size() + bytes.size() + 3 * rest));
            }
            text.append(bytes);
        }
        if (raw != nullptr) g_bytes_unref(raw);
        piece.text.reset();
        if (!whole) return fail("invalid IPC message: `args` " + std::string(kIllFormedText));
        if (text.size() > kMaxJsonPayloadBytes) return fail(arguments_too_large());
        return {};
    }
};

namespace {

// The pieces of the arguments' text: one string, or an array of strings that together make the
// text. Each piece's length and their number are checked before any is read.
Result<std::vector<InvokeBridge::PendingMessage::Piece>> argument_pieces(JSCValue* message) {
    GObjectPtr<JSCValue> args(jsc_value_object_get_property(message, "args"));
    std::vector<InvokeBridge::PendingMessage::Piece> pieces;
    const auto too_long_piece = [] {
        return fail("invalid IPC message: `args` must come in pieces of at most " +
                    std::to_string(kArgumentPieceUnits) + " characters");
    };
    if (args && jsc_value_is_string(args.get())) {
        const std::size_t units = MessageReader::units(args.get());
        if (units > kArgumentPieceUnits) return too_long_piece();
        pieces.push_back({std::move(args), units});
        return pieces;
    }
    if (!args || !jsc_value_is_array(args.get())) {
        return fail("invalid IPC message: `args` must be the arguments' JSON text");
    }
    const std::size_t count = array_length(args.get());
    // Each piece but the last is at least half a piece long (a split leaves out at most a
    // surrogate pair's first half): more than this many cannot fit under the cap.
    if (count > 2 * (kMaxJsonPayloadBytes / kArgumentPieceUnits) + 1)
        return fail(arguments_too_large());
    std::size_t total = 0;
    pieces.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        GObjectPtr<JSCValue> piece(
            jsc_value_object_get_property_at_index(args.get(), static_cast<guint>(i)));
        if (!piece || !jsc_value_is_string(piece.get())) {
            return fail("invalid IPC message: `args` must be the arguments' JSON text");
        }
        const std::size_t units = MessageReader::units(piece.get());
        if (units > kArgumentPieceUnits) return too_long_piece();
        // Each UTF-16 unit is at least one byte of UTF-8.
        total += units;
        if (total > kMaxJsonPayloadBytes) return fail(arguments_too_large());
        pieces.push_back({std::move(piece), units});
    }
    return pieces;
}

// Checks a message the page sent and reads what is short in it: {command, args, headers}, with
// `args` the arguments' JSON text (a string, or an array of strings for a long one) and `headers`
// an array of [name, value] pairs. Every field is checked, since a page may post anything to the
// handler directly; nothing here grows with what the page sent.
Status take_message(JSCValue* message, InvokeBridge::PendingMessage& pending) {
    if (message == nullptr || !jsc_value_is_object(message) || jsc_value_is_array(message)) {
        return fail("invalid IPC message: expected an object with `command`, `args` and `headers`");
    }
    const MessageReader reader(message);
    GObjectPtr<JSCValue> command = string_member(message, "command");
    if (!command) return fail("invalid IPC message: `command` must be a string");
    if (MessageReader::units(command.get()) > kMaxCommandNameUnits) {
        return fail("invalid IPC message: `command` is longer than " +
                    std::to_string(kMaxCommandNameUnits) + " characters");
    }
    pending.pieces = TAVRO_TRY(argument_pieces(message));
    // At least a byte for each unit: room for the usual text, whose units are ASCII.
    std::size_t units = 0;
    for (const auto& piece : pending.pieces) units += piece.units;
    pending.text.reserve(units);
    pending.request.command = TAVRO_TRY(reader.text(command.get(), "`command`"));
    pending.request.headers = TAVRO_TRY(header_members(reader, message));
    return {};
}

void finish_raw_error(WebKitURISchemeRequest* request, std::uint16_t status,
                      std::string_view allow_origin, std::string_view message) {
    const std::string body = error_json(message);
    finish_scheme_request(request,
                          {status,
                           {{"Content-Type", "application/json"},
                            {std::string(kOutcomeHeader), "error"},
                            {"Access-Control-Allow-Origin", std::string(allow_origin)},
                            {"Access-Control-Expose-Headers", std::string(kOutcomeHeader)}},
                           {body.begin(), body.end()}});
}

}  // namespace

platform::RawBodyLimit raw_body_ceiling() {
    return {.max_bytes = kMaxRawBodyBytes,
            .refusal = "ipc: " + body_too_large_text(kMaxRawBodyBytes)};
}

std::string page_request_origin(std::string_view page_url) {
    Result<Url> url = Url::parse(page_url);
    // A blob's path is the URL of the page that made it.
    if (url && url->scheme() == "blob") url = Url::parse(url->pathname());
    if (!url) return {};
    return url->tuple_origin().value_or(std::string());
}

namespace {

void dispatch(const std::shared_ptr<const platform::InvokeHandler>& handler,
              platform::InvokeRequest request, platform::InvokeResponder responder) {
    if (!handler || !*handler) {
        responder(platform::InvokeError{error_json(command_text::not_found(request.command))});
        return;
    }
    (*handler)(std::move(request), std::move(responder));
}

}  // namespace

InvokeBridge::InvokeBridge(GtkMainLoop& loop) : loop_(loop) {}

InvokeBridge::~InvokeBridge() {
    if (reading_source_ != 0) g_source_remove(reading_source_);
}

void InvokeBridge::on_script_message(CallSource source, JSCValue* message,
                                     WebKitScriptMessageReply* reply) {
    auto pending = std::make_unique<PendingMessage>();
    pending->target =
        std::make_shared<ScriptReplyTarget>(loop_, reply, jsc_value_get_context(message));
    if (auto taken = take_message(message, *pending); !taken) {
        AnswerTarget::send(pending->target, platform::InvokeError{error_json(taken.error())});
        return;
    }
    pending->request.window_label = std::move(source.window_label);
    pending->request.webview_label = std::move(source.webview_label);
    pending->request.page_url = std::move(source.page_url);
    // Messages reach the handler in the order they came: one behind a long text waits for it.
    if (reading_.empty()) {
        // The usual message is one short piece, read and handed on at once.
        if (!read_next_piece(*pending)) return;
        if (pending->read()) {
            hand_on(std::move(*pending));
            return;
        }
    }
    reading_.push_back(std::move(pending));
    if (reading_source_ == 0) {
        // Below everything else the loop does: input, redraws and other calls come first.
        reading_source_ =
            g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &InvokeBridge::on_reading, this, nullptr);
    }
}

gboolean InvokeBridge::on_reading(gpointer self) {
    auto* bridge = static_cast<InvokeBridge*>(self);
    bridge->read_some();
    if (!bridge->reading_.empty()) return G_SOURCE_CONTINUE;
    bridge->reading_source_ = 0;
    return G_SOURCE_REMOVE;
}

void InvokeBridge::read_some() {
    // One piece per turn of the loop.
    PendingMessage& head = *reading_.front();
    const bool readable = head.read() || read_next_piece(head);
    if (readable && !head.read()) return;
    std::unique_ptr<PendingMessage> done = std::move(reading_.front());
    reading_.pop_front();
    if (readable) hand_on(std::move(*done));
}

bool InvokeBridge::read_next_piece(PendingMessage& pending) {
    if (auto piece = pending.read_piece(); !piece) {
        AnswerTarget::send(pending.target, platform::InvokeError{error_json(piece.error())});
        return false;
    }
    return true;
}

void InvokeBridge::hand_on(PendingMessage pending) {
    pending.request.payload = platform::JsonPayload{std::move(pending.text)};
    auto responder = once_responder(std::move(pending.target), pending.request.command);
    dispatch(handler_, std::move(pending.request), std::move(responder));
}

void InvokeBridge::on_raw_call(WebKitURISchemeRequest* request, const CallSource* source) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* raw_method = webkit_uri_scheme_request_get_http_method(request);
    const std::string method = raw_method != nullptr ? raw_method : "GET";
    platform::Headers headers = request_headers(request);
    const std::string page_origin =
        source != nullptr ? page_request_origin(source->page_url) : std::string();
    const std::string allow_origin = page_origin.empty() ? std::string("null") : page_origin;

    // Only the pages of our own webviews call, and only from the page's own origin (a frame of
    // another origin inside the page must not borrow the page's permissions).
    if (source == nullptr) {
        finish_raw_error(request, 403, allow_origin, "ipc: the call did not come from a window");
        return;
    }
    if (auto origin = http_fields::find(headers, "Origin"); origin && *origin != page_origin) {
        finish_raw_error(request, 403, allow_origin,
                         "ipc: a call from another origin than the page's");
        return;
    }
    // The CORS preflight of a call with its own headers.
    if (method == "OPTIONS") {
        const auto asked = http_fields::find(headers, "Access-Control-Request-Headers");
        finish_scheme_request(request,
                              {204,
                               {{"Access-Control-Allow-Origin", allow_origin},
                                {"Access-Control-Allow-Methods", "POST"},
                                {"Access-Control-Allow-Headers", std::string(asked.value_or("*"))},
                                {"Access-Control-Max-Age", "600"}},
                               {}});
        return;
    }
    if (method != "POST") {
        finish_raw_error(request, 405, allow_origin, "ipc: calls are POST requests");
        return;
    }
    // The command is the path, percent-encoded by the bridge.
    if (!uri.starts_with(kRawCallPrefix)) {
        finish_raw_error(request, 404, allow_origin, "ipc: calls go to ipc://localhost/<command>");
        return;
    }
    std::string_view encoded = std::string_view(uri).substr(kRawCallPrefix.size());
    encoded = before_query_or_fragment(encoded);
    platform::InvokeRequest call{
        .command = text::percent_decode(encoded),
        .payload = platform::Bytes{},
        .headers = std::move(headers),
        .window_label = source->window_label,
        .webview_label = source->webview_label,
        .page_url = source->page_url,
    };
    // The call's limit is known before its body is read; the backend's ceiling caps it.
    platform::RawBodyLimit ceiling = raw_body_ceiling();
    std::size_t max_bytes = ceiling.max_bytes;
    std::string refusal = std::move(ceiling.refusal);
    if (auto limit = limits_ ? limits_(call) : std::nullopt;
        limit && limit->max_bytes <= kMaxRawBodyBytes) {
        max_bytes = limit->max_bytes;
        refusal = std::move(limit->refusal);
    }
    auto responder =
        once_responder(std::make_shared<RawCallTarget>(loop_, request, allow_origin), call.command);
    GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
    read_body_async(stream.get(), max_bytes,
                    [handler = handler_, call = std::move(call), responder = std::move(responder),
                     refusal = std::move(refusal)](BodyOutcome body) mutable {
                        if (!body) {
                            responder(platform::InvokeError{error_json("ipc: " + body.error())});
                            return;
                        }
                        if (!*body) {
                            responder(platform::InvokeError{error_json(refusal)});
                            return;
                        }
                        call.payload = std::move(**body);
                        dispatch(handler, std::move(call), std::move(responder));
                    });
}

}  // namespace tavro::platform_gtk
