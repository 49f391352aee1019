#include "web_bundle/probation.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "web_bundle/bundle_state.h"
#include "web_bundle/bundle_store.h"
#include "web_bundle/bundle_version.h"

namespace tavro::web_bundle {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRemovingSuffix = ".removing.partial";
// "{name}.removing-{n}.partial" while "{name}.removing.partial" is taken; this many names are tried.
constexpr std::string_view kRemovingInfix = ".removing-";
constexpr int kRemovingNames = 16;

// Removes a marker; creating the root first, as every removal does. Failures are passed over.
void remove_marker(const fs::path& root, Marker marker) {
    (void)set_marker(root, marker, std::nullopt);  // passed over
}

// The strike counter goes the same way as a marker.
Status remove_strikes(const fs::path& root) {
    TAVRO_TRY(create_root(root));
    return files::remove_file(root / kStrikesFileName, files::IfMissing::Succeed);
}

bool holds_index(const fs::path& folder) {
    std::error_code error;
    return fs::is_regular_file(folder / kIndexFileName, error);
}

// Step 1 of `reconcile_bundles_on_start`: whether any marker was dropped.
bool drop_markers_not_newer(const WebBundlePaths& paths) {
    const auto baked = parse_bundle_version(paths.baked_version);
    if (!baked) return false;
    bool dropped = false;
    for (const Marker marker :
         {Marker::Pending, Marker::Current, Marker::Previous, Marker::Probation}) {
        const auto version = read_marker(paths.root, marker);
        if (!version || *parse_bundle_version(*version) > *baked) continue;
        remove_marker(paths.root, marker);
        dropped = true;
    }
    return dropped;
}

// Step 5 of `reconcile_bundles_on_start`, for the pending version `pending` whose folder holds
// index.html.
std::optional<std::string> promote(const WebBundlePaths& paths, const std::string& pending) {
    const fs::path& root = paths.root;
    // 5.2 An unconfirmed bundle never becomes previous. "previous" is written before "probation"
    //     names P, so a start that finds "probation" set after a cut finds "previous" already
    //     chosen as this rule chose it, whichever bundle was on probation before.
    const std::optional<std::string> keep_as_previous = read_marker(root, Marker::Probation)
                                                            ? read_marker(root, Marker::Previous)
                                                            : active_version(paths);
    // 5.3
    const auto previous = keep_as_previous ? std::optional<std::string_view>(*keep_as_previous)
                                           : std::optional<std::string_view>();
    if (!set_marker(root, Marker::Previous, previous)) return std::nullopt;
    // 5.4 A count is read against whatever "probation" names: one left by a rollback cut short
    //     after it had removed "probation" would fail P at the next start before P was ever
    //     served. What cannot be removed must read as no count.
    (void)remove_strikes(root);  // checked by reading
    if (read_strikes(root) != 0) return std::nullopt;
    // 5.5
    if (!set_marker(root, Marker::Probation, pending)) return std::nullopt;
    // 5.6
    if (!set_marker(root, Marker::Current, pending)) return std::nullopt;
    // 5.7
    remove_marker(root, Marker::Pending);
    // 5.8
    prune_bundles(paths);
    // 5.9
    return pending;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The folder `name` renamed, in one step, to a name that only a prune touches:
// "{name}.removing.partial", or "{name}.removing-{n}.partial" while a leftover of an earlier
// deletion holds that name. Nothing when it cannot be renamed (it is missing, or the rename fails).
std::optional<fs::path> rename_out_of_store(const fs::path& root, std::string_view name) {
    const fs::path folder = root / name;
    for (int attempt = 0; attempt < kRemovingNames; ++attempt) {
        std::string doomed_name(name);
        if (attempt == 0) {
            doomed_name += kRemovingSuffix;
        } else {
            doomed_name.append(kRemovingInfix)
                .append(std::to_string(attempt))
                .append(kPartialSuffix);
        }
        const fs::path doomed = root / doomed_name;
        std::error_code error;
        fs::rename(folder, doomed, error);
        if (!error) return doomed;
        // Only a name that is taken is worth another try.
        if (error != std::errc::directory_not_empty && error != std::errc::file_exists) break;
    }
    return std::nullopt;
}

// Whether `name` is one that `rename_out_of_store` gives.
bool is_deletion_leftover(std::string_view name) {
    if (!ends_with(name, kPartialSuffix)) return false;
    const std::string_view stem = name.substr(0, name.size() - kPartialSuffix.size());
    constexpr std::string_view kRemovingStem = ".removing";
    if (ends_with(stem, kRemovingStem)) return stem.size() > kRemovingStem.size();
    const std::size_t infix = stem.rfind(kRemovingInfix);
    if (infix == std::string_view::npos || infix == 0) return false;
    const std::string_view number = stem.substr(infix + kRemovingInfix.size());
    return !number.empty() &&
           std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `job` on `worker`, or on this thread without one.
void run_on(const StoreWorker& worker, std::move_only_function<void()> job) {
    if (worker) {
        worker(std::move(job));
    } else {
        job();
    }
}

// A folder that is out of the store's names goes now, or once `hold`'s gate is let go.
void dispose(const fs::path& folder, StoreGate::Hold* hold) {
    if (hold != nullptr) {
        hold->delete_after(folder);
    } else {
        (void)files::remove_tree(folder, files::IfMissing::Succeed);  // left: next prune
    }
}

}  // namespace

void remove_bundle_folder(const fs::path& root, std::string_view name, StoreGate::Hold* hold) {
    const fs::path folder = root / name;
    if (auto moved = rename_out_of_store(root, name)) {
        dispose(*moved, hold);
        return;
    }
    // Under the gate a deletion would keep the page's confirmation waiting: the folder stays, no
    // marker names it any more, and a later prune takes it. At start nothing waits: it goes now.
    if (hold != nullptr) return;
    (void)files::remove_tree(folder, files::IfMissing::Succeed);  // a left folder goes at a prune
}

std::optional<std::string> reconcile_bundles_on_start(const WebBundlePaths& paths) {
    const fs::path& root = paths.root;
    // 1.
    const bool dropped = drop_markers_not_newer(paths);
    // 2. Removing creates the root, so a start without an active bundle always has the folder.
    if (!active_version(paths)) {
        remove_marker(root, Marker::Probation);
        (void)remove_strikes(root);  // a left count only counts on
    }
    // 3.
    if (dropped) prune_bundles(paths);
    // 4.
    if (read_marker(root, Marker::Probation) && read_strikes(root) > 1) {
        (void)rollback_bundle(paths, kReasonUnconfirmedTwice);  // on record in state.json
    }
    // 5.
    if (const auto pending = read_marker(root, Marker::Pending)) {
        if (holds_index(root / *pending)) return promote(paths, *pending);
        // 5.1 The folder waits for the next prune.
        remove_marker(root, Marker::Pending);
    }
    // 6.
    return read_marker(root, Marker::Probation);
}

void clear_leftovers_at_start(const WebBundlePaths& paths, const StoreWorker& worker) {
    const fs::path& root = paths.root;
    // 1. Out of the way before any check can make a new one.
    (void)rename_out_of_store(root, kStagingFolderName);  // left: the next prune
    // 2.
    std::vector<fs::path> doomed;
    std::error_code error;
    fs::directory_iterator entries(root, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        std::error_code kind_error;
        if (is_deletion_leftover(entries->path().filename().string()) &&
            entries->symlink_status(kind_error).type() == fs::file_type::directory) {
            doomed.push_back(entries->path());
        }
    }
    if (doomed.empty()) return;
    // 3.
    run_on(worker, [doomed = std::move(doomed)] {
        for (const fs::path& folder : doomed) {
            (void)files::remove_tree(folder, files::IfMissing::Succeed);  // left: next start
        }
    });
}

std::optional<std::string> check_boot_probation(const WebBundlePaths& paths, StoreGate& gate) {
    // What the rollback removes is deleted when this hold goes, after the gate is let go.
    auto hold = gate.hold();
    const fs::path& root = paths.root;
    // 1.
    if (!read_marker(root, Marker::Probation)) return std::nullopt;
    // 2. A counter at its largest value stays there instead of wrapping round to 0.
    const std::uint32_t strikes = read_strikes(root);
    const std::uint32_t n =
        strikes == std::numeric_limits<std::uint32_t>::max() ? strikes : strikes + 1;
    // 3.
    if (create_root(root)) (void)write_strikes(root, n);  // unwritten: the count stays
    // 4.
    if (n <= 1) return std::nullopt;
    return rollback_bundle(paths, kReasonDidNotConfirm, &hold);
}

bool confirm_boot(const WebBundlePaths& paths, StoreGate& gate, const StoreWorker& worker) {
    const auto hold = gate.hold();
    const fs::path& root = paths.root;
    // 1.
    (void)remove_strikes(root);  // a left count only counts on
    // 2.
    if (!read_marker(root, Marker::Probation)) return false;
    // 3.
    if (!create_root(root)) return false;
    // 4.
    const bool ended =
        files::remove_file(root / marker_name(Marker::Probation), files::IfMissing::Succeed)
            .has_value();
    // 5.
    run_on(worker, [root] {
        (void)files::sync_folder(root);  // best effort
    });
    return ended;
}

std::optional<std::string> rollback_bundle(const WebBundlePaths& paths, std::string_view reason,
                                           StoreGate::Hold* hold) {
    const fs::path& root = paths.root;
    // 1.
    std::optional<std::string> failed = read_marker(root, Marker::Probation);
    if (!failed) failed = read_marker(root, Marker::Current);
    // 2. On record first: a kill later on must not let a later check install it again.
    State state = load_bundle_state(paths);
    state.failed_version = failed;
    state.last_error = "rolled back " + failed.value_or("?") + ": " + std::string(reason);
    save_bundle_state(root, state);
    // 3. A "current" that is not the failed version is what an earlier rollback, cut short after
    //    it had removed "previous", restored: it stays.
    if (const auto previous = read_marker(root, Marker::Previous)) {
        (void)set_marker(root, Marker::Current, *previous);  // the markers are read again at start
    } else if (read_marker(root, Marker::Current) == failed) {
        remove_marker(root, Marker::Current);
    }
    // 4.
    remove_marker(root, Marker::Previous);
    remove_marker(root, Marker::Probation);
    (void)remove_strikes(root);  // a left count only counts on
    // 5.
    if (failed) remove_bundle_folder(root, *failed, hold);
    // 6.
    prune_bundles(paths, hold);
    // 7.
    return failed;
}

void prune_bundles(const WebBundlePaths& paths, StoreGate::Hold* hold) {
    const fs::path& root = paths.root;
    const std::span<const std::string> installing =
        hold != nullptr ? hold->installing() : std::span<const std::string>();
    // 1.
    std::vector<std::string> keep(installing.begin(), installing.end());
    if (auto active = active_version(paths)) keep.push_back(std::move(*active));
    if (auto previous = read_marker(root, Marker::Previous)) keep.push_back(std::move(*previous));
    if (auto pending = read_marker(root, Marker::Pending)) keep.push_back(std::move(*pending));

    // 2. The names first, so that deleting never disturbs the listing.
    std::vector<std::string> doomed;
    std::error_code error;
    fs::directory_iterator entries(root, error);
    if (!error) {
        for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
            if (error) break;
            const std::string name = it->path().filename().string();
            // 3. Only folders named as versions or unfinished unpacks are candidates.
            const bool version = is_bundle_version(name);
            if (!version && !ends_with(name, kPartialSuffix)) continue;
            if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
            std::error_code kind_error;
            if (it->symlink_status(kind_error).type() != fs::file_type::directory) continue;
            doomed.push_back(name);
        }
    }
    for (const std::string& name : doomed) {
        if (is_bundle_version(name)) {
            remove_bundle_folder(root, name, hold);
        } else {
            // Already a name only a prune touches.
            dispose(root / name, hold);
        }
    }
    // 4. Out of the way under the gate, so an install that starts next makes a fresh one.
    if (installing.empty()) {
        if (hold != nullptr) {
            if (auto moved = rename_out_of_store(root, kStagingFolderName)) dispose(*moved, hold);
        } else {
            (void)files::remove_tree(root / kStagingFolderName,  // left: next prune
                                     files::IfMissing::Succeed);
        }
    }
}

}  // namespace tavro::web_bundle
