// Request descriptors from the page: whatever the "tavro-request" text holds, reading it, checking
// its path against the API origin and filtering its headers must not crash, and what passes must
// keep its promises: a URL on the API origin, and only the two header names, with values free of
// line breaks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.h"
#include "cloud/pq_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const tavro::Url api = *tavro::Url::parse("https://api.tavro.im/");
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto meta = tavro::cloud::read_pq_meta(text);
    if (!meta) return 0;
    if (auto url = tavro::cloud::validate_api_target(api, meta->path)) {
        if (url->origin() != api.origin() || url->has_credentials()) std::abort();
    }
    for (const auto& [name, value] : tavro::cloud::filter_pq_headers(meta->headers)) {
        if (name != "x-pq-sid" && name != "content-type") std::abort();
        if (value.find_first_of("\r\n") != std::string::npos) std::abort();
    }
    return 0;
}
