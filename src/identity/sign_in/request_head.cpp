#include "identity/sign_in/request_head.h"

#include <array>

#include "base/text.h"
#include "identity/sign_in_return.h"

namespace tavro::identity {

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

// The fixed parts of the answers, as their lengths state them.
static_assert(kSignedInResponse.size() == 270);
static_assert(kRefusalResponse.size() == 268);
static_assert(kRedirectResponse.size() == 137);

// The request line's three parts, split at every single space; nullopt for any other count.
std::optional<std::array<std::string_view, 3>> split_request_line(std::string_view line) {
    std::array<std::string_view, 3> parts;
    std::size_t count = 0;
    for (;;) {
        const std::size_t space = line.find(' ');
        if (count == parts.size()) return std::nullopt;
        parts[count++] = line.substr(0, space);
        if (space == std::string_view::npos) break;
        line.remove_prefix(space + 1);
    }
    if (count != parts.size()) return std::nullopt;
    return parts;
}

}  // namespace

std::string_view response_bytes(LoopbackAnswer answer) {
    switch (answer) {
        case LoopbackAnswer::SignedIn:
            return kSignedInResponse;
        case LoopbackAnswer::Redirect:
            return kRedirectResponse;
        case LoopbackAnswer::Refusal:
            break;
    }
    return kRefusalResponse;
}

void RequestHead::append(std::string_view piece) {
    // The blank line may straddle two pieces: look again from just before the new bytes.
    const std::size_t from =
        bytes_.size() < kBlankLine.size() - 1 ? 0 : bytes_.size() - (kBlankLine.size() - 1);
    bytes_.append(piece);
    if (bytes_.find(kBlankLine, from) != std::string::npos) complete_ = true;
}

std::optional<std::string> read_request_line(std::string_view head) {
    const std::string_view line = head.substr(0, head.find('\r'));
    if (!text::is_valid_utf8(line)) return std::nullopt;
    auto parts = split_request_line(line);
    if (!parts) return std::nullopt;
    const auto& [method, target, version] = *parts;
    if (method != "GET" || !target.starts_with('/') || !version.starts_with("HTTP/1.")) {
        return std::nullopt;
    }
    return std::string(target);
}

LoopbackAnswer answer_request(std::string_view head, std::uint16_t port,
                              const LoopbackReturnCallback& forward) {
    auto target = read_request_line(head);
    if (!target) return LoopbackAnswer::Refusal;
    if (*target == kSignedInTarget) return LoopbackAnswer::SignedIn;
    // The target as received, on this listener's own address.
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + *target;
    auto sign_in = parse_sign_in_return(url);
    if (!sign_in || !forward) return LoopbackAnswer::Refusal;
    return forward(sign_in->flow, sign_in->code) ? LoopbackAnswer::Redirect
                                                 : LoopbackAnswer::Refusal;
}

}  // namespace tavro::identity
