#include "platform/gtk/scheme_bridge.h"

#include <libsoup/soup.h>

#include <memory>
#include <utility>

#include "base/text.h"
#include "platform/gtk/compat.h"
#include "platform/gtk/invoke_bridge.h"

namespace tavro::gtk {
namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;

// The request and what is needed to finish it; finished once, on the main thread.
class PendingSchemeRequest {
public:
    PendingSchemeRequest(GtkMainLoop& loop, WebKitURISchemeRequest* request)
        : loop_(loop), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
    PendingSchemeRequest(const PendingSchemeRequest&) = delete;
    PendingSchemeRequest& operator=(const PendingSchemeRequest&) = delete;

    static void finish(const std::shared_ptr<PendingSchemeRequest>& self,
                       platform::SchemeResponse response) {
        if (self->loop_.is_main_thread()) {
            finish_scheme_request(self->request_.get(), std::move(response));
            return;
        }
        self->loop_.post([self, response = std::move(response)]() mutable {
            finish_scheme_request(self->request_.get(), std::move(response));
        });
    }

private:
    GtkMainLoop& loop_;
    GObjectPtr<WebKitURISchemeRequest> request_;
};

// The run-once responder given to a scheme handler.
class SchemeResponderOnce {
public:
    explicit SchemeResponderOnce(std::shared_ptr<PendingSchemeRequest> pending)
        : pending_(std::move(pending)) {}
    SchemeResponderOnce(SchemeResponderOnce&& other) noexcept
        : pending_(std::move(other.pending_)) {}
    SchemeResponderOnce& operator=(SchemeResponderOnce&&) = delete;
    ~SchemeResponderOnce() {
        if (pending_) {
            const std::string text = "the scheme handler ended without an answer";
            PendingSchemeRequest::finish(
                pending_, {500, {{"Content-Type", "text/plain"}}, {text.begin(), text.end()}});
        }
    }

    void operator()(platform::SchemeResponse response) {
        if (!pending_) return;
        PendingSchemeRequest::finish(std::exchange(pending_, nullptr), std::move(response));
    }

private:
    std::shared_ptr<PendingSchemeRequest> pending_;
};

}  // namespace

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

Result<platform::Bytes> read_request_body(WebKitURISchemeRequest* request, std::size_t max_bytes) {
    platform::Bytes body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (stream == nullptr) return body;
    GObjectPtr<GInputStream> owned(stream);
    while (true) {
        const std::size_t old_size = body.size();
        body.resize(old_size + kReadChunkBytes);
        gsize read = 0;
        GError* raw_error = nullptr;
        const gboolean ok = g_input_stream_read_all(stream, body.data() + old_size, kReadChunkBytes,
                                                    &read, nullptr, &raw_error);
        GErrorPtr error(raw_error);
        body.resize(old_size + read);
        if (!ok) return fail(with_context("reading the request body", error_text(error.get())));
        if (body.size() > max_bytes) {
            return fail("the request body is larger than " + std::to_string(max_bytes) + " bytes");
        }
        if (read < kReadChunkBytes) return body;
    }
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

void serve_scheme_request(GtkMainLoop& loop, const platform::SchemeHandler& handler,
                          WebKitURISchemeRequest* request, std::string webview_label) {
    auto pending = std::make_shared<PendingSchemeRequest>(loop, request);
    auto body = read_request_body(request, kMaxRawBodyBytes);
    if (!body) {
        const std::string text = body.error();
        PendingSchemeRequest::finish(
            pending, {413, {{"Content-Type", "text/plain"}}, {text.begin(), text.end()}});
        return;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    platform::SchemeRequest scheme_request{
        .method = method != nullptr ? method : "GET",
        .url = webkit_uri_scheme_request_get_uri(request),
        .headers = request_headers(request),
        .body = std::move(*body),
        .webview_label = std::move(webview_label),
    };
    handler(std::move(scheme_request), SchemeResponderOnce(std::move(pending)));
}

}  // namespace tavro::gtk
