// Downloads of the program's own schemes ("app"), which WebKit cannot make itself (its network
// process does not know the schemes the program answers: the download fails with "The URL can't
// be shown", or never starts when a response is turned into a download).
//
// The backend makes them instead, with the same two notifications as a WebKit download, so the
// webview's download hooks cannot tell them apart: Requested (with no proposed name: the hook names
// the file from the URL) and its decision, then the scheme's own handler answers a GET of the URL,
// the body is written to the chosen destination on a thread of GIO's pool (run_on_pool; created
// new, never over an existing file; a partial file is removed), and Finished reports the outcome.
//
// Thread rule: start_scheme_download on the main thread; the hooks are called on the main thread.
// Ownership: the download holds copies of the hooks and the handler until it ends; a download still
// running when the loop ends is dropped without its Finished notification.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/gtk/gtk_main_loop.h"
#include "runtime/platform_webview.h"

namespace tavro::platform_gtk {

// The scheme of `uri` in lower case ("app" for "APP://localhost/x"); empty when it has none.
[[nodiscard]] std::string uri_scheme(std::string_view uri);

void start_scheme_download(GtkMainLoop& loop, platform::SchemeHandler handler,
                           const platform::WebviewHooks& hooks, std::string uri,
                           std::string webview_label);

}  // namespace tavro::platform_gtk
