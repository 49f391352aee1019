/*
 * Runs one update check for a newer web bundle and records how it ended. `run_web_bundle_check`
 * takes the check lock and builds a fetcher. It then hands off to `check_steps`, which resolves
 * the channel, fetches and verifies the signed manifest, judges it, and passes a newer version to
 * `download_and_install`. Every piece of file work goes through `run_blocking`. The outcome is
 * written to "state.json" under the store gate's hold, then logged or emitted.
 * `record_check_result` reloads the record from disk, so a failed version written in the meantime
 * is kept.
 */
#include "web_bundle/update_check.h"

#include <nlohmann/json.hpp>
#include <span>
#include <utility>
#include <vector>

#include "base/diagnostics.h"
#include "base/files.h"
#include "base/text.h"
#include "web_bundle/bundle_install.h"
#include "web_bundle/bundle_state.h"
#include "web_bundle/bundle_store.h"

namespace tavro::web_bundle {

using update_source::BundleError;
using update_source::BundleFetcher;
using update_source::FetcherOptions;

namespace {

// Views the string's bytes without copying; the span is only valid while `text` lives and stays
// unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Steps 4.12 to 4.14 of `run_web_bundle_check` (update_check.h), marked below by their numbers:
// the download into "staging" and the installation, while the version is announced to the
// store's gate.
Awaitable<CheckResult> download_and_install(WebBundle& bundle, BundleFetcher& fetcher,
                                            const Manifest& manifest, const Url& zip_url) {
    // The ticket lives until the coroutine returns, so every exit below ends the announcement,
    // including early failures.
    const auto ticket = bundle.store_gate.announce_install(manifest.version);
    auto prepare = [&paths = bundle.paths] { return prepare_staging(paths); };
    auto staged = co_await run_blocking(std::move(prepare));
    // A staging failure ends the steps before anything is fetched.
    if (!staged) co_return staged.error();
    const std::filesystem::path download = download_path(bundle.paths, manifest.version);
    // Captures `download` by reference; it lives in the coroutine frame across both awaits that
    // use this lambda.
    auto remove_download = [&download] {
        return files::remove_file(download, files::IfMissing::Succeed);
    };
    // 4.12
    auto fetched = co_await fetcher.fetch_to_file(zip_url, kMaxBundleZipBytes, download);
    if (!fetched) {
        (void)co_await run_blocking(remove_download);  // the fetch error tells
        co_return fetched.error();
    }
    // 4.13 Unpacking is file work: off the runtime's workers.
    auto install = [paths = bundle.paths, manifest, download] {
        // Captures its inputs by copy and runs on the blocking pool, away from this coroutine.
        return install_bundle(paths, manifest, download);
    };
    auto installed = co_await run_blocking(std::move(install));
    // A zip refused for its digest was never taken over.
    (void)co_await run_blocking(remove_download);  // see the install
    if (!installed) co_return installed.error();
    // 4.14
    co_return Installed{manifest.version};
}

// Step 4 of `run_web_bundle_check` (update_check.h); its sub-steps 4.1 to 4.14 are marked below
// by their numbers.
Awaitable<CheckResult> check_steps(WebBundle& bundle, BundleFetcher& fetcher,
                                   const std::vector<std::string>& keys) {
    // 4.1
    auto channel = update_source::channel_url(bundle.source);
    // Channel and URL parse failures count as Network errors, not manifest errors.
    if (!channel) co_return BundleError::network(channel.error());
    // 4.2
    auto manifest_url = Url::parse(kManifestFileName, *channel);
    if (!manifest_url) co_return BundleError::network(manifest_url.error());
    auto signature_url = Url::parse(kSignatureFileName, *channel);
    if (!signature_url) co_return BundleError::network(signature_url.error());
    // 4.3
    auto manifest_body = co_await fetcher.fetch_capped(*manifest_url, kMaxManifestBytes);
    if (!manifest_body) co_return manifest_body.error();
    // 4.4 Only once the manifest arrived whole.
    auto signature_body = co_await fetcher.fetch_capped(*signature_url, kMaxSignatureBytes);
    // The signature is only fetched after the manifest arrived within its cap.
    if (!signature_body) co_return signature_body.error();
    // 4.5
    if (!text::is_valid_utf8(*signature_body)) co_return BundleError::bad_signature();
    // 4.6
    auto manifest = verify_manifest(bytes_of(*manifest_body), *signature_body, keys);
    if (!manifest) co_return manifest.error();
    // 4.7
    auto read_newest = [&paths = bundle.paths] { return newest_known_version(paths); };
    const auto newest = co_await run_blocking(std::move(read_newest));
    // 4.8
    const UpdateTarget target{
        .shell_version = bundle.check.shell_version,
        .channel = bundle.source.channel,
        .platform = bundle.check.platform,
        .now = bundle.check.clock ? bundle.check.clock() : now_utc(),
    };
    // 4.9
    auto read_failed = [&paths = bundle.paths] { return load_bundle_state(paths).failed_version; };
    // This read only feeds the verdict; `record_check_result` reads the record again later.
    const auto failed = co_await run_blocking(std::move(read_failed));
    // 4.10
    auto verdict = evaluate_manifest(*manifest, newest, failed, target);
    // NotNewer is not treated as a failure. For example, a manifest that is not newer returns
    // NothingNewer, and the record step then clears `last_error`.
    if (!verdict && verdict.error().kind == BundleError::Kind::NotNewer) co_return NothingNewer{};
    if (!verdict) co_return verdict.error();
    // 4.11
    auto zip_url = Url::parse(manifest->url, *channel);
    // A bad zip URL comes from the manifest's own `url`, so it is reported as BadManifest rather
    // than Network.
    if (!zip_url) co_return BundleError::bad_manifest(zip_url.error());
    // 4.12-4.14
    CheckResult installed = co_await download_and_install(bundle, fetcher, *manifest, *zip_url);
    co_return installed;
}

}  // namespace

Awaitable<CheckResult> run_web_bundle_check(AppHandle app, std::shared_ptr<WebBundle> bundle) {
    // 1.
    auto guard = co_await bundle->check_lock.lock();
    // 2.
    if (!bundle->check.make_fetcher) co_return BundleError::network("no HTTP client");
    // A missing factory or a failed build returns before the record step, so nothing is written to
    // "state.json".
    auto fetcher = bundle->check.make_fetcher(FetcherOptions{});
    if (!fetcher) co_return BundleError::network(fetcher.error());
    // 3.
    const std::vector<std::string> keys =
        bundle->check.trusted_keys ? bundle->check.trusted_keys() : std::vector<std::string>{};
    // 4.
    CheckResult result = co_await check_steps(*bundle, **fetcher, keys);
    // 5. Under the store's gate: a rollback that records its failed version at the same moment
    //    would otherwise be overwritten by this read-modify-write of "state.json".
    const Timestamp checked = bundle->check.clock ? bundle->check.clock() : now_utc();
    auto record = [&bundle, &result, checked] {
        // The hold is taken inside the blocking job, so waiting for the gate occupies a pool
        // thread rather than the async runtime. It is released when the lambda returns.
        const auto hold = bundle->store_gate.hold();
        record_check_result(bundle->paths, result, checked);
    };
    // The by-reference captures stay valid because this await finishes before `bundle` and
    // `result` go out of scope.
    co_await run_blocking(std::move(record));
    // 6.
    if (const auto* error = std::get_if<BundleError>(&result)) {
        diag_line(DiagTag::WebBundle, with_context("check failed", error->message));
    } else if (const auto* installed = std::get_if<Installed>(&result)) {
        // Emitted only after the record step, so a reader that reacts to the event already finds
        // the install in "state.json".
        app->emit(kBundleReadyEvent, nlohmann::ordered_json{{"version", installed->version}});
    }
    // 7. The fetcher goes before the lock.
    fetcher->reset();
    // The check lock's guard is released as the coroutine ends, after the fetcher was reset above.
    co_return result;
}

void record_check_result(const WebBundlePaths& paths, const CheckResult& result, Timestamp now) {
    // The record as the disk holds it now, not as the check read it.
    State state = load_bundle_state(paths);
    // The check time is always updated, whatever the result.
    state.last_check = format_rfc3339(now, FractionDigits::Auto, UtcSuffix::PlusZeros);
    if (const auto* error = std::get_if<BundleError>(&result)) {
        state.last_error = error->message;
        // Any other failure kind leaves `shell_update_needed` as it was on disk.
        if (error->kind == BundleError::Kind::ShellUpdateNeeded) state.shell_update_needed = true;
    } else {
        state.last_error.reset();
        // Both Installed and NothingNewer clear the error and the flag.
        state.shell_update_needed = false;
    }
    // `failed_version` is saved exactly as loaded, so a rollback's record is kept.
    save_bundle_state(paths.root, state);
}

}  // namespace tavro::web_bundle
