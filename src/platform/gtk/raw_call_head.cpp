#include "platform/gtk/raw_call_head.h"

#include <utility>

#include "base/http_fields.h"
#include "base/text.h"
#include "base/url.h"

namespace tavro::platform_gtk {
namespace {

constexpr std::string_view kRawCallPrefix = "ipc://localhost/";

}  // namespace

RawCallHead read_raw_call_head(std::string_view method, std::string_view uri,
                               platform::Headers headers, const CallSource* source,
                               std::string_view body_key) {
    // 1. Only the pages of our own webviews call,
    if (source == nullptr) return RawCallRefusal{403, "ipc: the call did not come from a window"};
    // 2. and only from the page's own origin (a frame of another origin inside the page must not
    // borrow the page's permissions).
    if (auto origin = http_fields::find(headers, "Origin");
        origin && *origin != page_request_origin(source->page_url)) {
        return RawCallRefusal{403, "ipc: a call from another origin than the page's"};
    }
    // 3. The CORS preflight of a call with headers of its own (the bridge's mark among them).
    if (method == "OPTIONS") {
        const auto asked = http_fields::find(headers, "Access-Control-Request-Headers");
        return RawCallPreflight{std::string(asked.value_or("*"))};
    }
    // 4.
    if (method != "POST") return RawCallRefusal{405, "ipc: calls are POST requests"};
    // 5. The command is the path, percent-encoded by the bridge.
    if (!uri.starts_with(kRawCallPrefix)) {
        return RawCallRefusal{404, "ipc: calls go to ipc://localhost/<command>"};
    }
    // 6. A body the bridge did not make from bytes may be one that WebKit dies handing over.
    auto permit = BodyPermit::for_head(headers, body_key);
    if (!permit) {
        return RawCallRefusal{403,
                              "ipc: a body is sent here only by window.__TAVRO__.invoke, as "
                              "bytes; this request's body was not read"};
    }
    return RawCall{
        .command =
            text::percent_decode(before_query_or_fragment(uri.substr(kRawCallPrefix.size()))),
        .headers = without_body_mark(std::move(headers)),
        .permit = *permit,
    };
}

}  // namespace tavro::platform_gtk
