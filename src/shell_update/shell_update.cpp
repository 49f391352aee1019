/*
 * Runs the shell's self-update: one check pass and the background task that repeats it.
 * `check_shell_update` takes the managed `ShellUpdate` state and judges the install on the
 * blocking pool. It then resolves the manifest address and gives an https-only client to
 * `check_for_offer`, which reads the manifest and filters it by platform and version. An offer
 * goes to `download_installer`, which builds its own client, streams the body into an
 * `InstallerFile` under a deadline and verifies it by the trusted keys. Only a verified installer
 * reaches the `downloaded` slot, and `run_shell_update_task` repeats passes until one returns a
 * status, which it stores and emits.
 */
#include "shell_update/shell_update.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/base64.h"
#include "base/diagnostics.h"
#include "base/minisign.h"
#include "net/response_body.h"
#include "runtime/async_runtime.h"
#include "shell_update/release_manifest.h"
#include "update_source/bundle_error.h"
#include "update_source/bundle_fetcher.h"

namespace tavro::shell_update {

namespace {

// Relative: `shell_manifest_url` resolves it against the channel URL with `Url::parse`, so the
// manifest's address follows the configured update source.
constexpr std::string_view kManifestPath = "desktop/latest.json";

// Builds the GET that both the manifest and the installer requests use. `limit` becomes the
// request's body limit, so each request carries its own cap, and the User-Agent carries the own
// version, e.g. "tavro-updater/1.2.0".
net::HttpRequest get_request(const Url& url, std::string_view accept, std::uint64_t limit,
                             const UpdaterSettings& settings) {
    net::HttpRequest request(net::Method::Get, url);
    request.headers = {{"Accept", std::string(accept)},
                       {"User-Agent", "tavro-updater/" + settings.own_version}};
    request.body_limit = limit;
    return request;
}

// The manifest is not signed: its redirects stay on https. The installer is bound by its
// signature and signed version, whatever carries it.
Result<std::shared_ptr<net::HttpClient>> updater_client(const UpdaterSettings& settings,
                                                        net::RedirectPolicy redirects) {
    // A fresh client for each call: `check_shell_update` builds one with https-only redirects and
    // `download_installer` builds one that follows any redirect; the test tweak goes to both.
    return net::HttpClient::create({
        .connect_timeout = settings.limits.connect_timeout,
        .low_speed = settings.limits.low_speed,
        .redirects = redirects,
        .tweak = settings.tweak,
    });
}

// Asked at each download. A failing callback's error passes through as it is; only the fallback to
// the temporary folder adds context to its error.
Result<std::filesystem::path> download_folder(const UpdaterSettings& settings) {
    if (settings.download_folder) return settings.download_folder();
    std::error_code error;
    auto folder = std::filesystem::temp_directory_path(error);
    if (error) return fail(with_context("the folder for temporary files", error.message()));
    return folder;
}

// Step 0 of `check_shell_update` (shell_update.h): whether this install updates itself.
Awaitable<Status> judge_install(const UpdaterSettings& settings) {
    // An unset callback counts as an install that does not update itself, with the same
    // `kNotSelfUpdating` prefix as every other reason.
    if (!settings.install_target) {
        co_return fail(std::string(kNotSelfUpdating) + "no install location is known");
    }
    auto target = settings.install_target();
    // A target that cannot be found fails the same way, with its own error text after the prefix.
    if (!target) co_return fail(std::string(kNotSelfUpdating) + target.error());
    // Named before the await: g++ 12 destroys a lambda made inside a co_await expression twice.
    auto judge = [path = std::move(*target)] { return install_updates_itself(path); };
    // The judgement runs on the blocking pool, off the runtime's workers, and its Status is the
    // pass's answer for step 0.
    co_return co_await run_blocking(std::move(judge));
}

// Steps 2 to 4 of `check_shell_update` (shell_update.h): the offer, or nothing newer.
Awaitable<Result<std::optional<AvailableUpdate>>> check_for_offer(const net::HttpClient& client,
                                                                  const Url& manifest_url,
                                                                  const UpdaterSettings& settings) {
    // 2.
    auto sent = co_await client.send(get_request(manifest_url, "application/json",
                                                 settings.limits.max_manifest_bytes, settings));
    // A transport failure keeps the client's own text, with nothing added.
    if (!sent) co_return fail(std::move(sent.error().message));
    net::HttpResponse response = std::move(*sent);
    // Checked before the 2xx range test, so a 204 ends the pass as no update before any body is
    // read or parsed.
    if (response.status() == 204) co_return std::nullopt;
    // Any other status outside 200-299, e.g. 404 or 500, gives one fixed text that does not
    // include the code.
    if (response.status() < 200 || response.status() > 299) {
        co_return fail(std::string(kManifestFetchFailed));
    }
    // The request's body limit bounds the whole body.
    const net::BodyOptions options;
    auto read = co_await net::read_whole_body(response, options);
    if (!read) co_return fail(std::move(read.error().message));
    const net::Bytes& body = *read;
    // The bytes are viewed as text without a copy; a manifest that does not parse ends the pass
    // with the parser's error.
    const ShellRelease release = TAVRO_CO_TRY(read_release_manifest(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size())));
    // 3. Before the version decides: a manifest without this platform fails even when not newer.
    InstallerLink link = TAVRO_CO_TRY(installer_for(release, settings.platform_key));
    // 4. An own version that does not parse counts as 0.0.0.
    const config::SemanticVersion own =
        config::SemanticVersion::parse(settings.own_version).value_or(config::SemanticVersion{});
    // For example, own "1.2.0" with release 1.3.0 gives an offer and release 1.2.0 gives nothing.
    // An own version of "dev" becomes 0.0.0, so it is offered any release above that.
    if (!is_newer(release.version, own)) co_return std::nullopt;
    // `to_string` writes the version in canonical form, and that form is what the status shows and
    // what the signed-version check compares against.
    co_return AvailableUpdate{release.version.to_string(), std::move(link.url),
                              std::move(link.signature)};
}

// Step 6 of `check_shell_update`: the configured key first; its failure is the answer when no
// other key verifies.
Status verify_by_trusted_key(const UpdaterSettings& settings, const AvailableUpdate& update,
                             std::span<const std::uint8_t> installer) {
    // The configured key is tried first and its Status is kept, so when every key fails the caller
    // sees this key's reason, not the last extra key's.
    Status configured = verify_installer({settings.public_key, settings.require_signed_version},
                                         update.signature, installer, update.version);
    if (configured) return configured;
    // The extra keys are tried in order and the first that verifies wins; their own failures are
    // dropped.
    for (const std::string& key_line : settings.also_trusted_keys) {
        // The form `verify_installer` reads: the base64 of a whole public-key file.
        const std::string key_file =
            std::string(minisign::kUntrustedCommentPrefix) + "key\n" + key_line + "\n";
        if (verify_installer({base64::encode(key_file), settings.require_signed_version},
                             update.signature, installer, update.version)) {
            return {};
        }
    }
    return configured;
}

// Steps 5 and 6 of `check_shell_update`: the verified installer, in a file of its own.
Awaitable<Result<InstallerFile>> download_installer(const AvailableUpdate& update,
                                                    const UpdaterSettings& settings) {
    auto client = TAVRO_CO_TRY(updater_client(settings, net::RedirectPolicy::Follow));
    // Taken before the request goes out, so the deadline also counts the wait for the response
    // headers, not just the body.
    const auto started = std::chrono::steady_clock::now();
    auto sent = co_await client->send(get_request(update.url, "application/octet-stream",
                                                  settings.limits.max_installer_bytes, settings));
    if (!sent) co_return fail(std::move(sent.error().message));
    net::HttpResponse response = std::move(*sent);
    // For example, a 404 gives "Download request failed with status: 404 Not Found", worded by
    // `http_status_text`.
    if (response.status() < 200 || response.status() > 299) {
        co_return fail("Download request failed with status: " +
                       update_source::http_status_text(response.status()));
    }
    // Streamed into the file as it arrives: memory stays the same whatever the installer's size.
    const auto folder = TAVRO_CO_TRY(download_folder(settings));
    InstallerFile installer = TAVRO_CO_TRY(InstallerFile::create(folder));
    // Checked at every piece; a server that sends nothing at all meets the low-speed limit first.
    const std::chrono::seconds allowed =
        installer_time_limit(settings.limits, response.content_length());
    const auto deadline = started + allowed;
    // The sink captures `installer` by reference; it is called only inside the `read_body` await
    // below, while this frame still holds the file.
    const net::BodySink append = [&installer, deadline, allowed](net::Bytes piece) -> Status {
        // The clock is read before each piece is written, so a transfer past its deadline fails at
        // the next piece that arrives.
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail("the installer did not arrive within " + std::to_string(allowed.count()) +
                        " s");
        }
        // An append failure becomes the sink's Status, and `read_body`'s failure then ends the
        // pass with it.
        return installer.append(piece);
    };
    const net::BodyOptions options;
    auto read = co_await net::read_body(response, append, options);
    if (!read) co_return fail(std::move(read.error().message));
    // The file is finished before verification takes the installer's bytes from it.
    TAVRO_CO_TRY(installer.finish());
    // A failed verification fails the pass, so the caller never receives an unverified installer.
    TAVRO_CO_TRY(verify_by_trusted_key(settings, update, installer.bytes()));
    co_return installer;
}

}  // namespace

