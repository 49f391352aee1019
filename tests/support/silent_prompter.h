// The desktop's password prompter, played by the test as a user who never answers: it owns the
// system prompter's name on the session bus and speaks the keyring's prompter protocol as far as
// showing a prompt (it takes the keyring's prompt, tells it that it is ready, and accepts the
// password prompt), then never answers it, as a prompt left on the screen.
//
// With the private keyring (private_keyring.h) locked, an unlock of the login keyring then stays
// open until whoever asked for it gives up. Start it after the keyring's bus, before the call that
// should meet the prompt.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_bus_service.h"

namespace tavro::testing {

class SilentPrompter {
public:
    // nullptr and `why_not` when the name cannot be had.
    static std::unique_ptr<SilentPrompter> start(std::string* why_not) {
        auto service = FakeBusService::start(
            "org.gnome.keyring.SystemPrompter", "/org/gnome/keyring/Prompter", kInterface,
            [](const std::string&, GVariant*) -> GVariant* { return g_variant_new("()"); }, why_not,
            [](FakeBusService& prompter, const std::string& sender, const std::string& method,
               GVariant* parameters) {
                if (method != "BeginPrompting") return;
                // Ready for the keyring's prompt; what the user would type never comes.
                const gchar* callback = nullptr;
                g_variant_get(parameters, "(&o)", &callback);
                prompter.call(sender, callback, "org.gnome.keyring.internal.Prompter.Callback",
                              "PromptReady", g_variant_new("(sa{sv}s)", "", nullptr, ""));
            });
        if (service == nullptr) return nullptr;
        return std::unique_ptr<SilentPrompter>(new SilentPrompter(std::move(service)));
    }

    // The prompter's calls so far ("BeginPrompting", "PerformPrompt", "StopPrompting").
    [[nodiscard]] std::vector<std::string> calls() const { return service_->methods(); }
    // Waits (at most `deadline`, a guard against a keyring that never asks) until `count` calls
    // have come: two once a password prompt is on the screen.
    bool wait_for_calls(std::size_t count, std::chrono::seconds deadline) const {
        return service_->wait_for_calls(count, deadline);
    }

private:
    explicit SilentPrompter(std::unique_ptr<FakeBusService> service)
        : service_(std::move(service)) {}

    static constexpr const char* kInterface = R"(<node>
  <interface name="org.gnome.keyring.internal.Prompter">
    <method name="BeginPrompting">
      <arg name="callback" type="o" direction="in"/>
    </method>
    <method name="PerformPrompt">
      <arg name="callback" type="o" direction="in"/>
      <arg name="type" type="s" direction="in"/>
      <arg name="properties" type="a{sv}" direction="in"/>
      <arg name="exchange" type="s" direction="in"/>
    </method>
    <method name="StopPrompting">
      <arg name="callback" type="o" direction="in"/>
    </method>
  </interface>
</node>)";

    std::unique_ptr<FakeBusService> service_;
};

}  // namespace tavro::testing
