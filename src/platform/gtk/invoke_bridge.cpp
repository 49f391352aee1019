#include "platform/gtk/invoke_bridge.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

#include "base/base64.h"
#include "base/json_writer.h"
#include "base/url.h"
#include "platform/gtk/compat.h"
#include "platform/gtk/pool_work.h"
#include "platform/gtk/raw_call_head.h"
#include "platform/gtk/scheme_bridge.h"
#include "runtime/command_texts.h"

namespace tavro::platform_gtk {
namespace {

std::string error_json(std::string_view message) {
    return json::to_json_string_literal(message);
}

// `text` between `before` and `after`, copied once.
std::string enclosed(std::string_view before, std::string_view text, std::string_view after) {
    std::string out;
    out.reserve(before.size() + text.size() + after.size());
    out.append(before).append(text).append(after);
    return out;
}

// The reply envelope that bridge.js unwraps.
std::string envelope_of(const platform::InvokeReply& reply) {
    return std::visit(
        [](const auto& answer) -> std::string {
            using Answer = std::decay_t<decltype(answer)>;
            if constexpr (std::is_same_v<Answer, platform::InvokeSuccessJson>) {
                return enclosed("{\"ok\":true,\"value\":", answer.json, "}");
            } else if constexpr (std::is_same_v<Answer, platform::InvokeSuccessBytes>) {
                return enclosed("{\"ok\":true,\"bytes\":\"", base64::encode(answer.bytes), "\"}");
            } else {
                return enclosed("{\"ok\":false,\"error\":", answer.json, "}");
            }
        },
        reply);
}

std::size_t size_of(const platform::InvokeReply& reply) {
    return std::visit(
        [](const auto& answer) -> std::size_t {
            if constexpr (std::is_same_v<std::decay_t<decltype(answer)>,
                                         platform::InvokeSuccessBytes>) {
                return answer.bytes.size();
            } else {
                return answer.json.size();
            }
        },
        reply);
}

// A GBytes that takes over the buffer of `text` without copying it.
GBytes* owning_text_bytes(std::string text) {
    auto* owned = new std::string(std::move(text));
    return g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
        owned);
}

// A message's reply, with the context of its message: what a reply's value is made in. Main
// thread; a reply that ends without its value answers nothing (the page's promise is settled by
// WebKit then).
class Reply {
public:
    Reply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~Reply() { webkit_script_message_reply_unref(reply_); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    [[nodiscard]] JSCContext* context() const { return context_.get(); }
    void give(JSCValue* value) { webkit_script_message_reply_return_value(reply_, value); }
    // A text as a string value; `bytes` are UTF-8.
    void give_text(GBytes* bytes) {
        GObjectPtr<JSCValue> value(jsc_value_new_string_from_bytes(context(), bytes));
        give(value.get());
    }
    void give_flag(bool flag) {
        GObjectPtr<JSCValue> value(jsc_value_new_boolean(context(), flag ? TRUE : FALSE));
        give(value.get());
    }
    void give_null() {
        GObjectPtr<JSCValue> value(jsc_value_new_null(context()));
        give(value.get());
    }

private:
    WebKitScriptMessageReply* reply_;
    GObjectPtr<JSCContext> context_;
};

// {long: id, pieces: n}: how the page takes a text held for it.
void give_long_text(Reply& reply, const LongTexts::Held& held) {
    GObjectPtr<JSCValue> stub(jsc_value_new_object(reply.context(), nullptr, nullptr));
    GObjectPtr<JSCValue> id(jsc_value_new_number(reply.context(), static_cast<double>(held.id)));
    GObjectPtr<JSCValue> pieces(
        jsc_value_new_number(reply.context(), static_cast<double>(held.pieces)));
    jsc_value_object_set_property(stub.get(), "long", id.get());
    jsc_value_object_set_property(stub.get(), "pieces", pieces.get());
    reply.give(stub.get());
}

// An open call and its one answer, the reply to its first script message, for the document its
// page showed when the call came (made on the main thread). The envelope is made from the answer
// (any thread) where the answer is given, and only handed over (`deliver`) on the main thread. A
// target holds WebKit's and JavaScriptCore's objects, which may be let go on the main thread only:
// whoever answers from another thread hands its reference over to the hop (`send` takes it), so
// the last one always ends there while the loop runs, and a long answer made ready on GIO's pool
// leaves the target on the main thread (the pool's job takes only the answer). (A call still open
// when the loop has ended is dropped by the thread that held it.) A target holds the loop's queue,
// its page's line of answers and the bridge's store of long texts, which it uses on the main
// thread only while the loop runs; so it may be let go after the loop and the bridge.
class AnswerTarget {
public:
    // `order` keeps the answers given on the main thread in order, one line per page (`page`).
    AnswerTarget(GtkMainLoop& loop, MainTurns& order, LongTexts& long_texts, std::string page,
                 WebKitScriptMessageReply* reply, JSCContext* context)
        : loop_(loop),
          queue_(loop.queue()),
          order_(order),
          long_texts_(long_texts),
          page_(std::move(page)),
          generation_(long_texts.generation(page_)),
          reply_(reply, context) {}
    ~AnswerTarget() {
        if (!queue_->closed()) platform::assert_main_thread(*queue_);
    }
    AnswerTarget(const AnswerTarget&) = delete;
    AnswerTarget& operator=(const AnswerTarget&) = delete;