// With the default limits and no announced length, the 268,435,456-byte cap at 16,384 B/s gives
// 16,384 s.
std::chrono::seconds installer_time_limit(const UpdateLimits& limits,
                                          std::optional<std::uint64_t> length) {
    const std::uint64_t bytes =
        std::min(length.value_or(limits.max_installer_bytes), limits.max_installer_bytes);
    // A zero rate would divide by zero below, so the floor alone is the limit.
    if (limits.installer_min_rate == 0) return limits.installer_min_time;
    const std::uint64_t rate = limits.installer_min_rate;
    // Integer division truncates: 1,000,000 bytes at 16,384 B/s gives 61 s, not 61.03.
    const auto needed = std::chrono::seconds(bytes / rate);
    return std::max(needed, limits.installer_min_time);
}

// The version and the source are filled before the section is looked at, so they are set even when
// the plugin section is missing or is not an object.
UpdaterSettings updater_settings(const config::ApplicationConfig& config) {
    UpdaterSettings settings;
    settings.own_version = config.version;
    settings.source = update_source::configured_update_source(config);
    const nlohmann::json* section = config.plugin_settings(kPluginSettingsKey);
    if (section == nullptr || !section->is_object()) return settings;
    if (const auto key = section->find("pubkey"); key != section->end() && key->is_string()) {
        settings.public_key = key->get<std::string>();
    }
    // A value that is not a boolean is ignored, so the string "true" leaves the default, false.
    if (const auto required = section->find("requireSignedVersion");
        required != section->end() && required->is_boolean()) {
        settings.require_signed_version = required->get<bool>();
    }
    return settings;
}

