// Custom URI schemes of the webviews: reading a WebKitURISchemeRequest into the platform's
// SchemeRequest and finishing it with a SchemeResponse.
//
// `serve_scheme_request` hands a request of a registered scheme (the front end's "app") to its
// handler with a run-once responder usable from any thread: the response is finished on the main
// thread, and a responder dropped unanswered finishes the request with 500 so the page never
// waits forever. Such a handler answers by method, URL and headers: its request's body is never
// asked for.
//
// A request's body is asked of WebKit in one place, `read_request_body_async`, and only with a
// `BodyPermit`. WebKitGTK (met on 2.50) dereferences null inside
// webkit_uri_scheme_request_get_http_body when the body holds a Blob: a Blob or a File sent
// alone, in a FormData or by a form's file field, through fetch or XMLHttpRequest, from any frame
// or worker. No page script can be kept from sending one (a worker, or the first document of a
// frame, never runs the bridge script), so the body is asked for only when the bridge script made
// it from bytes itself and says so with the key no page knows (`BodyPermit`). The body is read on a
// thread of GIO's pool, never on the main thread (`read_body_async`).
//
// Thread rule: main thread (WebKit delivers scheme requests there), except the responders.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "platform/gtk/gtk_main_loop.h"
#include "runtime/platform_webview.h"

namespace tavro::platform_gtk {

// Every header of the request, names as sent.
[[nodiscard]] platform::Headers request_headers(WebKitURISchemeRequest* request);

// The header by which the bridge script marks a request whose body it made from bytes; its value is
// the key the shell gave the script (`make_body_key`).
inline constexpr std::string_view kBodyMarkHeader = "Tavro-Body-Key";

// A fresh key for the bodies the bridge script marks: 128 random bits as text, or empty when the
// system gives no randomness (no body is then ever read). Any thread.
[[nodiscard]] std::string make_body_key();

// Leave to ask WebKit for a request's body, given only for a head that carries the bridge's mark
// (see the file comment).
class BodyPermit {
public:
    // A permit when `headers` hold exactly one field named kBodyMarkHeader (any letter case) and
    // its value is `key`; never for an empty key.
    [[nodiscard]] static std::optional<BodyPermit> for_head(const platform::Headers& headers,
                                                            std::string_view key);

private:
    BodyPermit() = default;
};

// `headers` without the bridge's mark, which no command is handed.
[[nodiscard]] platform::Headers without_body_mark(platform::Headers headers);

// A body as read: the whole of it, or nullopt when it ran past the most bytes allowed; an error
// ("reading the request body: {cause}") when it could not be read.
using BodyOutcome = Result<std::optional<platform::Bytes>>;

// Reads `stream` to its end on a thread of GIO's pool (run_on_pool), never on the calling thread,
// and stops as soon as it holds more than `max_bytes` (it reads at most max_bytes + 1 bytes).
// `done` runs once on the main thread, where the stream is also let go, while the loop runs. A
// null stream (no body) is an empty body, answered before this returns. Main thread.
void read_body_async(GtkMainLoop& loop, GInputStream* stream, std::size_t max_bytes,
                     std::move_only_function<void(BodyOutcome)> done);

// Reads the body of `request` as read_body_async does. The one place a body is asked of WebKit;
// `permit` is what allows it. Main thread.
void read_request_body_async(GtkMainLoop& loop, WebKitURISchemeRequest* request,
                             const BodyPermit& permit, std::size_t max_bytes,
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
