/*
 * Reads a WebKit scheme request's method, URL and headers into a platform SchemeRequest and hands
 * it to the scheme's handler together with a run-once responder. The responder holds a shared
 * PendingSchemeRequest. Answering it sends the finish through the loop's queue to the main thread.
 * A responder dropped unanswered gives its preset 500 text reply instead. The response body
 * reaches WebKit through a GBytes that owns the moved buffer.
 */
#include "platform/gtk/scheme_bridge.h"

#include <libsoup/soup.h>

#include <memory>
#include <utility>

#include "base/once_reply.h"
#include "base/text.h"
#include "platform/gtk/compat.h"

namespace tavro::platform_gtk {
namespace {

// The request and what is needed to finish it; finished once, on the main thread. It holds the
// loop's queue, not the loop: its responder may be answered on any thread, also after the loop is
// gone.
class PendingSchemeRequest {
public:
    // Takes a reference of its own, so the request outlives WebKit's callback until the finish
    // runs.
    PendingSchemeRequest(const GtkMainLoop& loop, WebKitURISchemeRequest* request)
        : queue_(loop.queue()), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
    PendingSchemeRequest(const PendingSchemeRequest&) = delete;
    PendingSchemeRequest& operator=(const PendingSchemeRequest&) = delete;

    static void finish(const std::shared_ptr<PendingSchemeRequest>& self,
                       platform::SchemeResponse response) {
        // The lambda captures `self`, keeping the request and the queue alive until the
        // main-thread finish has run, whichever thread answered.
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
    // This text becomes the body of the 500 reply given when the responder is dropped unanswered.
    const std::string text = "the scheme handler ended without an answer";
    return OnceReply<platform::SchemeResponse>(
        [pending = std::move(pending)](platform::SchemeResponse response) {
            PendingSchemeRequest::finish(pending, std::move(response));
        },
        {500, {{"Content-Type", "text/plain"}}, {text.begin(), text.end()}});
}

}  // namespace

platform::Headers request_headers(WebKitURISchemeRequest* request) {
    platform::Headers headers;
    SoupMessageHeaders* soup_headers = webkit_uri_scheme_request_get_http_headers(request);
    if (soup_headers == nullptr) return headers;
    soup_message_headers_foreach(
        soup_headers,
        [](const char* name, const char* value, gpointer out) {
            // Called once per header in Soup's order, so a repeated name stays as separate
            // entries.
            static_cast<platform::Headers*>(out)->emplace_back(name, value);
        },
        &headers);
    return headers;
}

GBytes* owning_gbytes(platform::Bytes bytes) {
    // Moved to the heap so the buffer's address stays fixed; the free function deletes it when the
    // last GBytes reference goes.
    auto* owned = new platform::Bytes(std::move(bytes));
    return g_bytes_new_with_free_func(
        owned->data(), owned->size(),
        [](gpointer buffer) { delete static_cast<platform::Bytes*>(buffer); }, owned);
}

void finish_scheme_request(WebKitURISchemeRequest* request, platform::SchemeResponse response) {
    // The size is read before the body is moved away.
    const auto size = static_cast<gint64>(response.body.size());
    GBytes* bytes = owning_gbytes(std::move(response.body));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    // The stream holds its own reference to the bytes, so this one is dropped.
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> answer(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(answer.get(), response.status,
                                          soup_status_get_phrase(response.status));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
        // A Content-Type header, matched in any case, also sets the response's type, and it is
        // still appended among the headers.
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
    // A null method is read as "GET".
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
