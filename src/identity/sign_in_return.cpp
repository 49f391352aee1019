#include "identity/sign_in_return.h"

#include <algorithm>

#include "base/form_urlencoded.h"
#include "base/url.h"

namespace tavro::identity {

namespace {

bool is_token_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// The two places a return may come back to: the loopback listener on any port the system chose,
// or the custom scheme with no authority at all (a URL without a host has no port either).
bool is_return_address(const Url& url) {
    if (url.scheme() == "http") {
        return url.hostname() == kLoopbackHost && url.port().has_value();
    }
    if (url.scheme() == kSignInReturnScheme) {
        return !url.has_host();
    }
    return false;
}

}  // namespace

bool is_token43(std::string_view token) {
    return token.size() == kSignInTokenLength && std::ranges::all_of(token, is_token_byte);
}

std::optional<SignInReturn> parse_sign_in_return(const Url& url) {
    // 1. It must be at one of the two return addresses.
    if (!is_return_address(url)) return std::nullopt;
    // 2. The path exactly, no credentials and no fragment, not even an empty one.
    if (url.pathname() != kSignInReturnPath || url.has_credentials() ||
        url.fragment().has_value()) {
        return std::nullopt;
    }
    // 3. The query holds "flow" once, "code" once and nothing else.
    std::optional<std::string_view> query = url.query();
    if (!query) return std::nullopt;
    std::optional<std::string> flow;
    std::optional<std::string> code;
    for (auto& [name, value] : parse_form_urlencoded(*query)) {
        std::optional<std::string>* slot = name == "flow"   ? &flow
                                           : name == "code" ? &code
                                                            : nullptr;
        if (slot == nullptr || slot->has_value()) return std::nullopt;
        *slot = std::move(value);
    }
    // 4. Both are tokens of the agreed shape.
    if (!flow || !code || !is_token43(*flow) || !is_token43(*code)) {
        return std::nullopt;
    }
    return SignInReturn{std::move(*flow), std::move(*code)};
}

std::optional<SignInReturn> parse_sign_in_return(std::string_view url_text) {
    auto url = Url::parse(url_text);
    if (!url) return std::nullopt;
    return parse_sign_in_return(*url);
}

}  // namespace tavro::identity
