#include "web_bundle/web_bundle_commands.h"

#include <memory>

#include "runtime/app.h"
#include "runtime/async_runtime.h"
#include "runtime/awaitable.h"
#include "runtime/command_call.h"
#include "web_bundle/bundle_state.h"
#include "web_bundle/bundle_store.h"
#include "web_bundle/bundle_version.h"
#include "web_bundle/probation.h"
#include "web_bundle/update_check.h"

namespace tavro::web_bundle {

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
}

Awaitable<CommandReply> web_bundle_booted(std::shared_ptr<WebBundle> state) {
    // The gate may be held by the watchdog or the check's record step across flushes to the disk:
    // the blocking pool waits for it, never the window.
    auto confirm = [state] { return confirm_boot(state->paths, state->store_gate, state->worker); };
    const bool ended = co_await run_blocking(std::move(confirm));
    co_return CommandReply::value(nlohmann::ordered_json(ended));
}

Awaitable<CommandReply> web_bundle_status(std::shared_ptr<WebBundle> state) {
    // Three of the store's files, read on the blocking pool: a slow disk holds no window.
    auto read_status = [state] { return bundle_status(*state); };
    const WebBundleStatus status = co_await run_blocking(std::move(read_status));
    co_return CommandReply::value(status_json(status));
}

Awaitable<CommandReply> web_bundle_check_now(AppHandle app, std::shared_ptr<WebBundle> state) {
    // The check's result is not the answer: the status shows what the check recorded.
    const CheckResult ignored = co_await run_web_bundle_check(app, state);
    (void)ignored;  // the status tells it
    auto read_status = [&state] { return bundle_status(*state); };
    const WebBundleStatus status = co_await run_blocking(std::move(read_status));
    co_return CommandReply::value(status_json(status));
}

Awaitable<CommandReply> web_bundle_apply(AppHandle app, std::shared_ptr<WebBundle> state) {
    if (!read_marker(state->paths.root, Marker::Pending)) {
        co_return CommandReply::value(nlohmann::ordered_json(false));
    }
    // The next process activates the bundle; this call is never answered. A program that cannot
    // be started again leaves this one running, and the page hears why.
    if (auto restarted = app->restart(); !restarted) {
        co_return CommandReply::message(restarted.error());
    }
    co_return CommandReply::no_answer();
}

}  // namespace

WebBundleStatus bundle_status(const WebBundle& bundle) {
    // 1.
    const State state = load_bundle_state(bundle.paths);
    // 2. Served from a downloaded bundle only when it is newer than the built-in front end.
    std::optional<std::string> installed = active_version(bundle.paths);
    const auto baked = parse_bundle_version(bundle.paths.baked_version);
    if (installed && !(baked && *parse_bundle_version(*installed) > *baked)) installed.reset();
    // 3.-4.
    return WebBundleStatus{
        .installed = std::move(installed),
        .pending = read_marker(bundle.paths.root, Marker::Pending),
        .last_check = state.last_check,
        .last_error = state.last_error,
        .shell_update_needed = state.shell_update_needed,
    };
}

nlohmann::ordered_json status_json(const WebBundleStatus& status) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["installed"] = optional_text(status.installed);
    out["pending"] = optional_text(status.pending);
    out["last_check"] = optional_text(status.last_check);
    out["last_error"] = optional_text(status.last_error);
    out["shell_update_needed"] = status.shell_update_needed;
    return out;
}

void register_web_bundle_commands(commands::ProductRouter& router) {
    router.add<"web_bundle_booted">(&web_bundle_booted);
    router.add<"web_bundle_status">(&web_bundle_status);
    router.add<"web_bundle_check_now">(&web_bundle_check_now);
    router.add<"web_bundle_apply">(&web_bundle_apply);
}

}  // namespace tavro::web_bundle
