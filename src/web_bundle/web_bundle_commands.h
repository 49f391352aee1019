// The web-bundle commands of the front end:
//   - web_bundle_booted (task; its store work on the blocking pool, which waits for the store's
//     gate): ends the probation (`confirm_boot`), answers true or false;
//   - web_bundle_status (task; the store's files read on the blocking pool): the
//     `WebBundleStatus`, read afresh;
//   - web_bundle_check_now (task): one complete update check, waiting for a running one first,
//     then the status; a failed check is not an error answer, the status shows it;
//   - web_bundle_apply (task): with a pending bundle the program restarts into it (App::restart)
//     and the call is never answered; without one it answers false. When the program cannot be
//     started again, it keeps running and the call answers the error.
// None of them answers any other error, keeps anything in memory or reads the call's arguments.
//
// `WebBundleStatus` is one JSON object with exactly these keys in this order, null for an absent
// text: "installed" (the active version, only when newer than the built-in one: exactly when the
// front end is served from a downloaded bundle), "pending", "last_check", "last_error",
// "shell_update_needed".
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commands/product_router.h"
#include "web_bundle/web_bundle.h"

namespace tavro::web_bundle {

struct WebBundleStatus {
    std::optional<std::string> installed;
    std::optional<std::string> pending;
    std::optional<std::string> last_check;
    std::optional<std::string> last_error;
    bool shell_update_needed = false;

    friend bool operator==(const WebBundleStatus&, const WebBundleStatus&) = default;
};

// Reads the store afresh; writes nothing and never fails:
//   1. the `State` of "state.json" (the defaults when it is missing or invalid);
//   2. `installed`: the active version when it is newer than the built-in one, else absent;
//   3. `pending`: the version the "pending" marker names;
//   4. the record from these and the three fields of step 1.
[[nodiscard]] WebBundleStatus bundle_status(const WebBundle& bundle);

[[nodiscard]] nlohmann::ordered_json status_json(const WebBundleStatus& status);

void register_web_bundle_commands(commands::ProductRouter& router);

}  // namespace tavro::web_bundle
