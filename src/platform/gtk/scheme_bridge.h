// Custom URI schemes of the webviews: reading a WebKitURISchemeRequest into the platform's
// SchemeRequest and finishing it with a SchemeResponse.
//
// `serve_scheme_request` hands a request of a registered scheme (the front end's "app") to its
// handler with a run-once responder usable from any thread: the response is finished on the main
// thread, and a responder dropped unanswered finishes the request with 500 so the page never
// waits forever.
//
// Thread rule: main thread (WebKit delivers scheme requests there), except the responders.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <string>

#include "base/errors.h"
#include "platform/gtk/gtk_main_loop.h"
#include "runtime/platform_webview.h"

namespace tavro::gtk {

// Every header of the request, names as sent.
[[nodiscard]] platform::Headers request_headers(WebKitURISchemeRequest* request);

// The whole request body; fails when it is larger than `max_bytes` or cannot be read.
[[nodiscard]] Result<platform::Bytes> read_request_body(WebKitURISchemeRequest* request,
                                                        std::size_t max_bytes);

// A GBytes that takes over the buffer of `bytes` without copying it; the buffer is freed with the
// last reference. Any thread.
[[nodiscard]] GBytes* owning_gbytes(platform::Bytes bytes);

// Finishes `request` with the response: status, headers (Content-Type among them sets the type)
// and body. The body's buffer goes to WebKit as it is, never copied. Main thread.
void finish_scheme_request(WebKitURISchemeRequest* request, platform::SchemeResponse response);

// Hands one request to `handler` (see the file comment).
void serve_scheme_request(GtkMainLoop& loop, const platform::SchemeHandler& handler,
                          WebKitURISchemeRequest* request, std::string webview_label);

}  // namespace tavro::gtk
