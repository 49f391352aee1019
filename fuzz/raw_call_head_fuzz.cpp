// The head of a request to the "ipc" scheme (platform/gtk/raw_call_head.h): what decides, before a
// byte of the body is read, whether the body is asked of WebKit at all. A page's own request with a
// Blob, a File or a form's file kills WebKit's hand-over of the body, so the head of every such
// request (corpus: blob-*, file-*, form-*) must be refused unread.
//
// Input, one field a line: the method, the URL, the calling page's URL (an empty line: no webview
// of ours), then header lines "name: value".
//
// Properties: a call goes on, its body to be read, only when it is a POST to ipc://localhost/ from
// one of our pages and its headers hold the bridge's mark exactly once with the run's key; the
// headers it goes on with are the request's, in order, without the mark; a preflight answers only
// an OPTIONS request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/text.h"
#include "fuzz_check.h"
#include "platform/gtk/raw_call_head.h"

namespace fuzz = tavro::fuzz;
namespace gtk = tavro::platform_gtk;

namespace {

constexpr std::string_view kKey = "fuzz-run-key";

std::string_view next_line(std::string_view& rest) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}

bool is_mark(std::string_view name) {
    return tavro::text::equals_ignoring_ascii_case(name, gtk::kBodyMarkHeader);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = fuzz::as_text(data, size);
    const std::string method(next_line(rest));
    const std::string uri(next_line(rest));
    const std::string page_url(next_line(rest));
    tavro::platform::Headers headers;
    while (!rest.empty()) {
        const std::string_view line = next_line(rest);
        const std::size_t colon = line.find(": ");
        if (colon == std::string_view::npos) continue;
        headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    const gtk::CallSource page{
        .window_label = "main", .webview_label = "main", .page_url = page_url};
    const gtk::RawCallHead head =
        gtk::read_raw_call_head(method, uri, headers, page_url.empty() ? nullptr : &page, kKey);

    std::size_t marks = 0;
    bool keyed = false;
    tavro::platform::Headers unmarked;
    for (const auto& field : headers) {
        if (is_mark(field.first)) {
            ++marks;
            keyed = field.second == kKey;
        } else {
            unmarked.push_back(field);
        }
    }
    if (const auto* call = std::get_if<gtk::RawCall>(&head)) {
        TAVRO_FUZZ_EXPECT(marks == 1 && keyed, "a body is read only under the bridge's mark",
                          fuzz::printable(fuzz::as_text(data, size)));
        TAVRO_FUZZ_EXPECT(
            method == "POST" && uri.starts_with("ipc://localhost/") && !page_url.empty(),
            "a body is read only for a POST to ipc://localhost/ from our page",
            fuzz::printable(fuzz::as_text(data, size)));
        TAVRO_FUZZ_EXPECT(call->headers == unmarked,
                          "the command gets the request's headers without the mark",
                          fuzz::printable(fuzz::as_text(data, size)));
    }
    if (std::holds_alternative<gtk::RawCallPreflight>(head)) {
        TAVRO_FUZZ_EXPECT(method == "OPTIONS", "only an OPTIONS request is a preflight", method);
    }
    return 0;
}
