// dk_passkey_prf as the page calls it: how the request is read (the road's argument errors), the
// order of its checks, and the answer for a request that passes them all.
#include "identity/device_keys/prf_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/product_router.h"
#include "identity/device_keys/device_key_commands.h"
#include "support/road_fixture.h"

namespace tavro::identity {
namespace {

// This is the RP ID every valid request here uses. validate_prf_request accepts it without a host
// argument, while another host is refused unless it is passed.
const std::string kHost = "id.tavro.im";
// A request that passes every check gets this answer, because this platform has no native passkey
// PRF; validation is the last step at which two requests can get different answers.
const std::string kUnsupported =
    R"(error:{"message":"no native passkey PRF on this platform","name":"PrfUnsupported"})";

// Builds the page-facing record for a check that fails after the request was read. The message is
// pasted in unescaped, so it must hold no quote or backslash.
std::string invalid_input(std::string_view message) {
    return R"(error:{"message":")" + std::string(message) + R"(","name":"InvalidInput"})";
}

// The road's refusal of the argument, a plain message.
std::string argument_error(std::string_view cause) {
    // The road wraps the reader's cause in one JSON string, so a cause holding quotes must arrive
    // here already escaped, as in the string-type case below.
    return "error:\"invalid args `request` for command `dk_passkey_prf`: " + std::string(cause) +
           "\"";
}

// A JSON array of `count` copies of the string `text`.
std::string strings(std::size_t count, const std::string& text) {
    std::string out = "[";
    // Each copy is quoted as given, so text must need no JSON escaping; strings(2, "AQ") gives
    // ["AQ","AQ"] and a count of zero gives [].
    for (std::size_t i = 0; i < count; ++i) out += (i ? ",\"" : "\"") + text + "\"";
    return out + "]";
}

std::string request(const std::string& rp_id, const std::string& salt,
                    const std::string& allow = "") {
    // allowCredentials is left out entirely when allow is empty, so "[]" must be passed to send an
    // empty list. rp_id and salt are pasted unescaped.
    std::string out = R"({"request":{"rpId":")" + rp_id + R"(","salt":")" + salt + "\"";
    if (!allow.empty()) out += R"(,"allowCredentials":)" + allow;
    return out + "}}";
}

class PrfRoadTest : public testing::RoadFixture {
protected:
    // Each test registers the device-key commands on its own router and starts the road on it, so
    // call() reaches dk_passkey_prf as the page would.
    void SetUp() override {
        register_device_key_commands(router_);
        start(router_);
    }
    commands::ProductRouter router_;
};

TEST_F(PrfRoadTest, ARequestThatPassesEveryCheckIsStillUnsupported) {
    // Sixty-four copies of one ID is the most allowed; sixty-five is refused by the count check in
    // the next test.
    const std::string valid_ids = strings(64, "AQ");
    // These are the edge values. A 342-character salt decodes to 256 bytes, the largest allowed,
    // and a 1364-character ID decodes to 1023 bytes, the largest ID. Unknown members and the
    // differently cased RpId are ignored. The array form may leave out its third element.
    const std::string cases[] = {
        request(kHost, "AQ"),
        request(kHost, std::string(340, '_') + "AA"),
        request(kHost, "AQ", "[]"),
        request(kHost, "AQ", valid_ids),
        request(kHost, "AQ", strings(1, std::string(1364, 'A'))),
        R"({"request":{"salt":"AQ","rpId":"id.tavro.im","other":[1,{"x":null}],"RpId":5}})",
        R"({"request":["id.tavro.im","AQ"]})",
        R"({"request":["id.tavro.im","AQ",["AQ","Ag"]]})",
    };
    // Every case gets the same answer, so no check refuses any of these inputs.
    for (const std::string& args : cases) EXPECT_EQ(call("dk_passkey_prf", args), kUnsupported);
}

TEST_F(PrfRoadTest, ChecksRunInOrderAndTheFirstFailureDecides) {
    struct Case {
        std::string args;
        std::string answer;
    };
    // Each case also breaks a later check, so the answer shows which check ran first. An RP ID
    // that is not the exact host wins over a padded salt and 100 invalid IDs, and an over-long
    // salt text wins over invalid IDs.
    const Case cases[] = {
        // The RP ID, exactly as sent, before anything else.
        {request("ID.TAVRO.IM", "AQ"), invalid_input("RP ID ID.TAVRO.IM is not allowed")},
        {request("id.tavro.im.", "AQ"), invalid_input("RP ID id.tavro.im. is not allowed")},
        {request("id.tavro.im:443", "AQ"), invalid_input("RP ID id.tavro.im:443 is not allowed")},
        {request(" id.tavro.im", "AQ"), invalid_input("RP ID  id.tavro.im is not allowed")},
        {request("", "AQ"), invalid_input("RP ID  is not allowed")},
        {request("tavro.im", "AB==", strings(100, "!")),
         invalid_input("RP ID tavro.im is not allowed")},
        // The salt: its text cap, its decoding, its size.
        {request(kHost, std::string(345, 'A')), invalid_input("salt is too large")},
        {request(kHost, std::string(345, '!'), strings(100, "!")),
         invalid_input("salt is too large")},
        {request(kHost, "AQ=="), invalid_input("salt is not unpadded base64url")},
        {request(kHost, "A+"), invalid_input("salt is not unpadded base64url")},
        {request(kHost, "A/"), invalid_input("salt is not unpadded base64url")},
        {request(kHost, "AB"), invalid_input("salt is not unpadded base64url")},
        {request(kHost, ""), invalid_input("salt is 1 to 256 bytes")},
        {request(kHost, std::string(344, 'A')), invalid_input("salt is 1 to 256 bytes")},
        // The number of IDs before any ID.
        {request(kHost, "AQ", strings(65, "!")), invalid_input("too many allowCredentials")},
        // Each ID in order.
        {request(kHost, "AQ", strings(1, "")), invalid_input("a credential ID is 1 to 1023 bytes")},
        {request(kHost, "AQ", strings(1, std::string(1368, 'A'))),
         invalid_input("a credential ID is 1 to 1023 bytes")},
        {request(kHost, "AQ", strings(1, std::string(1369, 'A'))),
         invalid_input("allowCredentials is too large")},
        {request(kHost, "AQ", R"(["AQ","AQ=="])"),
         invalid_input("allowCredentials is not unpadded base64url")},
        {request(kHost, "AQ", R"(["AQ","",")" + std::string(1369, 'A') + "\"]"),
         invalid_input("a credential ID is 1 to 1023 bytes")},
    };
    // The salt text cap is 344 characters: 344 A's pass it but decode to 258 bytes, which is over
    // 256. An ID's text cap is 1368: 1368 A's decode to 1026 bytes and fail the size check, and
    // 1369 fail the cap. "AB" leaves nonzero trailing bits, so strict decoding refuses it. The
    // last case fails on its empty second ID before the oversized third is looked at.
    for (const Case& c : cases) {
        // Only the first 120 characters are printed on failure, since several arguments run past a
        // thousand characters.
        EXPECT_EQ(call("dk_passkey_prf", c.args), c.answer) << c.args.substr(0, 120);
    }
}

