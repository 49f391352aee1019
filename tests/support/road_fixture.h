// A headless application with a main window whose page calls commands through a given router, and
// the helpers the command-road tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "platform/headless/headless_platform.h"
#include "runtime/command_router.h"
#include "runtime/platform_webview.h"

namespace tavro::testing {

// The reply as text: "ok:<json>", "bytes:<n>" or "error:<json>", so that expectations read as one
// line.
inline std::string describe_reply(const platform::InvokeReply& reply) {
    if (const auto* json = std::get_if<platform::InvokeSuccessJson>(&reply))
        return "ok:" + json->json;
    if (const auto* bytes = std::get_if<platform::InvokeSuccessBytes>(&reply)) {
        return "bytes:" + std::string(bytes->bytes.begin(), bytes->bytes.end());
    }
    return "error:" + std::get<platform::InvokeError>(reply).json;
}

class RoadFixture : public ::testing::Test {
protected:
    // `router` must outlive the fixture's application.
    void start(const CommandRouter& router, AppOptions options = {},
               platform_headless::HeadlessOptions backend = {}) {
        auto headless =
            platform_headless::make_headless_app(std::move(backend), std::move(options));
        app_ = headless.app;
        platform_ = headless.platform;
        app_->set_command_handler(make_command_handler(app_, router));
        auto window =
            app_->create_window({.label = "main", .title = "Tavro", .url = "app://localhost/"});
        ASSERT_TRUE(window.has_value()) << window.error();
    }

    void TearDown() override {
        if (app_) app_->shutdown();
    }

    platform_headless::HeadlessWebview& page() {
        return platform_->window("main")->headless_webview();
    }

    std::shared_ptr<platform_headless::InvokeRecord> invoke(const std::string& command,
                                                            const std::string& json_args = "{}") {
        return page().page_invoke(command, platform::JsonPayload{json_args});
    }

    // Runs the main loop until the call is answered; "unanswered" when it never is. The limit only
    // ends a test whose call hangs: a call that moves 16 MiB through TLS under the sanitizers on a
    // busy machine takes seconds.
    std::string wait_reply(const std::shared_ptr<platform_headless::InvokeRecord>& call) {
        platform_->loop().run_until([&] { return call->answered(); }, std::chrono::seconds(90));
        if (!call->answered()) return "unanswered";
        EXPECT_EQ(call->answer_count(), 1) << "a call must be answered exactly once";
        return describe_reply(*call->reply());
    }

    std::string call(const std::string& command, const std::string& json_args = "{}") {
        return wait_reply(invoke(command, json_args));
    }

    AppHandle app_;
    platform_headless::HeadlessPlatform* platform_ = nullptr;
};

}  // namespace tavro::testing
