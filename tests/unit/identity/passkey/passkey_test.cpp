// The passkey commands as the page calls them: the one refusal of this platform, exactly as the
// page receives it, and the road's own answers for a request that is not a text.
#include <gtest/gtest.h>

#include <string>

#include "identity/passkey/passkey_commands.h"
#include "support/road_fixture.h"

namespace tavro::identity {
namespace {

// The whole reply the page receives for a refusal: the "error:" prefix, then the error record
// serialized with its members in name order and no reason member.
const std::string kNotSupported =
    R"(error:{"message":"Native passkeys are Android, iOS and macOS only","name":"NotSupportedError"})";

class PasskeyRoadTest : public testing::RoadFixture {
protected:
    void SetUp() override {
        register_passkey_commands(router_);
        start(router_);
    }
    commands::ProductRouter router_;
};

TEST_F(PasskeyRoadTest, AnyTextIsRefusedUnread) {
    for (const char* command : {"passkey_get", "passkey_create"}) {
        // An empty text, a text that is not JSON, and a well-formed request with an extra member
        // all get the same refusal, so the request text is never parsed before refusing.
        for (std::string args :
             {R"({"requestJson":""})", R"({"requestJson":"not json {"})",
              R"({"requestJson":"{\"publicKey\":{\"challenge\":\"AA\"}}","other":1})"}) {
            EXPECT_EQ(call(command, args), kNotSupported) << command << " " << args;
        }
    }
}

TEST_F(PasskeyRoadTest, ARequestThatIsNotATextIsTheRoadsMessage) {
    for (std::string command : {"passkey_get", "passkey_create"}) {
        // These errors come from the road's own argument decoding, so each one begins with the
        // command's name and ends with the closing quote of the JSON string.
        const std::string prefix =
            "error:\"invalid args `requestJson` for command `" + command + "`: ";
        EXPECT_EQ(call(command, R"({"requestJson":{"publicKey":{}}})"),
                  prefix + "invalid type: map, expected a string\"");
        // The key match is case-sensitive: "requestjson" does not count as requestJson, so the key
        // is reported missing.
        EXPECT_EQ(call(command, R"({"requestjson":""})"),
                  prefix + "command " + command + " missing required key requestJson\"");
        // A one-byte bytes payload is sent instead of JSON arguments, and the road rejects it for
        // a command that expects a keyed value.
        EXPECT_EQ(wait_reply(page().page_invoke_bytes(command, platform::Bytes{1})),
                  prefix + "command " + command +
                      " expected a value for key requestJson but the IPC call used a bytes "
                      "payload\"");
    }
}

TEST_F(PasskeyRoadTest, InAppPasskeysAreNotSupported) {
    EXPECT_EQ(call("passkey_inapp_supported"), "ok:false");
    // Any arguments, even ones unknown to the command, leave the answer at false.
    EXPECT_EQ(call("passkey_inapp_supported", R"({"anything":[1]})"), "ok:false");
}

TEST(PasskeyErrorRecord, MembersAreInNameOrderAndReasonOnlyWhenSet) {
    EXPECT_EQ(
        serialize_passkey_error(passkey_not_supported_error()).dump(),
        R"({"message":"Native passkeys are Android, iOS and macOS only","name":"NotSupportedError"})");
    // The third field shows up only as "reason"; the not-supported record above has none, so it
    // serializes with just message and name.
    EXPECT_EQ(serialize_passkey_error({"NotAllowedError", "m", "cancelled"}).dump(),
              R"({"message":"m","name":"NotAllowedError","reason":"cancelled"})");
}

}  // namespace
}  // namespace tavro::identity
