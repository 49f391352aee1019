#include "platform/gtk/raw_call_head.h"

#include "base/http_fields.h"

namespace tavro::platform_gtk {

RawCallHead read_raw_call_head(std::string_view method, const platform::Headers& headers,
                               const CallSource* source) {
    // 1. Only the pages of our own webviews are answered,
    if (source == nullptr) return RawCallRefusal{403, "ipc: the call did not come from a window"};
    // 2. and only from the page's own origin.
    if (auto origin = http_fields::find(headers, "Origin");
        origin && *origin != page_request_origin(source->page_url)) {
        return RawCallRefusal{403, "ipc: a call from another origin than the page's"};
    }
    // 3. The CORS preflight of a request with headers of its own.
    if (method == "OPTIONS") {
        const auto asked = http_fields::find(headers, "Access-Control-Request-Headers");
        return RawCallPreflight{std::string(asked.value_or("*"))};
    }
    // 4.
    return RawCallRefusal{403, std::string(kIpcRequestRefusal)};
}

}  // namespace tavro::platform_gtk
