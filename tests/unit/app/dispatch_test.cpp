// The product's command road: which names reach a body, and the dispatcher's contract with its
// caller.
#include "app/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/road_fixture.h"

namespace tavro::app {
namespace {

using tavro::testing::RoadFixture;

// The product road: only commands with bodies are routed.
class ProductRoadTest : public RoadFixture {
protected:
    void SetUp() override { start(product_router()); }
};

TEST_F(ProductRoadTest, NamesMatchByteForByte) {
    for (std::string name : {"Leave_app", "LEAVE_APP", " leave_app", "leave_app ", "leave_ap",
                             "leave_appx", "leave-app", ""}) {
        EXPECT_EQ(call(name), "error:\"Command " + name + " not found\"") << "[" << name << "]";
    }
    EXPECT_EQ(call("leave_app"), "ok:null");
}

// The router the program runs on binds every row of the table: a feature's registration left out
// of the assembly would leave its commands answering "not found" while its own tests, which build
// routers of their own, stay green.
TEST(ProductRouter, BindsEveryRowOfTheTable) {
    std::vector<std::string_view> unbound;
    for (const CommandRow& command : commands::command_table) {
        if (!product_router().has_body(command.name)) unbound.push_back(command.name);
    }
    EXPECT_TRUE(unbound.empty()) << "no body for: " << ::testing::PrintToString(unbound);
}

TEST_F(ProductRoadTest, ACommandWithoutJsonArgumentsTakesABytesPayload) {
    EXPECT_EQ(wait_reply(page().page_invoke_bytes("leave_app", platform::Bytes{1})), "ok:null");
    EXPECT_EQ(wait_reply(page().page_invoke_bytes("push_register", platform::Bytes{1})),
              R"(error:{"code":"NotSupported","message":"Push notifications are Android-only"})");
}

TEST(DispatchCommand, LeavesAnUnknownCallUntouched) {
    int answers = 0;
    CommandCall call{
        .name = "no_such_command",
        .payload = CommandJson::object(),
        .headers = {},
        .caller = {},
        .answer = CommandAnswer(platform::invoke_responder(
            "no_such_command", [&](platform::InvokeReply) { ++answers; })),
    };
    EXPECT_FALSE(dispatch_command(std::move(call)));
    EXPECT_TRUE(call.answer.pending());  // NOLINT(bugprone-use-after-move): untouched on false
    EXPECT_EQ(answers, 0);
}

}  // namespace
}  // namespace tavro::app
