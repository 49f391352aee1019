// Strict base64 in both alphabets.
//
// Properties, for the standard padded form and the URL-safe unpadded form alike:
//   - a text that decodes is the one canonical text of its bytes: encoding them gives it back;
//   - any bytes encode to a text of the announced length that decodes to them again;
//   - a refusal names its form ("invalid base64..." / "invalid base64url...").
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/base64.h"
#include "fuzz_check.h"

namespace fuzz = tavro::fuzz;
namespace base64 = tavro::base64;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    const std::span<const std::uint8_t> bytes(data, size);

    if (auto decoded = base64::decode(text)) {
        TAVRO_FUZZ_EXPECT(base64::encode(*decoded) == text, "a decoded text is canonical",
                          fuzz::printable(text));
    } else {
        TAVRO_FUZZ_EXPECT(decoded.error().starts_with("invalid base64"), "a refusal names its form",
                          decoded.error());
    }
    if (auto decoded = base64::decode_url(text)) {
        TAVRO_FUZZ_EXPECT(base64::encode_url(*decoded) == text,
                          "a decoded URL-safe text is canonical", fuzz::printable(text));
    } else {
        TAVRO_FUZZ_EXPECT(decoded.error().starts_with("invalid base64url"),
                          "a URL-safe refusal names its form", decoded.error());
    }

    const std::string standard = base64::encode(bytes);
    TAVRO_FUZZ_EXPECT(standard.size() == base64::encoded_size(size),
                      "the padded length is announced");
    auto back = base64::decode(standard);
    TAVRO_FUZZ_EXPECT(back && std::vector<std::uint8_t>(bytes.begin(), bytes.end()) == *back,
                      "encoded bytes decode again", standard);

    const std::string url_safe = base64::encode_url(bytes);
    TAVRO_FUZZ_EXPECT(url_safe.size() == base64::encoded_size_url(size),
                      "the unpadded length is announced");
    auto back_url = base64::decode_url(url_safe);
    TAVRO_FUZZ_EXPECT(
        back_url && std::vector<std::uint8_t>(bytes.begin(), bytes.end()) == *back_url,
        "URL-safe encoded bytes decode again", url_safe);
    return 0;
}