    // Answers the call. Any thread: off the main thread the answer is made ready there and the
    // hop hands it over; on the main thread a short answer is made there, a long one on a thread
    // of GIO's pool, and each keeps its place among the page's answers given on the main thread.
    static void send(std::shared_ptr<AnswerTarget> self, platform::InvokeReply reply) {
        platform::MainQueue& queue = *self->queue_;
        // The loop has ended: no page waits any more, and the target may end where it is.
        if (queue.closed()) return;
        if (!queue.is_main_thread()) {
            std::string envelope = envelope_of(reply);
            queue.post(delivery(std::move(self), std::move(envelope)));
            return;
        }
        // On the main thread while the loop is there: the order and the loop are.
        MainTurns& order = self->order_;
        const std::string page = self->page_;
        if (size_of(reply) <= kAnswerInPlaceBytes) {
            std::string envelope = envelope_of(reply);
            if (order.none_waiting(page)) {
                self->deliver(std::move(envelope));
                return;
            }
            order.take(page).fill(delivery(std::move(self), std::move(envelope)));
            return;
        }
        // The job owns the answer and touches nothing of WebKit's.
        auto prepare = [reply = std::move(reply)] { return envelope_of(reply); };
        GtkMainLoop& loop = self->loop_;
        run_on_pool(
            loop, "answer", std::move(prepare),
            [self = std::move(self), turn = order.take(page)](std::string envelope) mutable {
                std::move(turn).fill(delivery(std::move(self), std::move(envelope)));
            });
    }

private:
    // The main thread's part, which lets go of the target there.
    static platform::MainTask delivery(std::shared_ptr<AnswerTarget> self, std::string envelope) {
        return [self = std::move(self), envelope = std::move(envelope)]() mutable {
            self->deliver(std::move(envelope));
            self.reset();
        };
    }

    // Hands the envelope over. Main thread. The envelope travels as text and the page parses it:
    // a value built here would reach the page with its members reordered, and "__proto__" keys
    // would not stay plain members. A long envelope is held for the page to take in pieces:
    // handed over whole, WebKit would copy all of it here, on the window's thread.
    void deliver(std::string envelope) {
        // The document that asked is gone: nothing would take a long answer, which would stay
        // held until the page's next document, and a page that never leaves never has one.
        if (!long_texts_.is_current(page_, generation_)) return;
        if (envelope.size() > kTextPieceBytes) {
            give_long_text(
                reply_,
                long_texts_.hold(page_, std::make_shared<const std::string>(std::move(envelope))));
            return;
        }
        GBytes* bytes = owning_text_bytes(std::move(envelope));
        reply_.give_text(bytes);
        g_bytes_unref(bytes);
    }

    // Used on the main thread only, where the loop and the bridge are there as long as the loop
    // runs.
    GtkMainLoop& loop_;
    const std::shared_ptr<platform::MainQueue> queue_;
    MainTurns& order_;
    LongTexts& long_texts_;
    const std::string page_;
    const std::uint64_t generation_;
    Reply reply_;
};

// The run-once responder handed to the App: answers once, and answers an error when dropped. A
// call with a raw body wants no more of it once answered: `body`, when given, is stopped then, and
// `answered`, when given, runs (on the answering thread) before the answer goes.
platform::InvokeResponder once_responder(std::shared_ptr<AnswerTarget> target,
                                         std::string_view command,
                                         std::shared_ptr<platform::RawBody> body = nullptr,
                                         platform::MainTask answered = nullptr) {
    return platform::invoke_responder(
        command, [target = std::move(target), body = std::move(body),
                  answered = std::move(answered)](platform::InvokeReply reply) mutable {
            if (body) body->stop();
            if (answered) answered();
            AnswerTarget::send(std::move(target), std::move(reply));
        });
}

// What the messages of a page that is gone are answered (no one hears it).
constexpr std::string_view kPageGoneText = "ipc: the page that made the call is gone";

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

std::string body_too_large_text(std::size_t max_bytes) {
    return "the request body is larger than " + std::to_string(max_bytes) + " bytes";
}

platform::RawBodyLimit raw_body_ceiling() {
    return {.max_bytes = kMaxRawBodyBytes,
            .refusal = "ipc: " + body_too_large_text(kMaxRawBodyBytes)};
}

std::string page_key(std::string_view window_label, std::string_view webview_label) {
    // The window's label by its length first, so that no two pairs run together.
    return std::to_string(window_label.size()) + ":" + std::string(window_label) +
           std::string(webview_label);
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
        std::move(responder)(
            platform::InvokeError{error_json(command_texts::not_found(request.command))});
        return;
    }
    (*handler)(std::move(request), std::move(responder));
}

}  // namespace

