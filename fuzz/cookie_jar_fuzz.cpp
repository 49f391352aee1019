// Set-Cookie values from a server that wants to hurt us, and a kept Cookie header put back from a
// file: whatever they hold, storing them and forming Cookie headers must neither crash nor leave a
// header with a line break in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.h"
#include "net/cookie_jar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const tavro::Url origin = *tavro::Url::parse("https://api.tavro.im/pq/batch");
    static const tavro::Url root = *tavro::Url::parse("https://api.tavro.im/");
    static const tavro::Url sibling = *tavro::Url::parse("http://id.tavro.im/a/b");
    tavro::net::CookieJar jar([] { return std::int64_t{1420070400}; });
    // Each line of the input is one Set-Cookie value of one answer.
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        jar.store(origin, rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    // The whole input as a kept Cookie header, put back into a jar of its own.
    tavro::net::CookieJar restored([] { return std::int64_t{1420070400}; });
    tavro::net::store_cookie_pairs(restored, root,
                                   std::string_view(reinterpret_cast<const char*>(data), size));
    for (const tavro::net::CookieJar* filled : {&jar, &restored}) {
        for (const tavro::Url* target : {&origin, &root, &sibling}) {
            const auto header = filled->cookie_header(*target);
            if (header && header->find_first_of("\r\n") != std::string::npos) std::abort();
        }
    }
    (void)tavro::net::parse_cookie_date(
        std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
