// The browser's return from a native sign-in, recognised in a URL's text.
//
// A sign-in that started in the system browser comes back to the shell in one of two ways: the
// browser calls the loopback listener ("http://127.0.0.1:{port}/auth/identity?flow=..&code=..") or
// the desktop hands the program the custom-scheme URL ("inc.qorv.tavro:/auth/identity?flow=..&
// code=..") as a deep link. `parse_sign_in_return` recognises both shapes, and nothing else, so
// that deep-link routing can hand a return over before it tries to read the URL as a route.
// `on_sign_in_return` offers the code to the sign-in in progress.
//
// Ownership: plain values; nothing is kept between calls.
// Threads: `parse_sign_in_return` is pure and may run on any thread. `on_sign_in_return` may run on
// any thread (the loopback listener calls it from a runtime task, deep-link routing from the main
// thread).
// Errors: neither function fails; a text that is not a sign-in return has no result, and a return
// that the sign-in does not take answers false.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/app.h"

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

// The flow and the code when `url_text` parses as a sign-in return, else nullopt. A return is:
//   - the scheme "http" with the host "127.0.0.1" and an explicit port (a default port that the
//     parser drops counts as none), or the scheme "inc.qorv.tavro" with no host and so no port
//     ("inc.qorv.tavro:///auth/identity" has an empty host, which is a host);
//   - the path exactly "/auth/identity", no user name, no password and no fragment (an empty "#"
//     counts as one);
//   - a query that, read as form-encoded pairs, holds "flow" once and "code" once and no other key;
//   - both values tokens of exactly kSignInTokenLength characters of A-Z, a-z, 0-9, "-" and "_".
[[nodiscard]] std::optional<SignInReturn> parse_sign_in_return(std::string_view url_text);

// True when `token` is a flow id or code of the shape above.
[[nodiscard]] bool is_sign_in_token(std::string_view token);

// Offers `code` to the active sign-in flow `flow`. True when the flow took it: the page is then
// told ("tavro://identity-callback" {"flow"}) and the main window brought forward. False when it
// did not; when no sign-in state is registered (none exists before the sign-in module is built)
// it answers false and does nothing else.
bool on_sign_in_return(App& app, std::string_view flow, std::string_view code);

// Deep-link routing's way in: when `url_text` is a sign-in return, offers it to the sign-in
// (`on_sign_in_return`) and answers true, whether or not the flow took it; false for any other
// text, which routing then reads as a route.
bool take_sign_in_return(App& app, std::string_view url_text);

}  // namespace tavro::identity
