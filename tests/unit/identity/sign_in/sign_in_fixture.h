// A headless application with a main window whose page calls the sign-in commands, a `SignInState`
// on a clock the test turns, the shell's window call, and the helpers the sign-in tests share: the
// identity service's scripted answer, the browser's return on a raw TCP connection, the events the
// page saw.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/product_router.h"
#include "config/service_hosts.h"
#include "identity/sign_in/sign_in_commands.h"
#include "identity/sign_in/sign_in_prepare.h"
#include "identity/sign_in/sign_in_state.h"
#include "shell/windows.h"
#include "support/raw_tcp_client.h"
#include "support/road_fixture.h"
#include "support/scoped_env.h"

namespace tavro::identity::testing {

using namespace std::chrono_literals;

// A hand-turned monotonic clock: the flows' time is the epoch plus what the test added.
class ManualClock {
public:
    [[nodiscard]] MonotonicClock clock() const {
        return [ticks = ticks_] {
            return std::chrono::steady_clock::time_point(
                std::chrono::steady_clock::duration(ticks->load()));
        };
    }
    void advance(std::chrono::steady_clock::duration by) { ticks_->fetch_add(by.count()); }

private:
    std::shared_ptr<std::atomic<std::chrono::steady_clock::duration::rep>> ticks_ =
        std::make_shared<std::atomic<std::chrono::steady_clock::duration::rep>>(0);
};

using tavro::testing::ScopedEnv;

inline const std::string kFlow = "AZaz09-_" + std::string(35, 'f');  // 43 characters
inline const std::string kTicket(43, 't');
inline const std::string kCode = "code-" + std::string(38, 'c');
inline const std::string kVerification = "042917";

// The hand-off link the identity service answers for `flow`.
inline std::string handoff_link(const std::string& flow, const std::string& ticket = kTicket) {
    return std::string(config::kWebOrigin) + "/auth/identity/app#flow=" + flow +
           "&ticket=" + ticket;
}

// The identity service's answer to a prepare body.
inline nlohmann::json identity_answer(const std::string& flow = kFlow) {
    return {{"flow_id", flow},
            {"verification_code", kVerification},
            {"handoff_url", handoff_link(flow)}};
}

// The request a browser makes when the identity service sends it back to the listener.
inline std::string return_request(const std::string& flow = kFlow,
                                  const std::string& code = kCode) {
    return "GET /auth/identity?flow=" + flow + "&code=" + code +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
}

// Waits on the test's thread for something the runtime's threads do.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = 20s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class SignInFixture : public tavro::testing::RoadFixture {
protected:
    void SetUp() override {
        register_sign_in_commands(router_);
        start(router_);
    }

    // The state with the program's settings, on the manual clock, with `limits` for its listeners.
    void manage_state(LoopbackLimits limits = {}) {
        SignInSettings settings = default_sign_in_settings();
        settings.clock = clock_.clock();
        settings.loopback = limits;
        settings.show_main_window = [](App& app) { shell::show_main_window(app); };
        state_ = std::make_shared<SignInState>(std::move(settings));
        app_->manage(state_);
    }

    // "ok:" replies parsed; anything else fails the test and answers null.
    static nlohmann::json ok_json(const std::string& reply) {
        if (!reply.starts_with("ok:")) {
            ADD_FAILURE() << reply;
            return nullptr;
        }
        return nlohmann::json::parse(reply.substr(3));
    }

    // identity_sign_in_prepare's body.
    nlohmann::json prepare(const std::string& args = "{}") {
        return ok_json(call("identity_sign_in_prepare", args))["body"];
    }
    std::string start_with(const nlohmann::json& answer) {
        return call("identity_sign_in_start", nlohmann::json{{"answer", answer}}.dump());
    }
    std::string finish(const std::string& flow = kFlow) {
        return call("identity_sign_in_finish", nlohmann::json{{"flow", flow}}.dump());
    }

    // The listener's port of a loopback prepare body.
    static std::uint16_t port_of(const nlohmann::json& body) {
        const std::string uri = body.value("redirect_uri", "");
        const std::string prefix = "http://127.0.0.1:";
        EXPECT_TRUE(uri.starts_with(prefix) && uri.ends_with("/auth/identity")) << uri;
        return static_cast<std::uint16_t>(std::stoul(uri.substr(prefix.size())));
    }

    // The prepared sign-in's listener stop, or null.
    SharedLoopbackStop prepared_stop() {
        auto slot = state_->prepared.lock();
        if (!slot || !(*slot)->has_value()) return nullptr;
        return (*slot)->value().stop;
    }
    SharedLoopbackStop flow_stop() {
        auto slot = state_->active_flow.lock();
        if (!slot || !(*slot)->has_value()) return nullptr;
        return (*slot)->value().stop;
    }
    bool flow_present() {
        auto slot = state_->active_flow.lock();
        return slot && (*slot)->has_value();
    }

    // The payloads of `event` the main page received, once the main thread has delivered them.
    std::vector<std::string> events(std::string_view event) {
        platform_->loop().run_until_idle();
        std::vector<std::string> payloads;
        for (const auto& delivered : page().delivered_events()) {
            if (delivered.event == event) payloads.push_back(delivered.json_payload);
        }
        return payloads;
    }

    // Runs the main loop until the listener behind `stop` has closed its port.
    bool listener_closes(const SharedLoopbackStop& stop) {
        return stop != nullptr &&
               platform_->loop().run_until([&] { return stop->listener_ended(); }, 20s);
    }

    commands::ProductRouter router_;
    ManualClock clock_;
    std::shared_ptr<SignInState> state_;
    ScopedEnv loopback_{"TAVRO_SIGNIN_SCHEME", std::nullopt};
};

}  // namespace tavro::identity::testing
