// Push notification commands. This platform has no push service: every push command fails with the
// error record `PushError` {"code": "NotSupported", "message": "Push notifications are
// Android-only"}; push_set_tags first refuses a list of more than kMaxPushTags entries with
// {"code": "Invalid", "message": "too many conversations"}. The entries themselves are read (the
// dispatcher refuses an entry that does not read) but not used.
//
// The commands keep no state, take no lock and run as tasks of their own on the async runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "commands/product_router.h"
#include "runtime/app.h"
#include "runtime/awaitable.h"
#include "runtime/command_call.h"

namespace tavro::shell {

inline constexpr std::size_t kMaxPushTags = 2000;

// The push settings of one conversation; read as an object or as an array of 3 to 5 values.
struct PushTag {
    std::string tag;
    std::string title;
    std::string route;
    bool muted = false;
    std::optional<std::int64_t> muted_until;

    static const json::RecordFields<PushTag>& json_fields();
};

// The error record of every push command.
struct PushError {
    std::string code;
    std::string message;

    friend bool operator==(const PushError&, const PushError&) = default;
};

// {"code", "message"}, in this order.
void to_json(nlohmann::ordered_json& out, const PushError& error);

[[nodiscard]] PushError make_push_not_supported();

Awaitable<CommandReply> push_register(AppHandle app);
Awaitable<CommandReply> push_unregister(AppHandle app);
Awaitable<CommandReply> push_set_tags(AppHandle app, std::vector<PushTag> entries);
Awaitable<CommandReply> push_take_launch_target(AppHandle app);

void register_push_commands(commands::ProductRouter& router);

}  // namespace tavro::shell
