#include "platform/gtk/invoke_bridge.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/base64.h"
#include "base/http_fields.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/once_reply.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/gtk/compat.h"
#include "platform/gtk/scheme_bridge.h"
#include "runtime/command_texts.h"

namespace tavro::gtk {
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
// hops to the main thread when it is called elsewhere.
class AnswerTarget {
public:
    explicit AnswerTarget(GtkMainLoop& loop) : loop_(loop) {}
    virtual ~AnswerTarget() = default;

    static void send(const std::shared_ptr<AnswerTarget>& self, platform::InvokeReply reply) {
        platform::run_or_post(self->loop_, [self, reply = std::move(reply)]() mutable {
            self->deliver(std::move(reply));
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
OnceReply<platform::InvokeReply> once_responder(std::shared_ptr<AnswerTarget> target,
                                                std::string_view command) {
    return OnceReply<platform::InvokeReply>(
        [target = std::move(target)](platform::InvokeReply reply) {
            AnswerTarget::send(target, std::move(reply));
        },
        platform::InvokeError{error_json(command_text::dropped(command))});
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

    // Whether an object has an enumerable property, found without calling into the page's
    // script.
    static bool has_properties(JSCValue* object) {
        char** names = jsc_value_object_enumerate_properties(object);
        const bool any = names != nullptr && names[0] != nullptr;
        g_strfreev(names);
        return any;
    }

    // The [name, value] pairs of an object, as Object.entries gives them: the names arrive as
    // values, because the C API hands property names over as C strings only. Null when the call
    // fails.
    GObjectPtr<JSCValue> entries(JSCValue* object) const {
        GObjectPtr<JSCValue> constructor(jsc_context_get_value(context_, "Object"));
        GObjectPtr<JSCValue> entries(jsc_value_object_invoke_method(
            constructor.get(), "entries", JSC_TYPE_VALUE, object, G_TYPE_NONE));
        jsc_context_clear_exception(context_);
        return entries;
    }

private:
    JSCContext* context_;
};

std::size_t array_length(JSCValue* array) {
    GObjectPtr<JSCValue> length(jsc_value_object_get_property(array, "length"));
    return length ? static_cast<std::size_t>(std::max(jsc_value_to_int32(length.get()), 0)) : 0;
}

Result<platform::Headers> header_members(const MessageReader& reader, JSCValue* message) {
    platform::Headers headers;
    GObjectPtr<JSCValue> object(jsc_value_object_get_property(message, "headers"));
    if (!object || jsc_value_is_undefined(object.get()) || jsc_value_is_null(object.get())) {
        return headers;
    }
    if (!jsc_value_is_object(object.get()) || jsc_value_is_array(object.get())) {
        return fail("invalid IPC message: `headers` must be an object");
    }
    // An object without properties (the usual case) needs no Object.entries call.
    if (!MessageReader::has_properties(object.get())) return headers;
    GObjectPtr<JSCValue> entries = reader.entries(object.get());
    if (!entries || !jsc_value_is_array(entries.get())) {
        return fail("invalid IPC message: `headers` must be an object");
    }
    const std::size_t count = array_length(entries.get());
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
            jsc_value_object_get_property_at_index(entries.get(), static_cast<guint>(i)));
        GObjectPtr<JSCValue> name(jsc_value_object_get_property_at_index(entry.get(), 0));
        GObjectPtr<JSCValue> value(jsc_value_object_get_property_at_index(entry.get(), 1));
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

// Reads {command, args, headers} from a message the page sent; every field is checked, since a
// page may post anything to the handler directly.
Result<platform::InvokeRequest> request_of_message(JSCValue* message) {
    if (message == nullptr || !jsc_value_is_object(message) || jsc_value_is_array(message)) {
        return fail("invalid IPC message: expected an object with `command`, `args` and `headers`");
    }
    const MessageReader reader(message);
    GObjectPtr<JSCValue> command = string_member(message, "command");
    if (!command) return fail("invalid IPC message: `command` must be a string");
    GObjectPtr<JSCValue> args = string_member(message, "args");
    if (!args) return fail("invalid IPC message: `args` must be the arguments' JSON text");
    platform::InvokeRequest request;
    request.command = TAVRO_TRY(reader.text(command.get(), "`command`"));
    const auto too_large = [] {
        return fail("invalid IPC message: the arguments are larger than " +
                    std::to_string(kMaxJsonPayloadBytes) + " bytes");
    };
    // Refused before it is copied: each UTF-16 unit is at least one byte of UTF-8.
    if (MessageReader::units(args.get()) > kMaxJsonPayloadBytes) return too_large();
    std::string args_text = TAVRO_TRY(reader.text(args.get(), "`args`"));
    if (args_text.size() > kMaxJsonPayloadBytes) return too_large();
    request.payload = platform::JsonPayload{std::move(args_text)};
    request.headers = TAVRO_TRY(header_members(reader, message));
    return request;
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

void InvokeBridge::on_script_message(CallSource source, JSCValue* message,
                                     WebKitScriptMessageReply* reply) {
    auto target = std::make_shared<ScriptReplyTarget>(loop_, reply, jsc_value_get_context(message));
    auto request = request_of_message(message);
    if (!request) {
        AnswerTarget::send(target, platform::InvokeError{error_json(request.error())});
        return;
    }
    auto responder = once_responder(std::move(target), request->command);
    request->window_label = std::move(source.window_label);
    request->webview_label = std::move(source.webview_label);
    request->page_url = std::move(source.page_url);
    dispatch(handler_, std::move(*request), std::move(responder));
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
    std::size_t max_bytes = kMaxRawBodyBytes;
    std::string refusal = "ipc: " + body_too_large_text(kMaxRawBodyBytes);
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

}  // namespace tavro::gtk
