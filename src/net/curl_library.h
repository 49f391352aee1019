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
#pragma once

#include <optional>
#include <string>

namespace tavro::net::detail {

// Loads libcurl if it is not loaded yet; why it could not be, or nothing.
[[nodiscard]] std::optional<std::string> curl_load_error();

}  // namespace tavro::net::detail