// `ordered_json` keeps insertion order, so "kind" comes before "version" in both the ready event
// and the status command's reply.
nlohmann::ordered_json status_json(const ShellUpdateStatus& status) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["kind"] = status.kind;
    out["version"] = status.version;
    return out;
}

Result<Url> shell_manifest_url(const update_source::UpdateSource& source) {
    // Only the message is kept: the BundleError's Network kind is lost once it becomes a plain
    // failure.
    const auto network = [](const std::string& reason) {
        return fail(update_source::BundleError::network(reason).message);
    };
    auto channel = update_source::channel_url(source);
    if (!channel) return network(channel.error());
    auto url = Url::parse(kManifestPath, *channel);
    if (!url) return network(url.error());
    return std::move(*url);
}

Awaitable<CheckOutcome> check_shell_update(AppHandle app) {
    // The state is looked up on each pass; without it the pass fails rather than running.
    auto shell = app->try_state<ShellUpdate>();
    if (shell == nullptr) co_return fail("the update state is not managed");
    const UpdaterSettings& settings = shell->settings;
    // 0.
    auto judged = co_await judge_install(settings);
    // A refused install ends the pass before any address is formed or any request is sent.
    TAVRO_CO_TRY(std::move(judged));
    // 1.
    const Url manifest_url = TAVRO_CO_TRY(shell_manifest_url(settings.source));
    // Checked on the resolved URL before a client exists, so a plain-http source sends nothing.
    if (manifest_url.scheme() != "https") co_return fail(std::string(kInsecureEndpoint));
    auto client = TAVRO_CO_TRY(updater_client(settings, net::RedirectPolicy::FollowHttpsOnly));
    // 2.-4.
    auto checked = co_await check_for_offer(*client, manifest_url, settings);
    auto offer = TAVRO_CO_TRY(std::move(checked));
    // No offer (a 204, or a release that is not newer) ends the pass without a download.
    if (!offer) co_return std::nullopt;
    // 5.-6.
    auto downloaded = co_await download_installer(*offer, settings);
    InstallerFile installer = TAVRO_CO_TRY(std::move(downloaded));
    // 7.
    ShellUpdateStatus status;
    status.version = offer->version;
    // With the lock poisoned the status is still returned and emitted, while `shell_update_apply`
    // later answers with the poisoned-lock text.
    if (auto slot = shell->downloaded.lock()) {
        **slot = DownloadedUpdate{std::move(*offer), std::move(installer)};
    }
    // 8.
    co_return status;
}

