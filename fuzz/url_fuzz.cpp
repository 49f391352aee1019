// The WHATWG URL parser on one whole input, read as the text of an absolute URL.
//
// Properties: the serialisation is ASCII; parsing it again gives the same URL, component by
// component (a URL the shell writes is read back unchanged); the origin and the components can be
// asked for on any URL.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/url.h"
#include "fuzz_check.h"

namespace {

using tavro::Url;
namespace fuzz = tavro::fuzz;

void expect_same_components(const Url& a, const Url& b) {
    const std::string href(a.href());
    TAVRO_FUZZ_EXPECT(a.scheme() == b.scheme() && a.username() == b.username() &&
                          a.password() == b.password() && a.hostname() == b.hostname() &&
                          a.port() == b.port() && a.pathname() == b.pathname() &&
                          a.query() == b.query() && a.fragment() == b.fragment() &&
                          a.has_host() == b.has_host() &&
                          a.has_opaque_path() == b.has_opaque_path() && a.origin() == b.origin(),
                      "the reparsed URL has other components", href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::as_text(data, size);
    auto url = Url::parse(input);
    if (!url) return 0;
    const std::string href(url->href());
    for (char c : href) {
        TAVRO_FUZZ_EXPECT(
            static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F,
            "the serialisation is printable ASCII", fuzz::printable(href));
    }
    auto again = Url::parse(href);
    TAVRO_FUZZ_EXPECT(again.has_value(), "the serialisation parses again",
                      fuzz::printable(href) + ": " + (again ? std::string() : again.error()));
    TAVRO_FUZZ_EXPECT(again->href() == href, "the serialisation parses to itself",
                      fuzz::printable(href) + " -> " + fuzz::printable(again->href()));
    expect_same_components(*url, *again);
    (void)url->tuple_origin();
    (void)url->port_or_default();
    (void)url->search();
    (void)url->hash();
    return 0;
}