// One message on its way from the page to the handler: checked when it arrived, its arguments'
// text read piece by piece, one piece per turn of the main loop.
struct InvokeBridge::PendingMessage {
    std::shared_ptr<AnswerTarget> target;
    CallSource source;
    ScriptMessage message;
};

struct InvokeBridge::PageReading {
    std::string page;  // page_key
    std::deque<std::unique_ptr<PendingMessage>> messages;
};

InvokeBridge::InvokeBridge(GtkMainLoop& loop) : loop_(loop), answer_turns_(loop.queue()) {}

InvokeBridge::~InvokeBridge() {
    if (reading_source_ != 0) g_source_remove(reading_source_);
}

void InvokeBridge::on_script_message(CallSource source, JSCValue* message,
                                     WebKitScriptMessageReply* reply) {
    JSCContext* context = jsc_value_get_context(message);
    Result<WorldMessage> read = read_world_message(message);
    if (read) {
        if (auto* piece = std::get_if<BodyPiece>(&*read)) {
            take_body_piece(source.page(), std::move(*piece), reply, context);
            return;
        }
        if (auto* take = std::get_if<TextTake>(&*read)) {
            take_text_piece(source.page(), *take, reply, context);
            return;
        }
        if (std::get<ScriptMessage>(*read).raw_body()) {
            start_raw_call(source, std::get<ScriptMessage>(std::move(*read)), reply, context);
            return;
        }
    }
    auto target = std::make_shared<AnswerTarget>(loop_, answer_turns_, long_texts_, source.page(),
                                                 reply, context);
    if (!read) {
        AnswerTarget::send(std::move(target), platform::InvokeError{error_json(read.error())});
        return;
    }
    auto pending = std::make_unique<PendingMessage>(PendingMessage{
        std::move(target), std::move(source), std::get<ScriptMessage>(std::move(*read))});
    // A page's messages reach the handler in the order they came: one behind a long text of the
    // same page waits for it. Another page's long text holds it up no more than a turn a piece.
    PageReading* page = reading_of(pending->source.page());
    if (page == nullptr) {
        // The usual message is one short piece, read and handed on at once.
        if (!read_next_piece(*pending)) return;
        if (pending->message.whole()) {
            hand_on(std::move(*pending));
            return;
        }
        reading_.push_back(std::make_unique<PageReading>(PageReading{pending->source.page(), {}}));
        page = reading_.back().get();
    }
    page->messages.push_back(std::move(pending));
    if (reading_source_ == 0) {
        // Below everything else the loop does: input, redraws and other calls come first.
        reading_source_ =
            g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &InvokeBridge::on_reading, this, nullptr);
    }
}

namespace {

auto of_page(std::string_view page) {
    return [page](const auto& reading) { return reading->page == page; };
}

}  // namespace

InvokeBridge::PageReading* InvokeBridge::reading_of(std::string_view page) {
    const auto found = std::ranges::find_if(reading_, of_page(page));
    return found == reading_.end() ? nullptr : found->get();
}

void InvokeBridge::forget_page(std::string_view window_label, std::string_view webview_label) {
    const std::string page = page_key(window_label, webview_label);
    long_texts_.forget(page);
    // Their writers go: each body tells its reader that the page stopped sending it.
    std::erase_if(streams_, [&page](const auto& entry) { return entry.first.first == page; });
    const auto found = std::ranges::find_if(reading_, of_page(page));
    if (found == reading_.end()) return;
    const auto index = static_cast<std::size_t>(found - reading_.begin());
    std::unique_ptr<PageReading> gone = std::move(*found);
    reading_.erase(found);
    if (index < next_page_) --next_page_;
    for (auto& pending : gone->messages) {
        AnswerTarget::send(std::move(pending->target),
                           platform::InvokeError{error_json(kPageGoneText)});
    }
}

