// Start-up reconciliation, boot probation and rollback of web bundles.
//
// A bundle that an update installed ("pending") becomes current at the next start, on probation:
// the front end must confirm with web_bundle_booted that it booted. The boot watchdog counts a
// strike for each start whose boot window ended unconfirmed; at the second strike the bundle is
// rolled back to the previous one (or, without one, to the front end built into the program), its
// folder is deleted and its version recorded as failed, so no later check installs it again.
//
// The whole protocol lives in the store's files (bundle_store.h): each operation reads the markers
// afresh and nothing is kept in memory between calls. None of them returns an error or prints:
// a marker that cannot be read counts as absent, and failed removals and writes are passed over as
// each algorithm below says.
//
// Concurrency: `reconcile_bundles_on_start` runs alone, during set-up, before anything else can see
// the store. The watchdog step and the confirmation take the `StoreGate` (store_gate.h), so they
// never overlap; a prune keeps what a running install announced. Under the gate a folder is only
// renamed out of the store's names; it is deleted once the gate is let go, so a confirmation on
// the main thread never waits for a deletion. Blocking file-system calls on the caller's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web_bundle/store_gate.h"
#include "web_bundle/web_bundle_paths.h"

namespace tavro::web_bundle {

inline constexpr std::string_view kReasonUnconfirmedTwice =
    "the bundle ran its boot window unconfirmed twice";
inline constexpr std::string_view kReasonDidNotConfirm = "the new bundle did not confirm it booted";
inline constexpr std::string_view kStagingFolderName = "staging";
inline constexpr std::string_view kPartialSuffix = ".partial";

// Tidies the store at start and gives the version on probation afterwards, in this order:
//   1. every marker ("pending", "current", "previous", "probation") that names a version not newer
//      than the built-in one is removed (its folder waits for a prune);
//   2. without an active bundle, "probation" and "strikes" are removed;
//   3. when step 1 removed a marker, the store is pruned;
//   4. a bundle on probation with two or more strikes is rolled back;
//   5. a pending version P whose folder holds index.html is promoted:
//      1. without index.html, "pending" is removed and step 6 follows;
//      2. the version to keep as previous: while a bundle is still on probation, the one
//         "previous" names (the unconfirmed bundle is never kept); otherwise the active one;
//      3. "previous" is set to the chosen version, or removed (a failure ends here with nothing);
//      4. "strikes" is removed (a count that still reads as more than 0 ends here with nothing);
//      5. "probation" is set to P (a failure ends here with nothing);
//      6. "current" is set to P (a failure ends here with nothing);
//      7. "pending" is removed;
//      8. the store is pruned;
//      9. the result is P;
//   6. without a promotion, the version "probation" names now, if any.
// A start cut short anywhere in step 5 (a kill, a power cut) leaves a store whose next start
// repeats the promotion: the choice of step 5.2 is on disk before "probation" names P, so the
// repeated step 5.2 chooses the same version, and the bundle served is always confirmed or on
// probation. No count is on disk once "probation" names P, whatever an earlier rollback cut short
// left, so P is judged only by the boot windows it runs itself.
[[nodiscard]] std::optional<std::string> reconcile_bundles_on_start(const WebBundlePaths& paths);

// What writers of the store cut short in an earlier run left, cleared at start, after the
// reconciliation and before anyone else sees the store:
//   1. "staging" (a download or an unpack) is renamed out of the store's names;
//   2. the folders named as a deletion renames them ("{name}.removing.partial",
//      "{name}.removing-{n}.partial"; a kill in the middle leaves them half deleted) are listed;
//   3. they are deleted by `worker`, away from the caller's thread.
// Failures are passed over: what stays goes at the next start or prune.
void clear_leftovers_at_start(const WebBundlePaths& paths, const StoreWorker& worker = {});

// The watchdog step, under the gate:
//   1. nothing on probation: nothing is written and nothing is rolled back;
//   2. n is the strike count plus one (it stays at the largest count);
//   3. "strikes" is written as n (the root created first; failures passed over);
//   4. with n of 2 or more the bundle is rolled back "the new bundle did not confirm it booted".
// Gives the version rolled back, if any.
[[nodiscard]] std::optional<std::string> check_boot_probation(const WebBundlePaths& paths,
                                                              StoreGate& gate);

// The boot confirmation, under the gate:
//   1. "strikes" is removed, always;
//   2. nothing on probation: false;
//   3. the root cannot be created: false;
//   4. "probation" is deleted: true when it is gone afterwards, false on any other failure;
//   5. the root's flush is handed to `worker`, so that after a power cut neither "probation" nor
//      "strikes" comes back to count a strike against a confirmed bundle; the answer does not wait
//      for the disk (a failure changes nothing of the result).
[[nodiscard]] bool confirm_boot(const WebBundlePaths& paths, StoreGate& gate,
                                const StoreWorker& worker = {});

// Rolls the failing bundle back; the caller holds the gate and gives its `hold` (or runs alone at
// start, with none):
//   1. the failed version is the one "probation" names, else the one "current" names;
//   2. "state.json" records `failed_version` and `last_error` "rolled back {version or ?}: {reason}",
//      keeping its other fields;
//   3. "current" is set to what "previous" names; without one, "current" is removed only while it
//      names the failed version;
//   4. "previous", "probation" and "strikes" are removed;
//   5. the failed version's folder is removed;
//   6. the store is pruned (keeping what an install announced);
//   7. the result is the failed version.
// So a rollback that a kill cut short is safe to run again: the failure is on record before any
// marker changes, and a repeated rollback never takes away the bundle an earlier run restored.
[[nodiscard]] std::optional<std::string> rollback_bundle(const WebBundlePaths& paths,
                                                         std::string_view reason,
                                                         StoreGate::Hold* hold = nullptr);

// Deletes what no marker keeps:
//   1. the keep list: the active version, the versions "previous" and "pending" name, and what an
//      install announced to `hold`'s gate;
//   2. the entries of the root are listed (a listing that fails skips to step 4);
//   3. every folder whose name is a bundle version or ends in ".partial" and is not on the keep list
//      is removed; other names and entries that are not folders stay;
//   4. "staging" is removed, unless an install is running.
// With a `hold`, folders are only renamed out of the store's names now and deleted once its gate
// is let go; without one, they are deleted at once.
void prune_bundles(const WebBundlePaths& paths, StoreGate::Hold* hold = nullptr);

// Removes the folder `name` in `root` so that a crash part-way never leaves a half-deleted folder
// under its own name: it is first renamed to "{name}.removing.partial" (or, while a leftover holds
// that name, "{name}.removing-{n}.partial"), which a prune finishes, then deleted: at once, or by
// `hold` once its gate is let go. A folder that cannot be renamed is deleted in place at once
// without a `hold`; with one it stays for a later prune (the gate is held now). Failures are
// passed over.
void remove_bundle_folder(const std::filesystem::path& root, std::string_view name,
                          StoreGate::Hold* hold = nullptr);

}  // namespace tavro::web_bundle
