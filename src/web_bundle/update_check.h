// One complete check of the update server for a newer web bundle: fetch and verify the signed
// manifest, judge it, download and install the bundle, record the outcome, tell the front end.
//
// `run_web_bundle_check`, in this order:
//   1. the check lock of `WebBundle` is taken, first come first served; a waiting check runs in
//      full once it has it;
//   2. the fetcher is built (bundle_fetcher.h); when it cannot be, the result is Network with its
//      text and nothing is recorded, printed or emitted;
//   3. the trusted keys are taken;
//   4. the steps, the first failure ending them with its error:
//      1. the channel URL (Network with the parser's text);
//      2. "latest.json" and "latest.json.minisig" resolved against it (Network);
//      3. the manifest fetched, at most 65,536 bytes;
//      4. then the signature, at most 4,096 bytes;
//      5. the signature must be UTF-8, else BadSignature;
//      6. `verify_manifest`;
//      7. the newest known version;
//      8. the current time;
//      9. the failed version from "state.json";
//      10. `evaluate_manifest`; NotNewer ends the steps with "nothing newer";
//      11. the manifest's `url` resolved against the channel URL (BadManifest with the parser's
//          text);
//      12. the zip downloaded into "staging", at most 209,715,200 bytes;
//      13. `install_bundle`;
//      14. the result is "installed" with the version;
//   5. `record_check_result`, under the store's gate, so that it never undoes what a rollback
//      records at the same moment;
//   6. a failure is printed "[web-bundle] check failed: {}"; an install emits "web-bundle-ready"
//      {"version"} while the lock is still held, after "state.json" already shows it;
//   7. the lock is released and the result returned.
// From step 4.12 to the end of step 4.13 the version is announced to the store's gate, so that a
// watchdog's prune leaves the download and the new folder alone.
//
// `record_check_result` reads "state.json" afresh, sets `last_check` to now (UTC, "+00:00"), and:
// installed or nothing newer: `last_error` null and `shell_update_needed` false; ShellUpdateNeeded:
// the error's text and true; any other failure: the error's text, the flag kept. `failed_version`
// is always kept. Its own failures are passed over.
//
// Concurrency: the check runs in its caller's task on the asynchronous runtime; all its file work
// (the store's markers and state, staging, the installation) runs on the blocking pool through
// `run_blocking`. Callers: the web-bundle task and web_bundle_check_now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/app.h"
#include "runtime/awaitable.h"
#include "update_source/bundle_error.h"
#include "web_bundle/web_bundle.h"

namespace tavro::web_bundle {

inline constexpr std::string_view kManifestFileName = "latest.json";
inline constexpr std::string_view kSignatureFileName = "latest.json.minisig";
inline constexpr std::string_view kBundleReadyEvent = "web-bundle-ready";

// The caps of the signature and the bundle zip a check fetches (the manifest's: manifest.h).
inline constexpr std::size_t kMaxSignatureBytes = 4'096;
inline constexpr std::uint64_t kMaxBundleZipBytes = 209'715'200;

// A newer bundle was installed and waits for the next start.
struct Installed {
    std::string version;
    friend bool operator==(const Installed&, const Installed&) = default;
};
// The server offers nothing newer than what the shell has.
struct NothingNewer {
    friend bool operator==(const NothingNewer&, const NothingNewer&) = default;
};
using CheckResult = std::variant<Installed, NothingNewer, update_source::BundleError>;

[[nodiscard]] Awaitable<CheckResult> run_web_bundle_check(AppHandle app,
                                                          std::shared_ptr<WebBundle> bundle);

void record_check_result(const WebBundlePaths& paths, const CheckResult& result,
                         Timestamp now = now_utc());

}  // namespace tavro::web_bundle
