// application/x-www-form-urlencoded bodies.
//
// Properties: parsing never fails and gives names and values of valid UTF-8; serialising the pairs
// and parsing that gives the same pairs; the serialisation is printable ASCII.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/form_urlencoded.h"
#include "base/text.h"
#include "fuzz_check.h"

namespace fuzz = tavro::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::as_text(data, size);
    const tavro::FormPairs pairs = tavro::parse_form_urlencoded(input);
    for (const auto& [name, value] : pairs) {
        TAVRO_FUZZ_EXPECT(tavro::text::is_valid_utf8(name) && tavro::text::is_valid_utf8(value),
                          "names and values are UTF-8", fuzz::printable(input));
    }
    const std::string body = tavro::serialize_form_urlencoded(pairs);
    for (char c : body) {
        TAVRO_FUZZ_EXPECT(
            static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F,
            "the serialisation is printable ASCII", fuzz::printable(body));
    }
    TAVRO_FUZZ_EXPECT(tavro::parse_form_urlencoded(body) == pairs,
                      "serialised pairs parse to the same pairs", fuzz::printable(input));
    return 0;
}
