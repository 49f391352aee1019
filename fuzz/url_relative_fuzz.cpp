// The WHATWG URL parser resolving a reference against a base. The input is the base's text, a NUL
// byte, and the reference's text (which may hold further NUL bytes); without a NUL the reference
// is resolved against "http://h/p/q?x#y".
//
// Properties: as for an absolute URL, the result's serialisation parses to itself; and it is
// absolute, so parsing it against the base gives it again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/url.h"
#include "fuzz_check.h"

namespace fuzz = tavro::fuzz;
using tavro::Url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto split = fuzz::split_at_nul(fuzz::as_text(data, size));
    auto base = split.has_rest ? Url::parse(split.head) : Url::parse("http://h/p/q?x#y");
    if (!base) return 0;
    const std::string_view reference = split.has_rest ? split.rest : split.head;
    auto url = Url::parse(reference, *base);
    if (!url) return 0;
    const std::string href(url->href());
    auto again = Url::parse(href);
    TAVRO_FUZZ_EXPECT(again.has_value(), "the resolved URL parses again",
                      fuzz::printable(href) + ": " + (again ? std::string() : again.error()));
    TAVRO_FUZZ_EXPECT(again->href() == href, "the resolved URL parses to itself",
                      fuzz::printable(href) + " -> " + fuzz::printable(again->href()));
    auto against_base = Url::parse(href, *base);
    TAVRO_FUZZ_EXPECT(against_base && against_base->href() == href,
                      "the serialisation resolves to itself against the base",
                      fuzz::printable(href));
    return 0;
}
