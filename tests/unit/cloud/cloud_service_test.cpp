#include "cloud/cloud_service.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/diagnostics.h"
#include "config/service_hosts.h"
#include "runtime/async_runtime.h"

namespace tavro::cloud {
namespace {

struct Pair {
    CloudMode mode;
    std::shared_ptr<const AppService> client;
};

class CloudServiceTest : public ::testing::Test {
protected:
    Status configure(CloudMode mode, std::optional<std::string> api_url = std::nullopt) {
        return runtime_.block_on(configure_cloud_mode(service_, mode, std::move(api_url)));
    }

    Pair pair() {
        return runtime_.block_on([](CloudService& service) -> Awaitable<Pair> {
            const CloudMode mode = co_await service.current_mode();
            auto client = co_await service.current_client();
            co_return Pair{mode, std::move(client)};
        }(service_));
    }

    AsyncRuntime runtime_;
    CloudService service_;
};

TEST_F(CloudServiceTest, StartsOffAndSwitchesOnForTheBuiltInOrigin) {
    EXPECT_EQ(pair().mode, CloudMode::None);
    EXPECT_EQ(pair().client, nullptr);
    ASSERT_TRUE(configure(CloudMode::Cloud));
    const Pair on = pair();
    EXPECT_EQ(on.mode, CloudMode::Cloud);
    ASSERT_NE(on.client, nullptr);
    EXPECT_EQ(on.client->api_url.href(), std::string(config::kApiOrigin) + "/");
}

TEST_F(CloudServiceTest, EverySwitchOnStartsANewClientWithAnEmptyJar) {
    ASSERT_TRUE(configure(CloudMode::Cloud));
    const auto first = pair().client;
    first->jar->store(first->api_url, "sid=1");
    ASSERT_TRUE(configure(CloudMode::Cloud, std::string(config::kApiOrigin)));
    const auto second = pair().client;
    EXPECT_NE(first, second);
    EXPECT_EQ(second->jar->size(), 0u);
    // The holder of the first client keeps it, cookies and all.
    EXPECT_EQ(first->jar->size(), 1u);
    ASSERT_TRUE(configure(CloudMode::Cloud, std::string(config::kWebOrigin)));
    EXPECT_EQ(pair().client->api_url.href(), std::string(config::kWebOrigin) + "/");
}

TEST_F(CloudServiceTest, AFailedSwitchChangesNothing) {
    ASSERT_TRUE(configure(CloudMode::Cloud));
    const auto before = pair().client;
    EXPECT_EQ(configure(CloudMode::Cloud, "").error(),
              "api_url is not a URL: relative URL without a base");
    EXPECT_EQ(configure(CloudMode::Cloud, " \t").error(),
              "api_url is not a URL: relative URL without a base");
    EXPECT_EQ(configure(CloudMode::Cloud, "https://example.com").error(),
              "api_url https://example.com is not a Tavro API origin");
    EXPECT_EQ(pair().mode, CloudMode::Cloud);
    EXPECT_EQ(pair().client, before);
}

TEST_F(CloudServiceTest, SwitchingOffNeverFailsAndIgnoresTheOrigin) {
    EXPECT_TRUE(configure(CloudMode::None, "not a url at all"));
    ASSERT_TRUE(configure(CloudMode::Cloud));
    EXPECT_TRUE(configure(CloudMode::None));
    EXPECT_EQ(pair().mode, CloudMode::None);
    EXPECT_EQ(pair().client, nullptr);
}

TEST_F(CloudServiceTest, OverlappingSwitchesEndWithTheFlagAndTheClientAgreeing) {
    // Many switches at once, on and off, from several workers: whatever the order, the last
    // configuration decides both halves together.
    for (int round = 0; round < 20; ++round) {
        std::vector<std::future<Status>> running;
        for (int i = 0; i < 8; ++i) {
            const CloudMode mode = i % 2 == 0 ? CloudMode::Cloud : CloudMode::None;
            running.push_back(boost::asio::co_spawn(
                runtime_.executor(), configure_cloud_mode(service_, mode, std::nullopt),
                boost::asio::use_future));
        }
        for (auto& one : running) ASSERT_TRUE(one.get());
        const Pair now = pair();
        EXPECT_EQ(now.mode == CloudMode::Cloud, now.client != nullptr) << "round " << round;
    }
}

// A sign-out puts its fresh client in only over the client it read: what another command installed
// or removed in between stays.
TEST_F(CloudServiceTest, AConditionalReplacementKeepsAnotherCommandsResult) {
    ASSERT_TRUE(configure(CloudMode::Cloud));
    const auto read = pair().client;
    // One attempt: whether it swapped, the client it offered, and how many times it stopped the
    // WebSocket bridge. Every attempt stops it, swapped or not: a start that read the client the
    // sign-out read (and its cookies) must give up, whoever holds the slot now.
    auto replace = [this](std::shared_ptr<const AppService> expected) {
        auto fresh = build_cloud_http_client(config::kApiOrigin).value();
        const std::uint64_t stops_before = service_.ws_bridge().stops();
        const bool done =
            runtime_.block_on(service_.replace_client_if_current(std::move(expected), fresh));
        return std::make_tuple(done, fresh, service_.ws_bridge().stops() - stops_before);
    };
    // The slot still holds what was read: replaced, the mode unchanged.
    const auto [replaced, fresh, stops] = replace(read);
    EXPECT_TRUE(replaced);
    EXPECT_EQ(stops, 1u);
    EXPECT_EQ(pair().client, fresh);
    EXPECT_EQ(pair().mode, CloudMode::Cloud);
    // A switch came between: its client stays.
    ASSERT_TRUE(configure(CloudMode::Cloud, std::string(config::kWebOrigin)));
    const auto switched = pair().client;
    const auto after_switch = replace(fresh);
    EXPECT_FALSE(std::get<0>(after_switch));
    EXPECT_EQ(std::get<2>(after_switch), 1u) << "a switch in between left the bridge running";
    EXPECT_EQ(pair().client, switched);
    // Mode none came between: no client is revived.
    ASSERT_TRUE(configure(CloudMode::None));
    const auto after_none = replace(switched);
    EXPECT_FALSE(std::get<0>(after_none));
    EXPECT_EQ(std::get<2>(after_none), 1u);
    EXPECT_EQ(pair().client, nullptr);
    EXPECT_EQ(pair().mode, CloudMode::None);
}

TEST(CloudMode, ReadsOnlyTheTwoNamesAsJsonStrings) {
    EXPECT_EQ(cloud_mode_from_json("\"cloud\""), CloudMode::Cloud);
    EXPECT_EQ(cloud_mode_from_json(" \"none\"\n"), CloudMode::None);
    EXPECT_EQ(cloud_mode_from_json("\"cl\\u006fud\""), CloudMode::Cloud);
    for (const char* refused :
         {"\"Cloud\"", "\" cloud\"", "cloud", "\"cloud\" x", "null", "\"\""}) {
        EXPECT_FALSE(cloud_mode_from_json(refused)) << refused;
    }
    EXPECT_EQ(cloud_mode_to_json(CloudMode::Cloud), "\"cloud\"");
    EXPECT_EQ(cloud_mode_to_json(CloudMode::None), "\"none\"");
}

TEST(StartupCloudInit, SetsCloudModeUpOrSaysWhyInOneLine) {
    AsyncRuntime runtime;
    std::vector<std::string> lines;
    ScopedDiagWriter capture([&lines](std::string_view line) { lines.emplace_back(line); });

    CloudService service;
    startup_cloud_init(runtime, service);
    EXPECT_TRUE(lines.empty());
    const CloudMode on = runtime.block_on(service.current_mode());
    EXPECT_EQ(on, CloudMode::Cloud);

    CloudService failing;
    startup_cloud_init(runtime, failing, "https://example.com");
    EXPECT_EQ(lines, std::vector<std::string>{
                         "[startup] cloud mode init failed: api_url https://example.com is not a "
                         "Tavro API origin\n"});
    const CloudMode off = runtime.block_on(failing.current_mode());
    EXPECT_EQ(off, CloudMode::None);
}

}  // namespace
}  // namespace tavro::cloud
