// The inline-script scan of an HTML page: run over every page of a downloaded bundle to extend its
// content security policy, and over the embedded front end at build time.
//
// Properties: each body found is a piece of the page as decoded (UTF-8, U+FFFD for ill-formed
// bytes), not empty, and there are no more bodies than "<script" tags; each hash source has the
// policy's shape "'sha256-" + 44 base64 characters + "'".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text.h"
#include "config/assets/script_hashes.h"
#include "fuzz_check.h"

namespace fuzz = tavro::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto page = fuzz::as_text(data, size);
    const auto bodies = tavro::config::inline_script_bodies(page);
    const std::string decoded = tavro::text::utf8_lossy(page);
    std::string lowered = decoded;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    std::size_t tags = 0;
    for (std::size_t at = lowered.find("<script"); at != std::string::npos;
         at = lowered.find("<script", at + 1)) {
        ++tags;
    }
    TAVRO_FUZZ_EXPECT(bodies.size() <= tags, "no more bodies than script tags",
                      fuzz::printable(page));
    for (const std::string& body : bodies) {
        TAVRO_FUZZ_EXPECT(!body.empty() && decoded.find(body) != std::string::npos,
                          "a body is a piece of the page", fuzz::printable(page));
    }
    auto sources = tavro::config::inline_script_hash_sources(page);
    TAVRO_FUZZ_EXPECT(sources && sources->size() == bodies.size(), "every body hashes");
    for (const std::string& source : *sources) {
        TAVRO_FUZZ_EXPECT(
            source.size() == 53 && source.starts_with("'sha256-") && source.ends_with("='"),
            "a hash source has the policy's shape", source);
    }
    return 0;
}
