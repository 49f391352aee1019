// The three sign-in commands as the page calls them through the command road: the prepare body and
// its secrets, the checks of the identity service's answer and the hand-off link, the finish body
// and its signature (verified with OpenSSL against the prepared public key), the flow's life
// across the steps, and the whole sign-in end to end with a raw TCP client playing the browser.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/diagnostics.h"
#include "base/url.h"
#include "config/service_hosts.h"
#include "identity/sign_in/browser_return.h"
#include "identity/sign_in/request_head.h"
#include "identity/sign_in/sign_in_prepare.h"
#include "identity/sign_in/sign_in_start.h"
#include "identity/sign_in_return.h"
#include "platform/headless/headless_platform.h"
#include "shell/deep_link.h"
#include "sign_in_fixture.h"

namespace tavro::identity {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using tavro::testing::RawTcpClient;

std::vector<std::uint8_t> decode_url(const std::string& text) {
    // A failed decode fails the test but yields an empty vector, so later checks still run and
    // report.
    auto bytes = base64::decode_url(text);
    EXPECT_TRUE(bytes.has_value()) << text;
    return bytes.value_or(std::vector<std::uint8_t>());
}

// Verifies with OpenSSL itself, not through the program's own wrapper: pure Ed25519 of the label,
// the flow, one 0x00 and SHA-256 of the code.
bool openssl_verifies(const std::vector<std::uint8_t>& public_key, const std::string& flow,
                      const std::string& code, const std::vector<std::uint8_t>& signature) {
    // The signed message is the finish label's bytes, the flow's 43 bytes, one 0x00 and the
    // 32-byte SHA-256 of the code.
    std::vector<std::uint8_t> message(config::kSignInFinishLabel.begin(),
                                      config::kSignInFinishLabel.end());
    message.insert(message.end(), flow.begin(), flow.end());
    message.push_back(0);
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const std::uint8_t*>(code.data()), code.size(), digest);
    message.insert(message.end(), digest, digest + sizeof digest);
    // 115 = 39 label bytes + 43 + 1 + 32, which holds only for a 43-byte flow and a 39-byte label.
    EXPECT_EQ(message.size(), 115u);
    // The key is read as a raw 32-byte Ed25519 public key. A key of another length gives null, and
    // verification then reports false.
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                                public_key.size());
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Ed25519 is verified one-shot: DigestVerifyInit takes no digest, and DigestVerify gets the
    // whole message at once. Any failure or a result other than 1 counts as not verified.
    const bool verified = key != nullptr && context != nullptr &&
                          EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                          EVP_DigestVerify(context, signature.data(), signature.size(),
                                           message.data(), message.size()) == 1;
    // Both objects are freed on every path. The OpenSSL free functions accept null, so a failed
    // allocation needs no separate branch.
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return verified;
}

// The member names of a JSON object's text, in the order the text has them.
std::vector<std::string> member_order(const std::string& object_text) {
    std::vector<std::string> names;
    // Key events at depth 1 are the top-level members, met in text order. Returning true keeps
    // every value, so the parse still yields the full object.
    nlohmann::json::parser_callback_t keep = [&](int depth, nlohmann::json::parse_event_t event,
                                                 nlohmann::json& value) {
        if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
            names.push_back(value.get<std::string>());
        }
        return true;
    };
    const nlohmann::json parsed = nlohmann::json::parse(object_text, keep);
    EXPECT_TRUE(parsed.is_object());
    return names;
}

// The text of the reply's "body" member, as the page received it.
std::string body_text(const std::string& reply) {
    // The reply reads "ok:{\"body\":" followed by the body's text and one closing brace. The brace
    // is dropped by cutting one byte from the end.
    const std::string prefix = "ok:{\"body\":";
    EXPECT_TRUE(reply.starts_with(prefix)) << reply;
    return reply.substr(prefix.size(), reply.size() - prefix.size() - 1);
}

class SignInCommands : public SignInFixture {
protected:
    // Every test of this suite starts with the sign-in state managed on the app.
    void SetUp() override {
        SignInFixture::SetUp();
        manage_state();
    }
};

// --- Prepare ---

