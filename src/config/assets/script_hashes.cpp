/*
 * Finds the inline script bodies of an HTML page and turns each body into a
 * content-security-policy hash source. `inline_script_hash_sources` runs the scan and then hashes
 * every body through the string_view overload, which hands the same bytes to the byte-span
 * overload.
 */
#include "config/assets/script_hashes.h"

#include "base/base64.h"
#include "base/crypto.h"
#include "base/text.h"

namespace tavro::config {

std::vector<std::string> inline_script_bodies(std::string_view page_bytes) {
    // 1. Decode; 2. a copy with A-Z lowered (the same length, so positions agree).
    const std::string decoded = text::utf8_lossy(page_bytes);
    // Only A-Z change, so `lowered` has the length of `decoded` and an offset found in one is
    // valid in the other.
    const std::string lowered = text::ascii_lowercase(decoded);

    std::vector<std::string> bodies;
    std::size_t position = 0;
    // 3. Walk the script elements.
    for (;;) {
        const std::size_t open = lowered.find("<script", position);
        if (open == std::string::npos) break;
        const std::size_t tag_end = lowered.find('>', open);
        if (tag_end == std::string::npos) break;
        const std::size_t close = lowered.find("</script", tag_end + 1);
        if (close == std::string::npos) break;
        const std::string_view tag = std::string_view(lowered).substr(open, tag_end - open);
        const std::size_t body_start = tag_end + 1;
        // The next search starts at "</script", so text between the close tag and the next
        // "<script" is skipped. For "<SCRIPT>x</script>": open 0, tag_end 7, body_start 8, close
        // 9, body "x".
        position = close;
        // 4. Only non-empty bodies of elements without a src attribute.
        if (close > body_start && tag.find("src=") == std::string_view::npos) {
            // The body is cut from `decoded`, so its case and bytes stay as the page has them.
            bodies.push_back(decoded.substr(body_start, close - body_start));
        }
    }
    return bodies;
}

Result<std::string> script_hash_source(std::span<const std::uint8_t> script) {
    const crypto::Sha256Digest digest = TAVRO_TRY(crypto::sha256(script));
    return "'sha256-" + base64::encode(digest) + "'";
}

Result<std::string> script_hash_source(std::string_view script) {
    return script_hash_source(
        std::span(reinterpret_cast<const std::uint8_t*>(script.data()), script.size()));
}

Result<std::vector<std::string>> inline_script_hash_sources(std::string_view page_bytes) {
    std::vector<std::string> sources;
    for (const std::string& body : inline_script_bodies(page_bytes)) {
        // The first hashing failure returns its error, and the sources gathered so far are
        // dropped.
        sources.push_back(TAVRO_TRY(script_hash_source(std::string_view(body))));
    }
    return sources;
}

}  // namespace tavro::config
