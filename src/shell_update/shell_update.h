// The shell's self-update: the managed state `ShellUpdate`, the address of the shell's release
// manifest, one check (`check_shell_update`) and the task that runs it until an update is ready.
//
// `ShellUpdate` holds the updater's fixed settings and two values, each behind its own poisoning
// mutex (runtime/guarded.h): `status`, the last update found (`ShellUpdateStatus`), and
// `downloaded`, the update with its installer, verified, in a file that no one can open by name
// (installer.h). Each store replaces the value; nothing clears one. Nothing of it outlives the
// process.
//
// `check_shell_update`, one pass:
//   0. whether this install updates itself (installer.h, `install_updates_itself` on the settings'
//      `install_target`, on the blocking pool): an install that a package manager keeps, or whose
//      program is not this user's to replace, fails the pass with the reason before any request,
//      so nothing is downloaded that could not be installed;
//   1. the channel URL of the update source (the settings' `source`, the one the web bundle's
//      updates come from) and the manifest URL ("desktop/latest.json" resolved against it), else
//      "network: {the URL parser's text}"; an endpoint that is not https: "The configured updater
//      endpoint must use a secure protocol like `https`.";
//   2. GET it (Accept "application/json", our User-Agent; redirects followed to https only, as the
//      manifest is not signed): a transport failure is the client's text; 204 is no update;
//      another status outside 200-299 "Could not fetch a valid release JSON from the remote"; the
//      body read under the manifest cap and read as a release manifest (release_manifest.h);
//   3. the installer of this build's platform key, before the version is looked at;
//   4. not newer than the shell's own version: no update;
//   5. GET the installer (Accept "application/octet-stream"; http or https, redirects followed to
//      either: the installer is bound by its signature and signed version, not by its transport):
//      a status outside 200-299 "Download request failed with status: {code and reason}"; the body
//      streamed into an `InstallerFile` in the download folder, under the installer cap, until
//      `installer_time_limit` after the request went out: "the installer did not arrive within
//      {n} s";
//   6. its signature and signed version verified from that file (release_manifest.h) by the
//      configured key, or else by one of `also_trusted_keys`; the configured key's failure is the
//      one reported;
//   7. `downloaded` replaced by the update and its bytes (a poisoned lock stores nothing);
//   8. the status {"kind": "restart", "version": the announced version, canonical}.
// Every pass builds its client afresh; only step 7 outlives it.
//
// `run_shell_update_task`: first the new files an install cut short left beside the install target
// are removed (on the blocking pool); after the first delay (20 s), an install that does not update
// itself (step 0 above) says why in one line "[shell-update] {reason}" and the task ends; else
// passes until one finds an update, each failure one line "[shell-update] check failed: {}", the
// check interval (`update_source::kCheckInterval`) from the end of one pass to the start of the
// next. A found
// update goes to `store_shell_update_status` (the status stored, then "shell-update-ready" emitted
// with it, also when the lock is poisoned) and the task ends: a process stores at most one update.
//
// Threads: the task and its passes on the runtime's workers; no lock is held across an await. The
// commands (shell_update_commands.h) run on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/url.h"
#include "config/application_config.h"
#include "net/http_client.h"
#include "runtime/app.h"
#include "runtime/awaitable.h"
#include "runtime/guarded.h"
#include "shell_update/installer.h"
#include "update_source/update_source.h"

