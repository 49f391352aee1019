// Custom URI schemes of the webviews: reading a WebKitURISchemeRequest into the platform's
// SchemeRequest and finishing it with a SchemeResponse.
//
// `serve_scheme_request` hands a request of a registered scheme (the front end's "app") to its
// handler with a run-once responder usable from any thread: the response is finished on the main
// thread, and a responder dropped unanswered finishes the request with 500 so the page never
// waits forever. Such a handler answers by method, URL and headers: its request's body is never
// asked for. WebKitGTK (met on 2.50) dereferences null inside
// webkit_uri_scheme_request_get_http_body when the body holds a Blob, which any page may send.
//
// A raw call's body is read on a thread of GIO's pool, never on the main thread
// (`read_body_async`).
//
// Thread rule: main thread (WebKit delivers scheme requests there), except the responders.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/errors.h"
#include "platform/gtk/gtk_main_loop.h"
#include "runtime/platform_webview.h"

namespace tavro::platform_gtk {

// Every header of the request, names as sent.
[[nodiscard]] platform::Headers request_headers(WebKitURISchemeRequest* request);

// A body as read: the whole of it, or nullopt when it ran past the most bytes allowed; an error
// ("reading the request body: {cause}") when it could not be read.
using BodyOutcome = Result<std::optional<platform::Bytes>>;

// Reads `stream` to its end on a thread of GIO's pool, never on the calling thread, and stops as
// soon as it holds more than `max_bytes` (it reads at most max_bytes + 1 bytes). `done` runs once
// on the main context of the calling thread (the main thread), where the stream is also let go.
// A null stream (no body) is an empty body, answered before this returns. Main thread.
void read_body_async(GInputStream* stream, std::size_t max_bytes,
                     std::move_only_function<void(BodyOutcome)> done);

// The text of a body over `max_bytes` that no command refuses in its own words.
[[nodiscard]] std::string body_too_large_text(std::size_t max_bytes);

// A GBytes that takes over the buffer of `bytes` without copying it; the buffer is freed with the
// last reference. Any thread.
[[nodiscard]] GBytes* owning_gbytes(platform::Bytes bytes);

// Finishes `request` with the response: status, headers (Content-Type among them sets the type)
// and body. The body's buffer goes to WebKit as it is, never copied. Main thread.
void finish_scheme_request(WebKitURISchemeRequest* request, platform::SchemeResponse response);

// Hands one request to `handler` (see the file comment).
void serve_scheme_request(GtkMainLoop& loop, platform::SchemeHandler handler,
                          WebKitURISchemeRequest* request, std::string webview_label);

}  // namespace tavro::platform_gtk
