// The recognition of the browser's return from a native sign-in, at both return addresses.
#include "identity/sign_in_return.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavro::identity {
namespace {

// 43 characters: eight of mixed letters, digits, '-' and '_', then 35 'f'.
const std::string kFlow = "AZaz09-_" + std::string(35, 'f');  // 43 characters
const std::string kCode(43, 'c');
const std::string kQuery = "flow=" + kFlow + "&code=" + kCode;
const std::string kLoopback = "http://127.0.0.1:49152/auth/identity";
// The custom-scheme address has a single slash after the colon, so it carries no authority part.
const std::string kCustom = "inc.qorv.tavro:/auth/identity";

struct ReturnCase {
    std::string url;
    bool is_return;
};

// gtest uses this to print a failing case as its URL instead of a dump of the struct's bytes.
void PrintTo(const ReturnCase& c, std::ostream* out) {
    *out << c.url;
}

class ParseSignInReturn : public ::testing::TestWithParam<ReturnCase> {};

// Every accepting case must yield exactly kFlow and kCode, including the one whose flow is
// percent-encoded.
TEST_P(ParseSignInReturn, RecognisesOnlyAReturn) {
    std::optional<SignInReturn> parsed = parse_sign_in_return(GetParam().url);
    if (GetParam().is_return) {
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, (SignInReturn{kFlow, kCode}));
    } else {
        EXPECT_EQ(parsed, std::nullopt);
    }
}

// Scheme and host compare without regard to case, and the shorthand 127.1 is accepted as the
// loopback host. Any explicit port other than 80 is accepted, down to 1. localhost, https and the
// IPv6 loopback are all refused.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ParseSignInReturn,
    ::testing::Values(
        ReturnCase{kLoopback + "?" + kQuery, true}, ReturnCase{kCustom + "?" + kQuery, true},
        ReturnCase{"http://127.0.0.1:1/auth/identity?" + kQuery, true},
        ReturnCase{"HTTP://127.1:49152/auth/identity?" + kQuery, true},
        ReturnCase{"INC.QORV.TAVRO:/auth/identity?" + kQuery, true},
        // The loopback return needs its explicit port; 80 is the default and is dropped.
        ReturnCase{"http://127.0.0.1/auth/identity?" + kQuery, false},
        ReturnCase{"http://127.0.0.1:80/auth/identity?" + kQuery, false},
        ReturnCase{"http://localhost:49152/auth/identity?" + kQuery, false},
        ReturnCase{"https://127.0.0.1:49152/auth/identity?" + kQuery, false},
        ReturnCase{"http://[::1]:49152/auth/identity?" + kQuery, false},
        // The custom scheme has no authority at all.
        ReturnCase{"inc.qorv.tavro://host/auth/identity?" + kQuery, false},
        ReturnCase{"inc.qorv.tavro://:5/auth/identity?" + kQuery, false},
        ReturnCase{"inc.qorv.tavro:///auth/identity?" + kQuery, false},
        ReturnCase{"tavro:/auth/identity?" + kQuery, false}));

// The path must be exactly /auth/identity: case matters, and a trailing slash is refused. A URL
// carrying a user name or password is refused. So is any fragment, even an empty one after "#".
INSTANTIATE_TEST_SUITE_P(
    PathCredentialsFragment, ParseSignInReturn,
    ::testing::Values(ReturnCase{kCustom + "/?" + kQuery, false},
                      ReturnCase{"inc.qorv.tavro:/auth/Identity?" + kQuery, false},
                      ReturnCase{"http://127.0.0.1:5/auth/identity/?" + kQuery, false},
                      ReturnCase{"http://u@127.0.0.1:5/auth/identity?" + kQuery, false},
                      ReturnCase{"http://:p@127.0.0.1:5/auth/identity?" + kQuery, false},
                      ReturnCase{kLoopback + "?" + kQuery + "#", false},
                      ReturnCase{kCustom + "?" + kQuery + "#x", false}));

// The two keys may come in either order, and empty pieces from extra '&' are skipped. A missing
// key, a repeated key or any other key refuses the URL. The code must keep its 43-token form: 44
// characters, 42 characters, or 42 followed by '.', '+' or '=' are all refused.
INSTANTIATE_TEST_SUITE_P(
    Query, ParseSignInReturn,
    ::testing::Values(
        ReturnCase{kLoopback + "?code=" + kCode + "&flow=" + kFlow, true},
        ReturnCase{kLoopback + "?&&" + kQuery + "&", true},
        // Values are read decoded: "%41" is "A".
        ReturnCase{kLoopback + "?flow=%41Zaz09-_" + std::string(35, 'f') + "&code=" + kCode, true},
        ReturnCase{kLoopback, false}, ReturnCase{kLoopback + "?", false},
        ReturnCase{kLoopback + "?flow=" + kFlow, false},
        ReturnCase{kLoopback + "?code=" + kCode, false},
        ReturnCase{kLoopback + "?" + kQuery + "&flow=" + kFlow, false},
        ReturnCase{kLoopback + "?" + kQuery + "&state=1", false},
        ReturnCase{kLoopback + "?" + kQuery + "&", true},
        ReturnCase{kLoopback + "?flow=" + kFlow + "&code=" + kCode + "c", false},
        ReturnCase{kLoopback + "?flow=" + kFlow + "&code=" + kCode.substr(1), false},
        ReturnCase{kLoopback + "?flow=" + kFlow + "&code=" + kCode.substr(1) + ".", false},
        ReturnCase{kLoopback + "?flow=" + kFlow + "&code=" + kCode.substr(1) + "+", false},
        ReturnCase{kLoopback + "?flow=" + kFlow + "&code=" + kCode.substr(1) + "=", false},
        ReturnCase{"not a url", false}, ReturnCase{"", false}));

// Length is counted in bytes. Forty-one letters plus two non-ASCII bytes make 43 bytes yet are
// refused, as is a '/' in the last place, so both length and alphabet are checked.
TEST(IsToken43, AcceptsOnlyTokensOfTheExactLength) {
    EXPECT_TRUE(is_token43(kFlow));
    EXPECT_FALSE(is_token43(kFlow.substr(1)));
    EXPECT_FALSE(is_token43(kFlow + "f"));
    EXPECT_FALSE(is_token43(std::string(42, 'a') + "/"));
    EXPECT_FALSE(is_token43(std::string(41, 'a') + "\xC3\xA9"));
}

}  // namespace
}  // namespace tavro::identity