gboolean InvokeBridge::on_reading(gpointer self) {
    auto* bridge = static_cast<InvokeBridge*>(self);
    if (!bridge->reading_.empty()) bridge->read_some();
    if (!bridge->reading_.empty()) return G_SOURCE_CONTINUE;
    bridge->reading_source_ = 0;
    return G_SOURCE_REMOVE;
}

void InvokeBridge::read_some() {
    // One piece per turn of the loop, each page in its turn.
    if (next_page_ >= reading_.size()) next_page_ = 0;
    PageReading& page = *reading_[next_page_];
    PendingMessage& head = *page.messages.front();
    const bool readable = head.message.whole() || read_next_piece(head);
    if (readable && !head.message.whole()) {
        ++next_page_;
        return;
    }
    std::unique_ptr<PendingMessage> done = std::move(page.messages.front());
    page.messages.pop_front();
    if (page.messages.empty()) {
        reading_.erase(reading_.begin() + static_cast<std::ptrdiff_t>(next_page_));
    } else {
        ++next_page_;
    }
    // Last: the handler may close a window, and with it forget a page being read.
    if (readable) hand_on(std::move(*done));
}

bool InvokeBridge::read_next_piece(PendingMessage& pending) {
    if (auto piece = pending.message.read_piece(); !piece) {
        AnswerTarget::send(std::move(pending.target),
                           platform::InvokeError{error_json(piece.error())});
        return false;
    }
    return true;
}

void InvokeBridge::hand_on(PendingMessage pending) {
    // The URL is the one the shell's half read in the document that made the call.
    platform::InvokeRequest request = std::move(pending.message).into_request();
    request.window_label = std::move(pending.source.window_label);
    request.webview_label = std::move(pending.source.webview_label);
    auto responder = once_responder(std::move(pending.target), request.command);
    dispatch(handler_, std::move(request), std::move(responder));
}

void InvokeBridge::start_raw_call(const CallSource& source, ScriptMessage message,
                                  WebKitScriptMessageReply* reply, JSCContext* context) {
    const std::string page = source.page();
    auto target =
        std::make_shared<AnswerTarget>(loop_, answer_turns_, long_texts_, page, reply, context);
    const RawBodyHead head = *message.raw_body();
    // The body's length is known before any of it comes: the call's limit decides at once.
    auto [body, writer] = platform::RawBody::coming(head.size);
    platform::InvokeRequest call = std::move(message).into_request();
    call.payload = body;
    call.window_label = source.window_label;
    call.webview_label = source.webview_label;
    platform::RawBodyLimit limit = raw_body_ceiling();
    if (auto own = limits_ ? limits_(call) : std::nullopt;
        own && own->max_bytes <= kMaxRawBodyBytes) {
        limit = std::move(*own);
    }
    if (head.size > limit.max_bytes) {
        AnswerTarget::send(std::move(target), platform::InvokeError{error_json(limit.refusal)});
        return;
    }
    const StreamKey key{page, head.stream};
    if (streams_.contains(key)) {
        AnswerTarget::send(std::move(target),
                           platform::InvokeError{error_json("ipc: a body's stream came twice")});
        return;
    }
    platform::MainTask answered;
    if (head.size > 0) {
        streams_.emplace(key, Stream{std::move(writer), head.size});
        // Answered, the call wants no more of its body, and its stream goes then: a page held
        // back by a full body sends no piece that would find the body stopped. Posted, even from
        // the main thread: a call may be answered inside the bridge's own work on its streams (a
        // reader that answers as a piece is added). The bridge is there while the loop runs, and
        // a task posted runs only then.
        answered = [this, queue = loop_.queue(), key, body = std::weak_ptr(body)] {
            queue->post([this, key, body] { let_go_of_stream(key, body); });
        };
    }
    auto responder = once_responder(std::move(target), call.command, body, std::move(answered));
    dispatch(handler_, std::move(call), std::move(responder));
}

void InvokeBridge::let_go_of_stream(const StreamKey& key,
                                    const std::weak_ptr<platform::RawBody>& body) {
    const auto found = streams_.find(key);
    // A stream of the same number may be another call's by now (a later document's).
    if (found == streams_.end() || &found->second.writer.body() != body.lock().get()) return;
    streams_.erase(found);
}