TEST_F(SignInCommands, PrepareAnswersFiveMembersInByteOrderAndKeepsTheSecrets) {
    // The members come back sorted by their bytes. The key and challenge are 43 unpadded base64url
    // characters each, the length that 32 bytes encode to.
    const std::string reply = call("identity_sign_in_prepare");
    const std::string text = body_text(reply);
    EXPECT_EQ(member_order(text),
              (std::vector<std::string>{"client_public_key_b64", "code_challenge", "create",
                                        "platform", "redirect_uri"}));
    const auto body = nlohmann::json::parse(text);
    EXPECT_EQ(body["create"], false);
    EXPECT_EQ(body["platform"], "linux");
    for (const char* member : {"client_public_key_b64", "code_challenge"}) {
        const std::string value = body[member];
        EXPECT_EQ(value.size(), 43u) << member;
        EXPECT_EQ(value.find('='), std::string::npos) << member;
    }
    // The challenge is S256 of the stored verifier, the public key the stored key's.
    auto slot = state_->prepared.lock();
    ASSERT_TRUE(slot.has_value() && (*slot)->has_value());
    const PreparedSignIn& prepared = (*slot)->value();
    EXPECT_EQ(prepared.code_verifier.size(), 43u);
    EXPECT_TRUE(is_token43(secret_text(prepared.code_verifier)));
    EXPECT_EQ(body["code_challenge"],
              code_challenge_s256(secret_text(prepared.code_verifier)).value_or(""));
    const std::vector<std::uint8_t> public_key = decode_url(body["client_public_key_b64"]);
    EXPECT_TRUE(std::ranges::equal(public_key, prepared.signing_key->public_key()));
    // The loopback return: the listener of this prepare answers on the port the body names.
    ASSERT_NE(prepared.stop, nullptr);
    // The listener already answers /signed-in after prepare alone, before any start.
    auto signed_in = RawTcpClient::exchange(port_of(body), "GET /signed-in HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(signed_in.has_value());
    EXPECT_EQ(signed_in->bytes, kSignedInResponse);
}

TEST(CodeChallenge, IsTheS256OfRfc7636) {
    // RFC 7636, appendix B: the 32 octets, the verifier they encode to, and its challenge.
    const std::vector<std::uint8_t> octets = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                              125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                              191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
    // S256 is the unpadded base64url of SHA-256 over the verifier's characters. These octets
    // encode to a 43-character verifier.
    const std::string verifier = base64::encode_url(octets);
    EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(code_challenge_s256(verifier).value_or(""),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

struct CreateCase {
    std::string args;
    // Where the call is refused, nothing must be stored, so a following start finds no prepared
    // sign-in.
    std::optional<bool> create;  // nullopt: the road refuses the call
};

TEST_F(SignInCommands, PrepareReadsCreateAsAnOptionalFlag) {
    // An absent or null `create` reads as false. Only JSON booleans are taken, so the string
    // "true" and the number 1 fail argument parsing.
    const CreateCase cases[] = {
        {"{}", false},
        {R"({"create":null})", false},
        {R"({"create":false})", false},
        {R"({"create":true})", true},
        {R"({"create":"true"})", std::nullopt},
        {R"({"create":1})", std::nullopt},
    };
    for (const CreateCase& c : cases) {
        const std::string reply = call("identity_sign_in_prepare", c.args);
        if (c.create) {
            EXPECT_EQ(nlohmann::json::parse(body_text(reply))["create"], *c.create) << c.args;
            // Each accepted prepare is used up by this start, so the next case begins with nothing
            // prepared.
            EXPECT_TRUE(start_with(identity_answer()).starts_with("ok:"));
        } else {
            EXPECT_TRUE(reply.starts_with(
                "error:\"invalid args `create` for command `identity_sign_in_prepare`: "))
                << reply;
            // Nothing was prepared by the refused call.
            EXPECT_EQ(start_with(identity_answer()),
                      "error:\"No sign-in was prepared. Start again.\"");
        }
    }
}

TEST_F(SignInCommands, OnlyTheExactValueOneChoosesTheCustomScheme) {
    // Unset, empty, "0", "true", "01" and "1" padded with a space all keep the loopback return,
    // each opening a listener.
    const std::optional<std::string> loopback_values[] = {std::nullopt, "",   "0", "true",
                                                          "01",         " 1", "1 "};
    for (const auto& value : loopback_values) {
        ScopedEnv scheme("TAVRO_SIGNIN_SCHEME", value);
        const auto body = prepare();
        (void)port_of(body);
        EXPECT_NE(prepared_stop(), nullptr) << value.value_or("(unset)");
    }
    ScopedEnv scheme("TAVRO_SIGNIN_SCHEME", "1");
    const auto body = prepare();
    // Only the exact value "1" switches the redirect to the custom scheme.
    EXPECT_EQ(body["redirect_uri"], "inc.qorv.tavro:/auth/identity");
    EXPECT_EQ(prepared_stop(), nullptr) << "no listener is opened";
}

// A second prepare draws a new verifier, key and port. The first listener closes and refuses
// connections, and the single prepared slot feeds exactly one start.
TEST_F(SignInCommands, ASecondPrepareReplacesTheFirstAndClosesItsListener) {
    const auto first = prepare();
    const SharedLoopbackStop first_stop = prepared_stop();
    const auto second = prepare();
    EXPECT_NE(first["code_challenge"], second["code_challenge"]);
    EXPECT_NE(first["client_public_key_b64"], second["client_public_key_b64"]);
    EXPECT_NE(port_of(first), port_of(second));
    ASSERT_TRUE(listener_closes(first_stop));
    EXPECT_FALSE(RawTcpClient::connect(port_of(first)).has_value());
    // One start takes the second; there is nothing left for another.
    EXPECT_TRUE(start_with(identity_answer()).starts_with("ok:"));
    EXPECT_EQ(start_with(identity_answer()), "error:\"No sign-in was prepared. Start again.\"");
}

// Poisoning the prepared lock leaves prepare nowhere to store its result.
TEST_F(SignInCommands, APoisonedPreparedLockStillAnswersTheBodyAndStoresNothing) {
    {
        auto slot = state_->prepared.lock();
        ASSERT_TRUE(slot.has_value());
        slot->poison();
    }
    const auto body = prepare();
    EXPECT_EQ(body["redirect_uri"].get<std::string>().substr(0, 17), "http://127.0.0.1:");
    // The listener would serve nothing: it is closed at once.
    EXPECT_TRUE(eventually([&] { return !RawTcpClient::connect(port_of(body)).has_value(); }));
    EXPECT_EQ(start_with(identity_answer()), "error:\"No sign-in was prepared. Start again.\"");
}

// --- Start ---

TEST_F(SignInCommands, StartInstallsTheFlowAndOpensTheLinkAsParsed) {
    (void)prepare();
    const SharedLoopbackStop stop = prepared_stop();
    auto answer = identity_answer();
    // The host as the service might spell it: the browser gets the parser's form.
    answer["handoff_url"] =
        "https://TAVRO.IM:443/auth/identity/app#flow=" + kFlow + "&ticket=" + kTicket;
    // An unknown member in the answer is ignored.
    answer["extra"] = {1, 2};
    EXPECT_EQ(start_with(answer),
              "ok:{\"flow_id\":\"" + kFlow + "\",\"verification_code\":\"" + kVerification + "\"}");
    EXPECT_EQ(platform_->recording_opener().opened_urls(),
              std::vector<std::string>{handoff_link(kFlow)});
    // Start moves the listener from the prepared slot to the flow, and it keeps running.
    EXPECT_EQ(prepared_stop(), nullptr);
    EXPECT_EQ(flow_stop(), stop) << "the prepared listener now serves the flow";
    EXPECT_FALSE(stop->listener_ended());
}

struct AnswerCase {
    // Names the case in failure output.
    std::string what;
    nlohmann::json answer;
    // The exact error text the start must answer with.
    std::string_view message;
};

void PrintTo(const AnswerCase& c, std::ostream* out) {
    *out << c.what;
}

// with, without and linked each change one member of a valid answer, so each case fails for a
// single reason.
nlohmann::json with(const std::string& member, nlohmann::json value) {
    nlohmann::json answer = identity_answer();
    answer[member] = std::move(value);
    return answer;
}
nlohmann::json without(const std::string& member) {
    nlohmann::json answer = identity_answer();
    answer.erase(member);
    return answer;
}
nlohmann::json linked(const std::string& link) {
    return with("handoff_url", link);
}

const std::string kWeb(config::kWebOrigin);
const std::string kFragment = "#flow=" + kFlow + "&ticket=" + kTicket;
const std::string kAppPath = kWeb + "/auth/identity/app";

std::vector<AnswerCase> refused_answers() {
    // A flow must be a 43-character string of base64url characters without '+', '/' or '='.
    // Dropping one character gives 42; kFlow + "f" gives 44; two non-ASCII bytes after 41
    // characters give 43 bytes. Codes of five or seven characters, with a letter, in full-width
    // digits, or as a number are refused. A link that parses but differs in scheme, host, port,
    // user info, path, query or fragment pairs answers kNotOurLinkText.
    return {
        {"null answer", nullptr, kUnexpectedFlowText},
        {"string answer", "flow", kUnexpectedFlowText},
        {"array answer", nlohmann::json::array({kFlow}), kUnexpectedFlowText},
        {"no flow", without("flow_id"), kUnexpectedFlowText},
        {"flow 42", with("flow_id", kFlow.substr(1)), kUnexpectedFlowText},
        {"flow 44", with("flow_id", kFlow + "f"), kUnexpectedFlowText},
        {"flow +", with("flow_id", kFlow.substr(1) + "+"), kUnexpectedFlowText},
        {"flow /", with("flow_id", kFlow.substr(1) + "/"), kUnexpectedFlowText},
        {"flow =", with("flow_id", kFlow.substr(1) + "="), kUnexpectedFlowText},
        {"flow non-ASCII", with("flow_id", kFlow.substr(2) + "\xC3\xA9"), kUnexpectedFlowText},
        {"flow number", with("flow_id", 7), kUnexpectedFlowText},
        {"code number", with("verification_code", 42917), kUnexpectedCodeText},
        {"code five", with("verification_code", "04291"), kUnexpectedCodeText},
        {"code five and a letter", with("verification_code", "04291a"), kUnexpectedCodeText},
        {"code full-width", with("verification_code", "\xEF\xBC\x90\xEF\xBC\x94\xEF\xBC\x92"),
         kUnexpectedCodeText},
        {"code seven", with("verification_code", "0429170"), kUnexpectedCodeText},
        {"no code", without("verification_code"), kUnexpectedCodeText},
        {"no link", without("handoff_url"), kInvalidLinkText},
        {"link number", with("handoff_url", 5), kInvalidLinkText},
        {"link not a URL", linked("not a url"), kInvalidLinkText},
        {"link relative", linked("/auth/identity/app" + kFragment), kInvalidLinkText},
        {"empty query", linked(kAppPath + "?" + kFragment), kNotOurLinkText},
        {"query", linked(kAppPath + "?a=b" + kFragment), kNotOurLinkText},
        {"user name",
         linked("https://u@" + std::string(config::kWebHost) + "/auth/identity/app" + kFragment),
         kNotOurLinkText},
        {"password",
         linked("https://:p@" + std::string(config::kWebHost) + "/auth/identity/app" + kFragment),
         kNotOurLinkText},
        {"port 8443", linked(kWeb + ":8443/auth/identity/app" + kFragment), kNotOurLinkText},
        {"http",
         linked("http://" + std::string(config::kWebHost) + "/auth/identity/app" + kFragment),
         kNotOurLinkText},
        {"localhost", linked("https://localhost/auth/identity/app" + kFragment), kNotOurLinkText},
        {"identity host",
         linked(std::string(config::kIdentityOrigin) + "/auth/identity/app" + kFragment),
         kNotOurLinkText},
        {"other path", linked(kWeb + "/auth/identity/app/" + kFragment), kNotOurLinkText},
        {"no fragment", linked(kAppPath), kNotOurLinkText},
        {"empty fragment", linked(kAppPath + "#"), kNotOurLinkText},
        {"ticket first", linked(kAppPath + "#ticket=" + kTicket + "&flow=" + kFlow),
         kNotOurLinkText},
        {"flow alone", linked(kAppPath + "#flow=" + kFlow), kNotOurLinkText},
        {"third pair", linked(kAppPath + kFragment + "&x=1"), kNotOurLinkText},
        {"another flow", linked(kAppPath + "#flow=" + std::string(43, 'o') + "&ticket=" + kTicket),
         kNotOurLinkText},
        {"short ticket", linked(kAppPath + "#flow=" + kFlow + "&ticket=" + kTicket.substr(1)),
         kNotOurLinkText},
    };
}

// This suite derives from SignInFixture itself, not SignInCommands, so each test calls
// manage_state on its own.
class RefusedAnswer : public SignInFixture, public ::testing::WithParamInterface<AnswerCase> {};

// Every refused answer closes the prepared listener, installs no flow and opens no browser. It
// also consumes the prepared sign-in.
TEST_P(RefusedAnswer, EndsThePreparedSignInAndItsListener) {
    manage_state();
    (void)prepare();
    const SharedLoopbackStop stop = prepared_stop();
    EXPECT_EQ(start_with(GetParam().answer), "error:\"" + std::string(GetParam().message) + "\"");
    EXPECT_TRUE(listener_closes(stop));
    EXPECT_FALSE(flow_present());
    EXPECT_TRUE(platform_->recording_opener().opened_urls().empty());
    // A failed start always needs a new prepare.
    EXPECT_EQ(start_with(identity_answer()), "error:\"No sign-in was prepared. Start again.\"");
}

INSTANTIATE_TEST_SUITE_P(Answers, RefusedAnswer, ::testing::ValuesIn(refused_answers()));

TEST_F(SignInCommands, FragmentsAreReadDecoded) {
    // A percent-encoded first character (%41 decodes to kFlow's leading 'A'), empty pairs from
    // repeated '&', and a "./" path segment are all read after decoding and accepted.
    const std::string accepted[] = {
        kAppPath + "#flow=%41" + kFlow.substr(1) + "&ticket=" + kTicket,
        kAppPath + "#&&flow=" + kFlow + "&&ticket=" + kTicket + "&",
        kWeb + "/auth/identity/./app" + kFragment,
    };
    for (const std::string& link : accepted) {
        (void)prepare();
        EXPECT_TRUE(start_with(linked(link)).starts_with("ok:")) << link;
    }
}

TEST_F(SignInCommands, StartWithoutAPreparedSignInChangesNothing) {
    EXPECT_EQ(start_with(identity_answer()), "error:\"No sign-in was prepared. Start again.\"");
    // An arguments object without `answer` fails argument parsing with this exact text before any
    // sign-in state is read.
    EXPECT_EQ(call("identity_sign_in_start", "{}"),
              "error:\"invalid args `answer` for command `identity_sign_in_start`: command "
              "identity_sign_in_start missing required key answer\"");
}

TEST_F(SignInCommands, ABrowserThatCannotBeOpenedEndsTheFlow) {
    (void)prepare();
    const SharedLoopbackStop stop = prepared_stop();
    // The opener's failure text is passed into the error the page receives.
    platform_->recording_opener().fail_calls("no handler for https");
    EXPECT_EQ(start_with(identity_answer()),
              "error:\"Could not open the browser: no handler for https\"");
    EXPECT_FALSE(flow_present());
    EXPECT_TRUE(listener_closes(stop));
    // Having no flow installed, finish refuses.
    EXPECT_EQ(finish(), "error:\"" + std::string(kNoSignInWaitingText) + "\"");
}

TEST_F(SignInCommands, AFlowThatCannotBeInstalledIsNotSentToTheBrowser) {
    (void)prepare();
    const SharedLoopbackStop stop = prepared_stop();
    {
        auto slot = state_->active_flow.lock();
        ASSERT_TRUE(slot.has_value());
        slot->poison();
    }
    EXPECT_EQ(start_with(identity_answer()), "error:\"sign-in state unavailable\"");
    EXPECT_TRUE(platform_->recording_opener().opened_urls().empty());
    EXPECT_TRUE(listener_closes(stop));
}

// Installing a second flow closes the first flow's listener. Returns and finishes for kFlow are
// refused, while a return for `other` is accepted.
TEST_F(SignInCommands, ANewStartReplacesTheActiveFlow) {
    const auto first = prepare();
    ASSERT_TRUE(start_with(identity_answer()).starts_with("ok:"));
    const SharedLoopbackStop first_stop = flow_stop();
    const std::string other(43, 'o');
    (void)prepare();
    ASSERT_TRUE(start_with(identity_answer(other)).starts_with("ok:"));
    EXPECT_TRUE(listener_closes(first_stop));
    EXPECT_FALSE(RawTcpClient::connect(port_of(first)).has_value());
    EXPECT_FALSE(on_sign_in_return(*app_, kFlow, kCode));
    EXPECT_EQ(finish(kFlow), "error:\"" + std::string(kNoSignInWaitingText) + "\"");
    EXPECT_TRUE(on_sign_in_return(*app_, other, kCode));
}

// A prepare after a return leaves the waiting flow alone, and its finish still succeeds.
TEST_F(SignInCommands, APrepareLeavesAFlowWaitingForItsFinish) {
    (void)prepare();
    ASSERT_TRUE(start_with(identity_answer()).starts_with("ok:"));
    ASSERT_TRUE(on_sign_in_return(*app_, kFlow, kCode));
    (void)prepare();
    EXPECT_TRUE(finish().starts_with("ok:"));
}

// --- Finish ---

TEST_F(SignInCommands, FinishIsRefusedUntilAReturnAndOnlyOnce) {
    (void)prepare();
    ASSERT_TRUE(start_with(identity_answer()).starts_with("ok:"));
    const std::string refusal = "error:\"" + std::string(kNoSignInWaitingText) + "\"";
    EXPECT_EQ(finish(), refusal) << "no return yet";
    ASSERT_TRUE(on_sign_in_return(*app_, kFlow, kCode));
    EXPECT_EQ(finish(kFlow.substr(1) + "g"), refusal) << "a misspelt flow";
    const SharedLoopbackStop stop = flow_stop();
    EXPECT_TRUE(finish().starts_with("ok:"));
    EXPECT_EQ(finish(), refusal) << "a second finish";
    EXPECT_FALSE(flow_present());
    EXPECT_TRUE(listener_closes(stop));
    EXPECT_TRUE(call("identity_sign_in_finish", R"({"flow":1})")
                    .starts_with("error:\"invalid args `flow` for command "
                                 "`identity_sign_in_finish`: "));
}

TEST_F(SignInCommands, AFlowOlderThanSixHundredSecondsIsOver) {
    (void)prepare();
    ASSERT_TRUE(start_with(identity_answer()).starts_with("ok:"));
    const SharedLoopbackStop stop = flow_stop();
    // The clock is moved just past 600 seconds, one nanosecond beyond the lifetime.
    clock_.advance(600s + 1ns);
    WarningCapture warnings;
    // The return is refused, the flow goes and its listener is told to stop.
    EXPECT_FALSE(on_sign_in_return(*app_, kFlow, kCode));
    EXPECT_FALSE(flow_present());
    EXPECT_TRUE(listener_closes(stop));
    EXPECT_EQ(warnings.warnings().size(), 1u);
    EXPECT_EQ(finish(), "error:\"" + std::string(kNoSignInWaitingText) + "\"");
}

// Unlike a late return, a late finish only refuses: the flow stays installed.
TEST_F(SignInCommands, AReturnedFlowPastItsLifetimeIsNotFinished) {
    (void)prepare();
    ASSERT_TRUE(start_with(identity_answer()).starts_with("ok:"));
    ASSERT_TRUE(on_sign_in_return(*app_, kFlow, kCode));
    clock_.advance(600s + 1ns);
    EXPECT_EQ(finish(), "error:\"" + std::string(kNoSignInWaitingText) + "\"");
    EXPECT_TRUE(flow_present()) << "a refused finish changes nothing";
}

// --- The whole sign-in ---

// prepare → the identity service's answer → start (the browser is sent to the hand-off page) → the
// browser comes back to the listener → the page is told and the window comes forward → finish,
// whose signature verifies under the prepared public key.
TEST_F(SignInCommands, ASignInEndToEndOverTheLoopbackListener) {
    const auto prepared = prepare(R"({"create":true})");
    const std::uint16_t port = port_of(prepared);
    ASSERT_EQ(start_with(identity_answer()),
              "ok:{\"flow_id\":\"" + kFlow + "\",\"verification_code\":\"" + kVerification + "\"}");
    EXPECT_EQ(platform_->recording_opener().opened_urls(),
              std::vector<std::string>{handoff_link(kFlow)});
    const SharedLoopbackStop stop = flow_stop();
    // Pending work is drained and the log cleared, so the window actions checked below are only
    // those the return causes.
    platform_->loop().run_until_idle();
    platform_->log().clear();

    // The browser's return, then the page it is redirected to, on the same listener.
    auto redirect = RawTcpClient::exchange(port, return_request());
    ASSERT_TRUE(redirect.has_value());
    EXPECT_EQ(redirect->bytes,
              "HTTP/1.1 302 Found\r\nLocation: /signed-in\r\n"
              "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
              "Content-Length: 0\r\nConnection: close\r\n\r\n");
    auto page_bytes = RawTcpClient::exchange(port, "GET /signed-in HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(page_bytes.has_value());
    EXPECT_EQ(page_bytes->bytes, kSignedInResponse);
    // The same return again is refused: the code was taken.
    auto again = RawTcpClient::exchange(port, return_request());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->bytes, kRefusalResponse);

    // Window actions and the callback event are delivered through the loop, so it runs until three
    // main-window actions are logged, for at most 60 seconds.
    platform_->loop().run_until(
        [&] { return platform_->log().actions_for("window:main").size() >= 3; }, 60s);
    EXPECT_EQ(events("tavro://identity-callback"),
              std::vector<std::string>{"{\"flow\":\"" + kFlow + "\"}"});
    EXPECT_EQ(platform_->log().actions_for("window:main"),
              (std::vector<std::string>{"unminimize", "show", "set_focus"}));

    const std::string reply = finish();
    const std::string text = body_text(reply);
    // The finish members come back sorted by their bytes. The verifier's S256 must equal the
    // challenge sent at prepare.
    EXPECT_EQ(member_order(text), (std::vector<std::string>{"client_signature_b64", "code_verifier",
                                                            "flow_id", "handoff_code"}));
    const auto body = nlohmann::json::parse(text);
    EXPECT_EQ(body["flow_id"], kFlow);
    EXPECT_EQ(body["handoff_code"], kCode);
    EXPECT_EQ(code_challenge_s256(body["code_verifier"].get<std::string>()).value_or(""),
              prepared["code_challenge"].get<std::string>());
    const std::string signature = body["client_signature_b64"];
    // A 64-byte Ed25519 signature is 86 unpadded base64url characters.
    EXPECT_EQ(signature.size(), 86u);
    EXPECT_EQ(signature.find('='), std::string::npos);
    // The signature is checked by OpenSSL against the public key from the prepare body, not the
    // stored key.
    EXPECT_TRUE(openssl_verifies(decode_url(prepared["client_public_key_b64"]), kFlow, kCode,
                                 decode_url(signature)));

    // The sign-in is over: the flow is gone and the listener closed.
    EXPECT_FALSE(flow_present());
    ASSERT_TRUE(listener_closes(stop));
    EXPECT_FALSE(RawTcpClient::connect(port).has_value());
}

// Eight clients race the same return. Exactly one gets the redirect, the other seven get refusals,
// one callback event is emitted, and one warning is logged per refusal.
TEST_F(SignInCommands, ConcurrentReturnsForTheFlowAcceptExactlyOne) {
    const std::uint16_t port = port_of(prepare());
    ASSERT_TRUE(start_with(identity_answer()).starts_with("ok:"));
    WarningCapture warnings;
    constexpr int kBrowsers = 8;
    std::vector<std::string> answers(kBrowsers);
    std::vector<std::thread> browsers;
    for (int i = 0; i < kBrowsers; ++i) {
        // Each thread writes only its own slot of answers, so the vector needs no lock; join
        // orders the writes before the counts.
        browsers.emplace_back([&, i] {
            auto received = RawTcpClient::exchange(port, return_request());
            answers[i] = received ? received->bytes : "no connection";
        });
    }
    for (auto& browser : browsers) browser.join();
    EXPECT_EQ(std::ranges::count(answers, std::string(kRedirectResponse)), 1);
    EXPECT_EQ(std::ranges::count(answers, std::string(kRefusalResponse)), kBrowsers - 1);
    EXPECT_EQ(events("tavro://identity-callback").size(), 1u);
    EXPECT_EQ(warnings.warnings().size(), static_cast<std::size_t>(kBrowsers - 1));
}

// The custom-scheme return arrives as a deep link; routing hands it to the sign-in first.
TEST_F(SignInCommands, ASignInEndToEndOverTheCustomScheme) {
    ScopedEnv scheme("TAVRO_SIGNIN_SCHEME", "1");
    const auto prepared = prepare();
    EXPECT_EQ(prepared["redirect_uri"], "inc.qorv.tavro:/auth/identity");
    ASSERT_TRUE(start_with(identity_answer()).starts_with("ok:"));
    // Managing the handler lets route_url offer the deep link to the sign-in before other routes.
    app_->manage(std::make_shared<shell::SignInReturnHandler>(&take_sign_in_return));
    platform_->loop().run_until_idle();
    platform_->log().clear();

    WarningCapture warnings;
    const std::string link = "inc.qorv.tavro:/auth/identity?code=" + kCode + "&flow=" + kFlow;
    shell::route_url(*app_, link);
    EXPECT_EQ(events("tavro://identity-callback"),
              std::vector<std::string>{"{\"flow\":\"" + kFlow + "\"}"});
    EXPECT_EQ(platform_->log().actions_for("window:main"),
              (std::vector<std::string>{"unminimize", "show", "set_focus"}));
    // An accepted return logs no warning.
    EXPECT_TRUE(warnings.warnings().empty());

    // The same link again: refused by the sign-in, and not a route either.
    shell::route_url(*app_, link);
    EXPECT_EQ(events("tavro://identity-callback").size(), 1u);
    EXPECT_TRUE(events("tavro://navigate").empty());
    ASSERT_EQ(warnings.warnings().size(), 1u);
    EXPECT_EQ(warnings.warnings()[0].target, kSignInLogTarget);
    EXPECT_EQ(warnings.warnings()[0].message, kIgnoredSignInReturnMessage);
    EXPECT_TRUE(warnings.warnings()[0].fields.empty());

    const auto body = nlohmann::json::parse(body_text(finish()));
    EXPECT_TRUE(openssl_verifies(decode_url(prepared["client_public_key_b64"]), kFlow, kCode,
                                 decode_url(body["client_signature_b64"])));
}

TEST_F(SignInCommands, RoutingClaimsEveryReturnAndNothingElse) {
    const std::string query = "?flow=" + kFlow + "&code=" + kCode;
    // take fails the test on an unparseable URL and reports false rather than calling
    // take_sign_in_return.
    const auto take = [&](const std::string& text) {
        auto url = Url::parse(text);
        EXPECT_TRUE(url.has_value()) << text;
        return url.has_value() && take_sign_in_return(*app_, *url);
    };
    // Both the loopback URL and the custom-scheme URL carrying flow and code are claimed. An extra
    // parameter or an unrelated tavro link is not.
    EXPECT_TRUE(take("http://127.0.0.1:49152/auth/identity" + query));
    EXPECT_TRUE(take("inc.qorv.tavro:/auth/identity" + query));
    EXPECT_FALSE(take("inc.qorv.tavro:/auth/identity" + query + "&x=1"));
    EXPECT_FALSE(take("tavro://docs"));
}

TEST(BrowserReturn, WithoutASignInStateNothingIsTaken) {
    // A headless app with no sign-in state managed: a return is neither taken nor warned about.
    auto headless = platform_headless::make_headless_app();
    WarningCapture warnings;
    EXPECT_FALSE(on_sign_in_return(*headless.app, kFlow, kCode));
    EXPECT_TRUE(warnings.warnings().empty());
    headless.app->shutdown();
}

}  // namespace
}  // namespace tavro::identity
