// Custom URI schemes of the webviews: reading a WebKitURISchemeRequest's head into the platform's
// SchemeRequest and finishing it with a SchemeResponse.
//
// `serve_scheme_request` hands a request of a registered scheme (the front end's "app") to its
// handler with a run-once responder usable from any thread: the response is finished on the main
// thread, and a responder dropped unanswered finishes the request with 500 so the page never
// waits forever. Such a handler answers by method, URL and headers.
//
// No request's body is ever asked of WebKit, by any scheme: WebKitGTK (met on 2.50) dereferences
// null inside webkit_uri_scheme_request_get_http_body when the body holds a Blob (a Blob or a File
// sent alone, in a FormData or by a form's file field, through fetch or XMLHttpRequest, from any
// frame or worker), and no page script can be kept from sending one. Raw bodies of calls travel
// the bridge's message road instead (invoke_bridge.h).
//
// Thread rule: main thread (WebKit delivers scheme requests there), except the responders.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "platform/gtk/gtk_main_loop.h"
#include "runtime/platform_webview.h"

namespace tavro::platform_gtk {

// Every header of the request, names as sent.
[[nodiscard]] platform::Headers request_headers(WebKitURISchemeRequest* request);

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
