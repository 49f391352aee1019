// The command road's own answers to the page, each worded in one place.
//
// Every layer that answers a call for the road — the permission check, the router, the argument
// reader, the answer handle, the platform bridges — takes its text from here, so the page sees one
// wording per situation. Each returns the plain message; the road sends it as a JSON string.
// Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavro::command_texts {

// "Command {name} not allowed by ACL": the permission check refused the call.
[[nodiscard]] std::string not_allowed(std::string_view command);
// "Command {name} not found": no body takes the name.
[[nodiscard]] std::string not_found(std::string_view command);
// "{name}: not supported on this platform": a framework command this platform does not serve.
[[nodiscard]] std::string not_supported(std::string_view command);
// "command {name} ended without an answer": the call was dropped unanswered.
[[nodiscard]] std::string dropped(std::string_view command);
// "command {name} was cancelled": the task that carried the call was stopped by its owner.
[[nodiscard]] std::string cancelled(std::string_view command);
// "command {name} failed: {what}": the body threw.
[[nodiscard]] std::string body_failed(std::string_view command, std::string_view what);
// "invalid args `{key}` for command `{command}`: {cause}".
[[nodiscard]] std::string invalid_args(std::string_view key, std::string_view command,
                                       std::string_view cause);
// "command {command} missing required key {key}".
[[nodiscard]] std::string missing_key(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload".
[[nodiscard]] std::string bytes_payload(std::string_view command, std::string_view key);
// "state not managed for field `{field}` on command `{command}`. You must call `.manage()` before
// using this command".
[[nodiscard]] std::string state_not_managed(std::string_view field, std::string_view command);

}  // namespace tavro::command_texts
