#include "platform/gtk/scheme_bridge.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/once_reply.h"
#include "base/text.h"
#include "platform/gtk/compat.h"
#include "platform/gtk/invoke_bridge.h"
#include "platform/gtk/pool_work.h"

namespace tavro::platform_gtk {
namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The request and what is needed to finish it; finished once, on the main thread. It holds the
// loop's queue, not the loop: its responder may be answered on any thread, also after the loop is
// gone.
class PendingSchemeRequest {
public:
    PendingSchemeRequest(const GtkMainLoop& loop, WebKitURISchemeRequest* request)
        : queue_(loop.queue()), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
    PendingSchemeRequest(const PendingSchemeRequest&) = delete;
    PendingSchemeRequest& operator=(const PendingSchemeRequest&) = delete;

    static void finish(const std::shared_ptr<PendingSchemeRequest>& self,
                       platform::SchemeResponse response) {
        platform::run_or_post(*self->queue_, [self, response = std::move(response)]() mutable {
            finish_scheme_request(self->request_.get(), std::move(response));
        });
    }

private:
    std::shared_ptr<platform::MainQueue> queue_;
    GObjectPtr<WebKitURISchemeRequest> request_;
};

// The run-once responder given to a scheme handler: a handler that ends without an answer answers
// a server error.
OnceReply<platform::SchemeResponse> once_scheme_responder(
    std::shared_ptr<PendingSchemeRequest> pending) {
    const std::string text = "the scheme handler ended without an answer";
    return OnceReply<platform::SchemeResponse>(
        [pending = std::move(pending)](platform::SchemeResponse response) {
            PendingSchemeRequest::finish(pending, std::move(response));
        },
        {500, {{"Content-Type", "text/plain"}}, {text.begin(), text.end()}});
}

}  // namespace

std::string make_body_key() {
    std::array<std::uint8_t, 16> bits{};
    if (!crypto::fill_random(bits)) return {};
    return base64::encode_url(bits);
}

std::optional<BodyPermit> BodyPermit::for_head(const platform::Headers& headers,
                                               std::string_view key) {
    if (key.empty()) return std::nullopt;
    const platform::Headers::value_type* mark = nullptr;
    for (const auto& field : headers) {
        if (!text::equals_ignoring_ascii_case(field.first, kBodyMarkHeader)) continue;
        // A page that adds a mark of its own beside the bridge's spoils the call: none is read.
        if (mark != nullptr) return std::nullopt;
        mark = &field;
    }
    if (mark == nullptr || !crypto::constant_time_equal(bytes_of(mark->second), bytes_of(key))) {
        return std::nullopt;
    }
    return BodyPermit();
}

platform::Headers without_body_mark(platform::Headers headers) {
    std::erase_if(headers, [](const auto& field) {
        return text::equals_ignoring_ascii_case(field.first, kBodyMarkHeader);
    });
    return headers;
}

platform::Headers request_headers(WebKitURISchemeRequest* request) {
    platform::Headers headers;
    SoupMessageHeaders* soup_headers = webkit_uri_scheme_request_get_http_headers(request);
    if (soup_headers == nullptr) return headers;
    soup_message_headers_foreach(
        soup_headers,
        [](const char* name, const char* value, gpointer out) {
            static_cast<platform::Headers*>(out)->emplace_back(name, value);
        },
        &headers);
    return headers;
}

namespace {

// Reads the whole stream, or max_bytes + 1 bytes of it. Runs on a pool thread.
BodyOutcome read_whole(GInputStream* stream, std::size_t max_bytes) {
    platform::Bytes body;
    while (true) {
        const std::size_t old_size = body.size();
        // Never more than one byte past the most allowed: that byte is enough to refuse.
        const std::size_t want = std::min(kReadChunkBytes, max_bytes + 1 - old_size);
        body.resize(old_size + want);
        gsize read = 0;
        GError* raw_error = nullptr;
        const gboolean ok = g_input_stream_read_all(stream, body.data() + old_size, want, &read,
                                                    nullptr, &raw_error);
        GErrorPtr error(raw_error);
        body.resize(old_size + read);
        if (!ok) return fail(with_context("reading the request body", error_text(error.get())));
        if (body.size() > max_bytes) return std::optional<platform::Bytes>();
        if (read < want) return std::optional<platform::Bytes>(std::move(body));
    }
}

}  // namespace

void read_body_async(GtkMainLoop& loop, GInputStream* stream, std::size_t max_bytes,
                     std::move_only_function<void(BodyOutcome)> done) {
    // No body (a GET): nothing to wait for.
    if (stream == nullptr) {
        done(std::optional<platform::Bytes>(platform::Bytes{}));
        return;
    }
    // The stream goes along to the pool's thread and comes back with what was read: it is let go
    // on the main thread, where the webview made it.
    struct Read {
        MainThreadRef<GInputStream> stream;
        BodyOutcome outcome;
    };
    run_on_pool(
        loop, "request body",
        [lent = MainThreadRef<GInputStream>(stream, loop), max_bytes]() mutable {
            BodyOutcome outcome = read_whole(lent.get(), max_bytes);
            return Read{std::move(lent), std::move(outcome)};
        },
        [done = std::move(done)](Read read) mutable { done(std::move(read.outcome)); });
}

void read_request_body_async(GtkMainLoop& loop, WebKitURISchemeRequest* request,
                             const BodyPermit& /*permit*/, std::size_t max_bytes,
                             std::move_only_function<void(BodyOutcome)> done) {
    GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
    read_body_async(loop, stream.get(), max_bytes, std::move(done));
}

std::string body_too_large_text(std::size_t max_bytes) {
    return "the request body is larger than " + std::to_string(max_bytes) + " bytes";
}

GBytes* owning_gbytes(platform::Bytes bytes) {
    auto* owned = new platform::Bytes(std::move(bytes));
    return g_bytes_new_with_free_func(
        owned->data(), owned->size(),
        [](gpointer buffer) { delete static_cast<platform::Bytes*>(buffer); }, owned);
}

void finish_scheme_request(WebKitURISchemeRequest* request, platform::SchemeResponse response) {
    const auto size = static_cast<gint64>(response.body.size());
    GBytes* bytes = owning_gbytes(std::move(response.body));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> answer(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(answer.get(), response.status,
                                          soup_status_get_phrase(response.status));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
        if (text::equals_ignoring_ascii_case(name, "Content-Type")) {
            webkit_uri_scheme_response_set_content_type(answer.get(), value.c_str());
        }
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    // The response takes the headers.
    webkit_uri_scheme_response_set_http_headers(answer.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

void serve_scheme_request(GtkMainLoop& loop, platform::SchemeHandler handler,
                          WebKitURISchemeRequest* request, std::string webview_label) {
    auto pending = std::make_shared<PendingSchemeRequest>(loop, request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    handler(
        platform::SchemeRequest{
            .method = method != nullptr ? method : "GET",
            .url = webkit_uri_scheme_request_get_uri(request),
            .headers = request_headers(request),
            .webview_label = std::move(webview_label),
        },
        once_scheme_responder(std::move(pending)));
}

}  // namespace tavro::platform_gtk
