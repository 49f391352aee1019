// The head of a request to the "ipc" scheme (platform/gtk/raw_call_head.h): what it is answered,
// decided from its method and headers alone. No call comes this way, and a page's own request
// with a Blob, a File or a form's file (corpus: blob-*, file-*, form-*) kills WebKit's hand-over of
// the body, so every such request must be refused, its body never asked for.
//
// Input, one field a line: the method, the URL, the calling page's URL (an empty line: no webview
// of ours), then header lines "name: value".
//
// Properties: every request is refused (status 403) but an OPTIONS request, which is a preflight;
// a request of no webview of ours is always refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.h"
#include "platform/gtk/raw_call_head.h"

namespace fuzz = tavro::fuzz;
namespace gtk = tavro::platform_gtk;

namespace {

std::string_view next_line(std::string_view& rest) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = fuzz::as_text(data, size);
    const std::string method(next_line(rest));
    (void)next_line(rest);  // the URL: no answer depends on it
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
        gtk::read_raw_call_head(method, headers, page_url.empty() ? nullptr : &page);

    if (const auto* refusal = std::get_if<gtk::RawCallRefusal>(&head)) {
        TAVRO_FUZZ_EXPECT(refusal->status == 403, "a refusal is a 403",
                          fuzz::printable(fuzz::as_text(data, size)));
    } else {
        TAVRO_FUZZ_EXPECT(method == "OPTIONS" && !page_url.empty(),
                          "only an OPTIONS request of our page is a preflight",
                          fuzz::printable(fuzz::as_text(data, size)));
    }
    return 0;
}
