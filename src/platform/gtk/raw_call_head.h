// What a request of the "ipc" scheme is answered, decided from its method and headers alone.
//
// No call comes this way: every call goes through the shell's half of the bridge and its message
// handler (invoke_bridge.h). A page's own request here (fetch, XMLHttpRequest, a beacon, a form)
// is refused, and its body is never asked of WebKit, whatever it holds: WebKit cannot hand over a
// body that holds a Blob, and reading one it copied would only hold the window's thread. A CORS
// preflight is answered so that the page's own request goes on and hears the refusal.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/gtk/invoke_bridge.h"
#include "runtime/platform_webview.h"

namespace tavro::platform_gtk {

// The answer to a request: its status and the error value's text.
struct RawCallRefusal {
    std::uint16_t status = 403;
    std::string message;
};

// A CORS preflight: the headers it asked to send, allowed.
struct RawCallPreflight {
    std::string allowed_headers;
};

using RawCallHead = std::variant<RawCallRefusal, RawCallPreflight>;

// The refusal of a page's own request.
inline constexpr std::string_view kIpcRequestRefusal =
    "ipc: calls reach the shell only through window.__TAVRO__.invoke; this request was not read";

// Reads the head of an "ipc" request. `source` is the webview the request came from, null when it
// is not one of ours. The checks run in this order, the first that fails deciding:
// 1. the request came from one of our webviews (else 403);
// 2. an Origin header, when sent, is the page's origin (else 403);
// 3. OPTIONS is a preflight, answered at once;
// 4. anything else is refused (403, kIpcRequestRefusal).
[[nodiscard]] RawCallHead read_raw_call_head(std::string_view method,
                                             const platform::Headers& headers,
                                             const CallSource* source);

}  // namespace tavro::platform_gtk