void InvokeBridge::take_body_piece(const std::string& page, BodyPiece piece,
                                   WebKitScriptMessageReply* reply, JSCContext* context) {
    auto ack = std::make_shared<Reply>(reply, context);
    const auto found = streams_.find(StreamKey{page, piece.stream});
    if (found == streams_.end()) {
        ack->give_flag(false);
        return;
    }
    Stream& stream = found->second;
    const std::size_t size = piece.bytes.size();
    const platform::RawBody::Added added = stream.writer.body().add(std::move(piece.bytes));
    if (added == platform::RawBody::Added::Refused) {
        streams_.erase(found);
        ack->give_flag(false);
        return;
    }
    stream.left -= size;
    if (stream.left == 0) {
        // Whole: its writer has nothing more to add.
        streams_.erase(found);
        ack->give_flag(true);
        return;
    }
    if (added == platform::RawBody::Added::More) {
        ack->give_flag(true);
        return;
    }
    // Full: the page waits for the reader to take what the body holds. The answer is given on the
    // main thread; at the end of the program no one waits for it.
    std::shared_ptr<platform::MainQueue> queue = loop_.queue();
    stream.writer.body().when_wanted([queue, ack = std::move(ack)](bool more) mutable {
        if (queue->closed()) return;
        platform::run_or_post(*queue, [ack = std::move(ack), more] { ack->give_flag(more); });
    });
}

void InvokeBridge::take_text_piece(const std::string& page, TextTake take,
                                   WebKitScriptMessageReply* reply, JSCContext* context) {
    Reply answer(reply, context);
    GBytes* piece = long_texts_.take(page, take.id);
    if (piece == nullptr) {
        answer.give_null();
        return;
    }
    answer.give_text(piece);
    g_bytes_unref(piece);
}

void InvokeBridge::deliver_event(WebKitWebView* view, const std::string& page,
                                 const ScriptEvent& event) {
    if (event.payload == nullptr) {
        evaluate_script(view, event.script, kBridgeWorld);
        return;
    }
    const LongTexts::Held held = long_texts_.hold(page, event.payload);
    evaluate_script(view, long_event_dispatch_script(event.name, held.id, held.pieces),
                    kBridgeWorld);
}

void InvokeBridge::on_ipc_request(WebKitURISchemeRequest* request, const CallSource* source) {
    const char* raw_method = webkit_uri_scheme_request_get_http_method(request);
    const std::string allow_origin = [&] {
        std::string origin = source != nullptr ? page_request_origin(source->page_url) : "";
        return origin.empty() ? std::string("null") : origin;
    }();
    RawCallHead head = read_raw_call_head(raw_method != nullptr ? raw_method : "GET",
                                          request_headers(request), source);
    if (auto* preflight = std::get_if<RawCallPreflight>(&head)) {
        finish_scheme_request(request,
                              {204,
                               {{"Access-Control-Allow-Origin", allow_origin},
                                {"Access-Control-Allow-Methods", "POST"},
                                {"Access-Control-Allow-Headers", preflight->allowed_headers},
                                {"Access-Control-Max-Age", "600"}},
                               {}});
        return;
    }
    const auto& refusal = std::get<RawCallRefusal>(head);
    finish_raw_error(request, refusal.status, allow_origin, refusal.message);
}

LongTexts::Held LongTexts::hold(const std::string& page, std::shared_ptr<const std::string> text) {
    const Held held{next_id_++, text_piece_count(*text)};
    texts_.emplace(std::pair(page, held.id), Text{std::move(text), 0});
    return held;
}

GBytes* LongTexts::take(const std::string& page, std::uint64_t id) {
    const auto found = texts_.find(std::pair(page, id));
    if (found == texts_.end()) return nullptr;
    Text& text = found->second;
    const std::size_t end = text_piece_end(*text.text, text.at);
    // The piece refers to the held text, which it keeps as long as WebKit reads it.
    auto* kept = new std::shared_ptr<const std::string>(text.text);
    GBytes* piece = g_bytes_new_with_free_func(
        text.text->data() + text.at, end - text.at,
        [](gpointer kept) { delete static_cast<std::shared_ptr<const std::string>*>(kept); }, kept);
    text.at = end;
    if (end == text.text->size()) texts_.erase(found);
    return piece;
}

void LongTexts::forget(const std::string& page) {
    std::erase_if(texts_, [&page](const auto& entry) { return entry.first.first == page; });
    generations_.erase(page);
}

std::uint64_t LongTexts::generation(const std::string& page) {
    const auto [at, made] = generations_.try_emplace(page, next_generation_);
    if (made) ++next_generation_;
    return at->second;
}

bool LongTexts::is_current(const std::string& page, std::uint64_t generation) const {
    const auto found = generations_.find(page);
    return found != generations_.end() && found->second == generation;
}

}  // namespace tavro::platform_gtk
