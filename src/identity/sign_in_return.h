// The browser's return from a native sign-in, recognised in a URL.
//
// A sign-in that started in the system browser comes back to the shell in one of two ways: the
// browser calls the loopback listener ("http://127.0.0.1:{port}/auth/identity?flow=..&code=..") or
// the desktop hands the program the custom-scheme URL ("inc.qorv.tavro:/auth/identity?flow=..&
// code=..") as a deep link. `parse_sign_in_return` recognises both shapes, and nothing else, so
// that deep-link routing can hand a return over before it tries to read the URL as a route: on the
// URL routing parsed, or on a URL's text (the loopback listener's rebuilt request URL). What
// the sign-in does with a return it recognised lives with the sign-in itself
// (identity/sign_in/browser_return.h).
//
// Ownership: plain values; nothing is kept between calls.
// Threads: pure functions; any thread.
// Errors: nothing fails; a text that is not a sign-in return has no result.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"

namespace tavro::identity {

// The path both return shapes carry.
inline constexpr std::string_view kSignInReturnPath = "/auth/identity";
// The custom scheme of the return (also the application's identifier).
inline constexpr std::string_view kSignInReturnScheme = "inc.qorv.tavro";
// The loopback listener's host.
inline constexpr std::string_view kLoopbackHost = "127.0.0.1";
// The flow id and the code are tokens of exactly this many characters of A-Z, a-z, 0-9, "-", "_"
// (32 random bytes in unpadded URL-safe base64).
inline constexpr std::size_t kSignInTokenLength = 43;

// What the browser brought back: the flow it belongs to and the one-time code.
struct SignInReturn {
    std::string flow;
    std::string code;

    friend bool operator==(const SignInReturn&, const SignInReturn&) = default;
};

// The flow and the code when `url` is a sign-in return, else nullopt. A return is, checked in this
// order:
//   1. a URL with the scheme "http", the host "127.0.0.1" and an explicit port (a default port
//      that the parser drops counts as none), or the scheme "inc.qorv.tavro" with no host and so
//      no port ("inc.qorv.tavro:///auth/identity" has an empty host, which is a host);
//   2. the path exactly "/auth/identity", no user name, no password and no fragment (an empty "#"
//      counts as one);
//   3. a query that, read as form-encoded pairs, holds "flow" once and "code" once and no other
//      key;
//   4. both values tokens of exactly kSignInTokenLength characters of A-Z, a-z, 0-9, "-" and "_".
[[nodiscard]] std::optional<SignInReturn> parse_sign_in_return(const Url& url);
// The same for a URL's text: nullopt too when it is not a URL.
[[nodiscard]] std::optional<SignInReturn> parse_sign_in_return(std::string_view url_text);

// True when `token` is a flow id or code of the shape above: exactly kSignInTokenLength bytes, each
// one of A-Z, a-z, 0-9, "-" and "_" (no padding).
[[nodiscard]] bool is_token43(std::string_view token);

}  // namespace tavro::identity
