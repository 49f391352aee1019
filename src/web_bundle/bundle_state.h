// The `State` record of the web-bundle store and its file "state.json": the outcome of the last
// update check and of the last rollback.
//
// Written form: one compact JSON object with all four keys in declared order, absent texts as null,
// no trailing line break; the default `State` is the 87-byte text
//   {"last_check":null,"last_error":null,"shell_update_needed":false,"failed_version":null}
// Read form: strict JSON, either an object (unknown keys ignored, a field key twice refused,
// `shell_update_needed` required, the texts string, null or missing) or an array of exactly the
// four values in declared order. Anything else reads as the default `State`.
//
// Saving is a read-modify-write of the whole record by the caller: a save does not merge with one
// made in between, the later rename wins.
//
// Blocking file-system calls on the caller's thread; any thread. Neither load nor save reports a
// failure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "web_bundle/web_bundle_paths.h"

namespace tavro::json {
template <class T>
class RecordFields;
}  // namespace tavro::json

namespace tavro::web_bundle {

inline constexpr std::string_view kStateFileName = "state.json";

struct State {
    // When the last update check finished, UTC, RFC 3339 with "+00:00".
    std::optional<std::string> last_check{};
    // Why the last check failed, or the message of the last rollback.
    std::optional<std::string> last_error{};
    // A bundle was refused because it needs a newer shell.
    bool shell_update_needed = false;
    // The version the last rollback took away; a manifest of exactly this text is refused.
    std::optional<std::string> failed_version{};

    friend bool operator==(const State&, const State&) = default;

    // The fields in declared order, for the strict JSON reader.
    static const json::RecordFields<State>& json_fields();
};

// The written form of `state`.
[[nodiscard]] std::string state_json_text(const State& state);

// Reads the text of "state.json" by the read form.
[[nodiscard]] Result<State> parse_state_json(std::string_view text);

// The stored record, or the default `State` when the file is missing, unreadable or invalid.
[[nodiscard]] State load_bundle_state(const WebBundlePaths& paths);

// Creates the root if needed and replaces "state.json". Nothing is answered: a failed write leaves
// the old file and prints a diagnostic line saying so.
void save_bundle_state(const std::filesystem::path& root, const State& state);

// At start-up, before anything saves the state: the temporary "state.tmp" that a save cut short in
// an earlier run left in `root`, removed (a regular file only; a failure is passed over).
void remove_bundle_state_leftover(const std::filesystem::path& root);

}  // namespace tavro::web_bundle
