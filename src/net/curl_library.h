// libcurl, loaded when the first transfer needs it.
//
// The program does not link libcurl: this module defines libcurl's functions that the HTTP client
// calls, and the first call loads "libcurl.so.4" and forwards to it. A start-up that makes no
// request so never maps libcurl and the TLS, SSH, LDAP and RTMP libraries it brings (a dozen
// libraries, their constructors and a few megabytes of memory), and every symbol lookup of the
// dynamic loader searches that many fewer libraries.
//
// When libcurl cannot be loaded, the functions that make a handle or set libcurl up answer null or
// CURLE_FAILED_INIT, and `curl_load_error` says why; no other function can be reached without a
// handle. Thread-safe: the library is loaded once, and kept until the process ends.
//
// The forwarders bear libcurl's own names but are hidden, the program's alone: exported, they would
// stand in for the libcurl of any library the process loads later (libraries that WebKit or GLib
// load may use libcurl-gnutls), and that library's handles would cross into ours.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavro::net::detail {

// The oldest libcurl whose options carry every rule of the client: the refusal of libcurl's own
// resend (CURLOPT_PREREQFUNCTION, 7.80.0) and the schemes a transfer may use
// (CURLOPT_PROTOCOLS_STR, 7.85.0). An older one makes no transfer at all; the Debian package
// (packaging/linux) reads this line for its dependency on libcurl4.
inline constexpr std::string_view kLeastLibcurlVersion = "7.85.0";

// "7.85.0" as libcurl numbers its versions (0x075500); 0 when the text is not three numbers.
[[nodiscard]] constexpr unsigned libcurl_version_number(std::string_view text) {
    unsigned number = 0;
    for (int part = 0; part < 3; ++part) {
        unsigned value = 0;
        std::size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[digits] - '0');
            ++digits;
        }
        if (digits == 0 || value > 255) return 0;
        text.remove_prefix(digits);
        if (part < 2) {
            if (text.empty() || text.front() != '.') return 0;
            text.remove_prefix(1);
        }
        number = (number << 8) | value;
    }
    return text.empty() ? number : 0;
}
static_assert(libcurl_version_number(kLeastLibcurlVersion) == 0x075500);

// Loads libcurl if it is not loaded yet; why it could not be, or nothing.
[[nodiscard]] std::optional<std::string> curl_load_error();

// Without loading it: the loaded libcurl's handle (dlopen's) and the address it was mapped at, or
// nullptr for both while it is not loaded (or could not be).
[[nodiscard]] void* loaded_libcurl_handle();
[[nodiscard]] const void* loaded_libcurl_base();

}  // namespace tavro::net::detail
