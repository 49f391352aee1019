// The permission check in front of the real command road: calls from the product's windows, with
// the product's compiled-in capabilities.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/command_permissions.h"
#include "app/dispatch.h"
#include "config/application_context.h"
#include "platform/headless/headless_platform.h"
#include "support/road_fixture.h"

namespace tavro::app {
namespace {

class PermissionRoad : public ::testing::Test {
protected:
    void SetUp() override {
        auto context = config::generated_context();
        ASSERT_TRUE(context.has_value()) << context.error();
        auto headless = platform_headless::make_headless_app();
        app_ = headless.app;
        platform_ = headless.platform;
        install_command_road(*app_);
        install_permission_check(
            *app_, std::make_shared<const config::CommandAuthority>(std::move(context->authority)));
    }

    void TearDown() override {
        if (app_) app_->shutdown();
    }

    platform_headless::HeadlessWebview& open(const std::string& label, const std::string& url) {
        auto window = app_->create_window({.label = label, .title = label, .url = url});
        EXPECT_TRUE(window.has_value()) << window.error();
        return platform_->window(label)->headless_webview();
    }

    std::string call(platform_headless::HeadlessWebview& page, const std::string& command,
                     const std::string& args = "{}") {
        auto record = page.page_invoke(command, platform::JsonPayload{args});
        platform_->loop().run_until([&] { return record->answered(); }, std::chrono::seconds(60));
        if (!record->answered()) return "unanswered";
        return testing::describe_reply(*record->reply());
    }

    AppHandle app_;
    platform_headless::HeadlessPlatform* platform_ = nullptr;
};

TEST_F(PermissionRoad, TheMainWindowReachesTheDispatcher) {
    auto& main = open("main", "app://localhost/channel/");
    EXPECT_EQ(call(main, "leave_app"), "ok:null");
    EXPECT_EQ(call(main, "push_register"),
              R"(error:{"code":"NotSupported","message":"Push notifications are Android-only"})");
}

TEST_F(PermissionRoad, RefusalsComeBeforeTheDispatcher) {
    auto& main = open("main", "app://localhost/channel/");
    auto& doc = open("doc-docs-x", "app://localhost/w/docs?id=x");
    auto& foreign = open("main-remote", "https://example.com/");
    struct Case {
        platform_headless::HeadlessWebview* page;
        std::string command;
        std::string expected;
    } const cases[] = {
        // A document window may call its commands: each reaches its body (which here refuses the
        // missing argument, or the missing CloudService this application does not register).
        {&doc, "dk_store_get",
         R"(error:"invalid args `name` for command `dk_store_get`: command dk_store_get missing required key name")"},
        {&doc, "get_current_mode",
         R"(error:"state not managed for field `service` on command `get_current_mode`. You must call `.manage()` before using this command")"},
        {&doc, "set_mode", R"(error:"Command set_mode not allowed by ACL")"},
        {&doc, "leave_app", R"(error:"Command leave_app not allowed by ACL")"},
        {&doc, "push_register", R"(error:"Command push_register not allowed by ACL")"},
        // Names are matched exactly, before anything runs.
        {&main, "Leave_app", R"(error:"Command Leave_app not allowed by ACL")"},
        {&main, " leave_app", R"(error:"Command  leave_app not allowed by ACL")"},
        {&main, "no_such_command", R"(error:"Command no_such_command not allowed by ACL")"},
        {&main, "plugin:unknown|thing",
         R"(error:"Command plugin:unknown|thing not allowed by ACL")"},
        // A window that is neither "main" nor "doc-*".
        {&foreign, "leave_app", R"(error:"Command leave_app not allowed by ACL")"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(*c.page, c.command), c.expected) << c.command;
}

// A raw body over its command's limit is refused with the command's own answer before the
// command runs; one within it reaches the command, and a command without a limit of its own gets
// its body whatever its size. A call the permission check refuses is refused whatever its body.
TEST_F(PermissionRoad, ARawBodyOverItsCommandsLimitIsRefusedBeforeTheCommandRuns) {
    auto& main = open("main", "app://localhost/channel/");
    auto& foreign = open("main-remote", "https://example.com/");
    constexpr std::size_t kLimit = 16842752;  // 16 MiB and 64 KiB
    struct Case {
        platform_headless::HeadlessWebview* page;
        std::string command;
        std::size_t size;
        std::string expected;
    } const cases[] = {
        {&main, "cloud_api_bytes", kLimit + 1, R"(error:"cloud_api_bytes: request too large")"},
        {&main, "cloud_api_bytes", kLimit,
         R"(error:"state not managed for field `service` on command `cloud_api_bytes`. You must call `.manage()` before using this command")"},
        {&main, "save_file", kLimit + 1, R"(error:"headless dialog: no answer scripted")"},
        {&foreign, "cloud_api_bytes", kLimit + 1,
         R"(error:"Command cloud_api_bytes not allowed by ACL")"},
    };
    for (const auto& c : cases) {
        auto record = c.page->page_invoke_bytes(c.command, platform::Bytes(c.size, 0x42));
        platform_->loop().run_until([&] { return record->answered(); }, std::chrono::seconds(10));
        ASSERT_TRUE(record->answered()) << c.command << " " << c.size;
        EXPECT_EQ(testing::describe_reply(*record->reply()), c.expected)
            << c.command << " " << c.size;
    }
}

TEST_F(PermissionRoad, AMainWindowShowingAForeignPageIsRefused) {
    auto& main = open("main", "https://example.com/");
    EXPECT_EQ(call(main, "leave_app"), R"(error:"Command leave_app not allowed by ACL")");
}

}  // namespace
}  // namespace tavro::app
