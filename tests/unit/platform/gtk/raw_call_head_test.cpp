// The requests of the "ipc" scheme: no call comes that way, so every request is refused from its
// method and headers alone, whatever its body holds, which is never read. Needs no display.
#include "platform/gtk/raw_call_head.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace tavro::platform_gtk {
namespace {

// "preflight {allowed}" or "refused {status} {message}".
std::string describe(const RawCallHead& head) {
    if (const auto* preflight = std::get_if<RawCallPreflight>(&head)) {
        return "preflight " + preflight->allowed_headers;
    }
    const auto& refusal = std::get<RawCallRefusal>(head);
    return "refused " + std::to_string(refusal.status) + " " + refusal.message;
}

const std::string kUnread = "refused 403 " + std::string(kIpcRequestRefusal);

TEST(ReadRawCallHead, EveryRequestIsRefusedUnread) {
    const CallSource page{
        .window_label = "main", .webview_label = "main", .page_url = "app://localhost/index.html"};
    struct Row {
        std::string what;
        std::string method;
        platform::Headers headers;
        const CallSource* source;
        std::string expected;
    };
    // clang-format off
    const Row rows[] = {
        // What a page's own fetch, XMLHttpRequest or form sends, whatever its body holds (bytes, a
        // Blob, a File, a FormData), with whatever headers it learned.
        {"a page's own request with a Blob", "POST",
         {{"Origin", "app://localhost"}, {"Content-Type", "application/octet-stream"}}, &page,
         kUnread},
        {"a form's file", "POST", {{"Content-Type", "multipart/form-data; boundary=x"}}, &page,
         kUnread},
        {"a request with the old bridge's mark", "POST", {{"Tavro-Body-Key", "AAAAAAAAAAAAAAAAAAAAAA"}},
         &page, kUnread},
        {"a GET", "GET", {}, &page, kUnread},
        // Refused before anything else is looked at.
        {"no webview of ours", "POST", {}, nullptr,
         "refused 403 ipc: the call did not come from a window"},
        {"another origin", "POST", {{"Origin", "https://example.com"}}, &page,
         "refused 403 ipc: a call from another origin than the page's"},
        {"an opaque origin", "POST", {{"Origin", "null"}}, &page,
         "refused 403 ipc: a call from another origin than the page's"},
        // A preflight carries no body: answered, so the page's own request hears its refusal.
        {"a preflight", "OPTIONS", {{"Access-Control-Request-Headers", "x-tavro-file-name"}}, &page,
         "preflight x-tavro-file-name"},
        {"a preflight that asks for nothing", "OPTIONS", {}, &page, "preflight *"},
    };
    // clang-format on
    for (const auto& row : rows) {
        EXPECT_EQ(describe(read_raw_call_head(row.method, row.headers, row.source)), row.expected)
            << row.what;
    }
}

}  // namespace
}  // namespace tavro::platform_gtk