namespace tavro::shell_update {

// The key of the updater's settings in the configuration's plugin settings.
inline constexpr std::string_view kPluginSettingsKey = "updater";
inline constexpr std::string_view kReadyEvent = "shell-update-ready";
inline constexpr std::string_view kRestartKind = "restart";
inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kManifestFetchFailed =
    "Could not fetch a valid release JSON from the remote";

// The platform key of this build: the system and the architecture, "linux-x86_64".
#if defined(__x86_64__)
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatformKey = "linux-aarch64";
#elif defined(__i386__)
inline constexpr std::string_view kPlatformKey = "linux-i686";
#elif defined(__arm__)
inline constexpr std::string_view kPlatformKey = "linux-armv7";
#else
#error "no updater platform key for this architecture"
#endif

// The limits the updater's requests run under.
struct UpdateLimits {
    std::chrono::milliseconds connect_timeout{30'000};
    // A transfer slower than this for this long is abandoned.
    net::LowSpeedLimit low_speed{.bytes_per_second = 1'024, .duration = std::chrono::seconds(60)};
    std::size_t max_manifest_bytes = 1'048'576;
    std::uint64_t max_installer_bytes = 268'435'456;
    // The whole installer download may take the time its announced length needs at this average
    // rate (the cap's length when it announces none), and at least `installer_min_time`: a server
    // that trickles just above the low-speed limit cannot hold the pass for days.
    std::uint32_t installer_min_rate = 16'384;  // bytes per second
    std::chrono::seconds installer_min_time{600};
};

// How long the installer download may take when the answer announces `length` (installer_min_rate,
// installer_min_time above); a length past the cap counts as the cap.
[[nodiscard]] std::chrono::seconds installer_time_limit(const UpdateLimits& limits,
                                                        std::optional<std::uint64_t> length);

struct UpdaterSettings {
    // "pubkey": the standard base64 text of a whole minisign public-key file.
    std::string public_key;
    // Keys trusted besides it, as 56-character base64 key lines. A product build has none; a test
    // build adds the development key with which the end-to-end tests sign the builds they publish.
    std::vector<std::string> also_trusted_keys{};
    // "requireSignedVersion".
    bool require_signed_version = false;
    // The shell's own version, which an offer must be newer than.
    std::string own_version;
    // Where the release manifest is published: the update source of the web bundle's updates.
    update_source::UpdateSource source{};
    std::string platform_key{kPlatformKey};
    // The file an update replaces (the running executable, or the AppImage); asked at each pass,
    // whose step 0 judges it, and at apply.
    std::function<Result<std::filesystem::path>()> install_target{};
    // Where a downloaded installer's file is made (created 0700 when missing); asked at each
    // download. Unset: the system's folder for temporary files.
    std::function<Result<std::filesystem::path>()> download_folder{};
    UpdateLimits limits{};
    std::chrono::steady_clock::duration first_delay = std::chrono::seconds(20);
    std::chrono::steady_clock::duration check_interval = update_source::kCheckInterval;
    // Tests reach local servers through this; the product sets none.
    std::shared_ptr<const net::TransferTweak> tweak{};
};

// The "updater" settings of the configuration, its version and its update source
// (`update_source::configured_update_source`). A missing or mistyped "pubkey" leaves it empty
// (every verification then fails), a missing "requireSignedVersion" is false.
[[nodiscard]] UpdaterSettings updater_settings(const config::ApplicationConfig& config);

struct ShellUpdateStatus {
    std::string kind{kRestartKind};
    std::string version;

    friend bool operator==(const ShellUpdateStatus&, const ShellUpdateStatus&) = default;
};

// {"kind": ..., "version": ...}, in that order.
[[nodiscard]] nlohmann::ordered_json status_json(const ShellUpdateStatus& status);

// What a check found: the announced version (canonical) and where its installer is.
struct AvailableUpdate {
    std::string version;
    Url url;
    std::string signature;
};

struct DownloadedUpdate {
    AvailableUpdate update;
    InstallerFile installer;  // verified
};

class ShellUpdate {
public:
    explicit ShellUpdate(UpdaterSettings settings_in) : settings(std::move(settings_in)) {}
    ShellUpdate(const ShellUpdate&) = delete;
    ShellUpdate& operator=(const ShellUpdate&) = delete;

    const UpdaterSettings settings;
    Guarded<std::optional<ShellUpdateStatus>> status;
    Guarded<std::optional<DownloadedUpdate>> downloaded;
};

// The channel URL of `source` with "desktop/latest.json" resolved against it; "network: {}" with
// the URL parser's text.
[[nodiscard]] Result<Url> shell_manifest_url(const update_source::UpdateSource& source);

// No update (nullopt), an update stored (its status), or the pass's error text.
using CheckOutcome = Result<std::optional<ShellUpdateStatus>>;

[[nodiscard]] Awaitable<CheckOutcome> check_shell_update(AppHandle app);

// Stores `status` (not when the lock is poisoned) and emits "shell-update-ready" with it.
void store_shell_update_status(ShellUpdate& shell, App& app, const ShellUpdateStatus& status);

[[nodiscard]] Awaitable<void> run_shell_update_task(AppHandle app);

// Starts the task detached on the App's runtime; nobody keeps its handle.
void start_shell_update_task(const AppHandle& app);

}  // namespace tavro::shell_update
