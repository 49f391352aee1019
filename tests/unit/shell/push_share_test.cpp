/*
 * Checks, through the product command road, that the push and share commands on this platform
 * refuse work rather than perform it. Each test starts the product router on the fixture and
 * compares the exact reply string from `call`. The order of refusals is pinned down. Arguments are
 * read first, then the conversation limit is applied, and only then comes the Android-only error.
 * `leave_app` is shown to answer without touching the window or the platform.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/dispatch.h"
#include "shell/push.h"
#include "support/road_fixture.h"

namespace tavro::shell {
namespace {

using testing::RoadFixture;

// The exact reply for every push command that passes argument checks, whatever its arguments.
const std::string kNotSupported =
    R"(error:{"code":"NotSupported","message":"Push notifications are Android-only"})";
const std::string kTooMany = R"(error:{"code":"Invalid","message":"too many conversations"})";

// Builds an `entries` JSON object holding `count` copies of `item`, comma-separated; tag_list(2,
// "x") gives {"entries":[x,x]}, and a count of zero gives an empty array.
std::string tag_list(std::size_t count, const std::string& item) {
    std::string out = R"({"entries":[)";
    for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + item;
    return out + "]}";
}

class PushShareTest : public RoadFixture {
protected:
    void SetUp() override { start(app::product_router()); }
};

// Extra, unknown arguments do not change the refusal.
TEST_F(PushShareTest, PushCommandsAreNotSupported) {
    for (const char* command : {"push_register", "push_unregister", "push_take_launch_target"}) {
        EXPECT_EQ(call(command), kNotSupported) << command;
        EXPECT_EQ(call(command, R"({"ignored":1})"), kNotSupported) << command;
    }
}

// Up to 2000 entries reach the Android-only refusal; at 2001 the limit error wins, for both
// array-form and object-form entries.
TEST_F(PushShareTest, PushSetTagsChecksTheLimitFirst) {
    EXPECT_EQ(call("push_set_tags", tag_list(0, "")), kNotSupported);
    EXPECT_EQ(call("push_set_tags", tag_list(1, R"(["a","b","c"])")), kNotSupported);
    EXPECT_EQ(call("push_set_tags", tag_list(2000, R"(["a","b","c"])")), kNotSupported);
    EXPECT_EQ(call("push_set_tags", tag_list(2001, R"(["a","b","c"])")), kTooMany);
    EXPECT_EQ(
        call("push_set_tags",
             tag_list(2001, R"({"tag":"t","title":"","route":"/","muted":true,"muted_until":-1})")),
        kTooMany);
}

// The last case has 2001 entries that fail to read, and it still gets the parse error, so reading
// comes before the limit check.
TEST_F(PushShareTest, PushSetTagsEntriesThatDoNotReadAreRefusedBeforeTheLimit) {
    struct Case {
        std::string args;
        std::string cause;
    };
    const Case cases[] = {
        {"{}", "command push_set_tags missing required key entries"},
        {R"({"entries":null})", "invalid type: null, expected a sequence"},
        {R"({"entries":[["a","b"]]})", "invalid length 2, expected struct PushTag with 5 elements"},
        {R"({"entries":[["a","b","c",false,null,6]]})",
         "invalid length 6, expected fewer elements in array"},
        {R"({"entries":[{"tag":"a","title":"b","route":"c","muted":null}]})",
         "invalid type: null, expected a boolean"},
        {R"({"entries":["a"]})", R"(invalid type: string \"a\", expected struct PushTag)"},
        {tag_list(2001, R"(["a","b"])"),
         "invalid length 2, expected struct PushTag with 5 elements"},
    };
    // Only the first 80 characters of the arguments are printed, since some cases run to
    // thousands.
    for (const Case& c : cases) {
        EXPECT_EQ(call("push_set_tags", c.args),
                  "error:\"invalid args `entries` for command `push_set_tags`: " + c.cause + "\"")
            << c.args.substr(0, 80);
    }
}

TEST_F(PushShareTest, ShareKitIsNotAvailable) {
    EXPECT_EQ(call("share_kit", R"({"mode":"file","text":"","fileName":""})"),
              R"(error:"not available on this device")");
    EXPECT_EQ(call("share_kit", R"({"mode":"anything at all","text":"hello","fileName":"a.txt"})"),
              R"(error:"not available on this device")");
}

// Missing or mistyped keys are reported for mode, then text, then fileName; the key match is
// case-sensitive, so `filename` does not stand in for `fileName`.
TEST_F(PushShareTest, ShareKitArgumentsAreReadInOrder) {
    EXPECT_EQ(
        call("share_kit", R"({"mode":"text","text":"x"})"),
        R"(error:"invalid args `fileName` for command `share_kit`: command share_kit missing required key fileName")");
    EXPECT_EQ(
        call("share_kit", R"({"text":5,"fileName":null})"),
        R"(error:"invalid args `mode` for command `share_kit`: command share_kit missing required key mode")");
    EXPECT_EQ(
        call("share_kit", R"({"mode":"m","text":5,"fileName":null})"),
        R"(error:"invalid args `text` for command `share_kit`: invalid type: integer `5`, expected a string")");
    EXPECT_EQ(
        call("share_kit", R"({"mode":"m","text":"t","filename":"lower-case key"})"),
        R"(error:"invalid args `fileName` for command `share_kit`: command share_kit missing required key fileName")");
}

TEST_F(PushShareTest, LeaveAppLeavesTheWindowAsItWas) {
    auto window = platform_->window("main");
    for (bool hide : {false, true}) {
        if (hide) {
            ASSERT_TRUE(window->hide().has_value());
        }
        const bool visible = window->visible();
        // The log size is taken before the call, so any platform operation that `leave_app` logged
        // would show up as growth.
        const auto operations = platform_->log().entries().size();
        EXPECT_EQ(call("leave_app"), "ok:null");
        EXPECT_EQ(window->visible(), visible);
        EXPECT_EQ(platform_->log().entries().size(), operations);
    }
    EXPECT_FALSE(platform_->loop().exit_code().has_value());
}

}  // namespace
}  // namespace tavro::shell