// These answers come from reading the JSON into PrfRequest, before any check of the previous test
// runs. Key names are case-sensitive, so "Request" counts as missing.
TEST_F(PrfRoadTest, ARequestThatDoesNotReadIsTheRoadsArgumentError) {
    struct Case {
        std::string args;
        std::string cause;
    };
    // In object form, allowCredentials sorts before rpId, so when both are wrong its error is
    // reported even though rpId comes first in the text. A wrong type is reported before a missing
    // field. In array form, one element is too short, two are accepted, and a fourth is refused
    // only once the third has been read.
    const Case cases[] = {
        {R"({})", "command dk_passkey_prf missing required key request"},
        {R"({"Request":{}})", "command dk_passkey_prf missing required key request"},
        {R"({"request":null})", "invalid type: null, expected struct PrfRequest"},
        {R"({"request":"id.tavro.im"})",
         R"(invalid type: string \"id.tavro.im\", expected struct PrfRequest)"},
        {R"({"request":5})", "invalid type: integer `5`, expected struct PrfRequest"},
        // Object form: members in name order, the first wrong type decides, then missing fields.
        {R"({"request":{"rpId":1,"salt":"AQ"}})", "invalid type: integer `1`, expected a string"},
        {R"({"request":{"rpId":"x","salt":["AQ"]}})", "invalid type: sequence, expected a string"},
        {R"({"request":{"rpId":7,"allowCredentials":7}})",
         "invalid type: integer `7`, expected a sequence"},
        {R"({"request":{"rpId":"id.tavro.im","salt":"AQ","allowCredentials":null}})",
         "invalid type: null, expected a sequence"},
        {R"({"request":{"rpId":"id.tavro.im","salt":"AQ","allowCredentials":["AQ",1]}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"request":{}})", "missing field `rpId`"},
        {R"({"request":{"salt":"AQ","RpId":"id.tavro.im"}})", "missing field `rpId`"},
        {R"({"request":{"rpId":"id.tavro.im"}})", "missing field `salt`"},
        // Array form, element by element, and the length last.
        {R"({"request":[]})", "invalid length 0, expected struct PrfRequest with 3 elements"},
        {R"({"request":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"request":["id.tavro.im"]})",
         "invalid length 1, expected struct PrfRequest with 3 elements"},
        {R"({"request":["id.tavro.im",null]})", "invalid type: null, expected a string"},
        {R"({"request":["id.tavro.im","AQ",{}]})", "invalid type: map, expected a sequence"},
        {R"({"request":["id.tavro.im","AQ",5,5]})",
         "invalid type: integer `5`, expected a sequence"},
        {R"({"request":["id.tavro.im","AQ",[],5]})",
         "invalid length 4, expected fewer elements in array"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call("dk_passkey_prf", c.args), argument_error(c.cause)) << c.args;
    }
    // A bytes payload is refused before any field is read, with the road's own cause rather than a
    // type error.
    EXPECT_EQ(wait_reply(page().page_invoke_bytes("dk_passkey_prf", platform::Bytes{1})),
              argument_error("command dk_passkey_prf expected a value for key request but the "
                             "IPC call used a bytes payload"));
}

TEST(PrfRequestChecks, AllowedRequestsComeBackDecoded) {
    const PrfRequest request{kHost, "AQI", {"AQ", "_w"}};
    // validate_prf_request is called directly. On success it returns the RP ID, with the salt and
    // each credential ID decoded to bytes in the order given.
    auto checked = validate_prf_request(request);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->rp_id, kHost);
    // "AQI" is three characters, so it decodes to two bytes.
    EXPECT_EQ(checked->salt, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(checked->credential_ids, (std::vector<std::vector<std::uint8_t>>{{1}, {0xFF}}));
    // The host is a parameter for other hosts' builds; the default is the identity service's.
    EXPECT_TRUE(validate_prf_request({"login.example", "AQ", {}}, "login.example"));
    // Without the second argument the built-in host is expected, so login.example is refused.
    EXPECT_FALSE(validate_prf_request({"login.example", "AQ", {}}));
}

}  // namespace
}  // namespace tavro::identity