// Emitting does not depend on the store, so with a poisoned status lock the page hears of the
// update while `shell_update_status` answers null.
void store_shell_update_status(ShellUpdate& shell, App& app, const ShellUpdateStatus& status) {
    if (auto slot = shell.status.lock()) **slot = status;
    app.emit(kReadyEvent, status_json(status));
}

Awaitable<void> run_shell_update_task(AppHandle app) {
    auto shell = app->try_state<ShellUpdate>();
    // Without the managed state the task ends with no message, unlike `check_shell_update`, which
    // fails with a text.
    if (shell == nullptr) co_return;
    if (shell->settings.install_target) {
        // If the target cannot be found, the removal is skipped with no message; the judgement
        // after the delay reports the reason.
        if (auto target = shell->settings.install_target()) {
            auto remove = [target = std::move(*target)] { remove_install_leftovers(target); };
            co_await run_blocking(std::move(remove));
        }
    }
    // The delay comes before the judgement, so an install that does not update itself logs its
    // reason only after the delay.
    co_await sleep_for(shell->settings.first_delay);
    // An install that does not update itself says so once, and the task ends.
    const Status judged = co_await judge_install(shell->settings);
    if (!judged) {
        print_diagnostic(DiagTag::ShellUpdate, judged.error());
        co_return;
    }
    // A failed pass and a pass with no update both wait `check_interval`; only a found update ends
    // the loop.
    for (;;) {
        CheckOutcome outcome = co_await check_shell_update(app);
        if (!outcome) {
            print_diagnostic(DiagTag::ShellUpdate, with_context("check failed", outcome.error()));
        } else if (*outcome) {
            store_shell_update_status(*shell, *app, **outcome);
            co_return;
        }
        co_await sleep_for(shell->settings.check_interval);
    }
}

void start_shell_update_task(const AppHandle& app) {
    (void)app->spawn_task("shell update", run_shell_update_task(app));  // runs until shutdown
}

}  // namespace tavro::shell_update
