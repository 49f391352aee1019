// The head of a raw-body call: what an "ipc" request's method, URL and headers decide before a
// byte of its body is read.
//
// A call reaches its command only when it came from a page of one of our webviews, from the page's
// own origin, as a POST to ipc://localhost/<command>, and carries the bridge script's body mark
// (scheme_bridge.h): only then may its body be asked of WebKit. A CORS preflight is answered from
// the head alone. The mark is taken out of the headers the command is handed.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/gtk/invoke_bridge.h"
#include "platform/gtk/scheme_bridge.h"
#include "runtime/platform_webview.h"

namespace tavro::platform_gtk {

// The answer to a request that goes no further: its status and the error value's text.
struct RawCallRefusal {
    std::uint16_t status = 403;
    std::string message;
};

// A CORS preflight: the headers it asked to send, allowed.
struct RawCallPreflight {
    std::string allowed_headers;
};

// A call whose body may be read: the command (the URL's path, percent-decoded) and the headers
// without the mark.
struct RawCall {
    std::string command;
    platform::Headers headers;
    BodyPermit permit;
};

using RawCallHead = std::variant<RawCallRefusal, RawCallPreflight, RawCall>;

// Reads the head of an "ipc" request. `source` is the webview the request came from, null when it
// is not one of ours; `body_key` the key the bridge script marks its bodies with. The checks run
// in this order, the first that fails deciding:
// 1. the request came from one of our webviews (else 403);
// 2. an Origin header, when sent, is the page's origin (else 403);
// 3. OPTIONS is a preflight, answered at once;
// 4. the method is POST (else 405);
// 5. the URL is ipc://localhost/<command> (else 404);
// 6. the headers carry the bridge's mark with `body_key` (else 403: the body is not read).
[[nodiscard]] RawCallHead read_raw_call_head(std::string_view method, std::string_view uri,
                                             platform::Headers headers, const CallSource* source,
                                             std::string_view body_key);

}  // namespace tavro::platform_gtk
