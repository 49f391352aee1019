/*
 * Tests of one update check, run through run_check on a WebBundle built from the shared
 * bundle-update fixture, whose test server publishes a signed manifest, its signature and a zip.
 * Each test looks at the check's outcome flattened to a string by describe(), then at what the
 * check left behind: state.json, the pending marker and the installed files, the events sent to
 * the front end, the URLs the server logged, and the diagnostic lines captured while it ran.
 * Checks share one bundle object and one store, so a later check in a test sees what the earlier
 * ones recorded. The assertions expect every check to record 2026-11-20T12:00:00+00:00 as its
 * time.
 */
#include "web_bundle/update_check.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/diagnostics.h"
#include "config/embedded_config.h"
#include "support/bundle_update_fixture.h"
#include "support/captured_diag_lines.h"
#include "web_bundle/bundle_state.h"
#include "web_bundle/bundle_store.h"

namespace tavro::web_bundle {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using update_source::BundleError;
using update_source::BundleFetcher;
using update_source::FetcherOptions;
using update_source::UpdateSource;

// The server logs each request as this prefix plus the file name, so the expected logs and error
// messages are built from it.
const std::string kChannel = "https://updates.test/updates/stable/";

// Turns the result variant into one comparable string: Installed becomes "installed <version>",
// NothingNewer becomes "nothing newer", and anything else is read as a BundleError and gives its
// message.
std::string describe(const CheckResult& result) {
    if (const auto* installed = std::get_if<Installed>(&result))
        return "installed " + installed->version;
    if (std::holds_alternative<NothingNewer>(result)) return "nothing newer";
    return std::get<BundleError>(result).message;
}

class UpdateCheck : public testing::BundleUpdateFixture {
protected:
    // The base fixture is set up first so that make_bundle builds the bundle over the fixture's
    // paths and settings.
    void SetUp() override {
        BundleUpdateFixture::SetUp();
        bundle_ = make_bundle();
    }

    // Each call is one full check on the same bundle_, so repeated calls within a test build on
    // each other's recorded state and markers.
    std::string check() { return describe(run_check(bundle_)); }

    std::vector<std::string> lines() { return captured_.lines(); }

    // Collects the diagnostic lines printed during the test; the failure table clears it before
    // each case so every case sees only its own lines.
    testing::CapturedDiagLines captured_;
    std::shared_ptr<WebBundle> bundle_;
};

TEST_F(UpdateCheck, InstallsANewerBundleAndTellsTheFrontEnd) {
    publish_version("2026.11.18-1");
    EXPECT_EQ(check(), "installed 2026.11.18-1");
    EXPECT_EQ(read_marker(paths_.root, Marker::Pending), "2026.11.18-1");
    EXPECT_EQ(read_file(paths_.root / "2026.11.18-1" / "index.html"), "<p>2026.11.18-1</p>");
    EXPECT_EQ(read_file(paths_.root / "state.json"),
              R"({"last_check":"2026-11-20T12:00:00+00:00","last_error":null,)"
              R"("shell_update_needed":false,"failed_version":null})");
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].event, "web-bundle-ready");
    EXPECT_EQ(events()[0].json_payload, R"({"version":"2026.11.18-1"})");
    EXPECT_EQ(server_->logged(),
              (std::vector<std::string>{kChannel + "latest.json", kChannel + "latest.json.minisig",
                                        kChannel + "bundle-2026.11.18-1.zip"}));
    // A successful install prints nothing.
    EXPECT_EQ(lines(), std::vector<std::string>{});
    // The next check finds the same version pending: nothing newer, nothing downloaded.
    EXPECT_EQ(check(), "nothing newer");
    // Five requests in all: the three of the install, then only the manifest and its signature,
    // with no second zip download.
    EXPECT_EQ(server_->logged().size(), 5u);
}

// The earlier error and shell-update flag are cleared by a successful check, but failed_version
// outlives it.
TEST_F(UpdateCheck, NothingNewerIsRecordedAsASuccess) {
    State before;
    before.last_error = "earlier";
    before.shell_update_needed = true;
    before.failed_version = "2026.11.18-9";
    save_bundle_state(paths_.root, before);
    publish_version("2026.11.17-1");
    EXPECT_EQ(check(), "nothing newer");
    const State after = load_bundle_state(paths_);
    EXPECT_EQ(after.last_check, "2026-11-20T12:00:00+00:00");
    EXPECT_EQ(after.last_error, std::nullopt);
    EXPECT_FALSE(after.shell_update_needed);
    EXPECT_EQ(after.failed_version, "2026.11.18-9");
    EXPECT_EQ(events().size(), 0u);
    EXPECT_EQ(lines(), std::vector<std::string>{});
}

TEST_F(UpdateCheck, RecordsAndPrintsEachFailure) {
    const fs::path channel = server_->folder / "stable";
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string expected;
    };
    // Each case builds the server's channel folder, expects one message, and expects that same
    // text in state.last_error and in the printed line.
    const std::vector<Case> cases{
        {"no manifest", [&] { fs::remove_all(channel); },
         "network: " + kChannel + "latest.json: HTTP 404 Not Found"},
        {"a server error",
         [&] {
             publish_version("2026.11.18-1");
             write_file(channel / "latest.json.status", "599");
         },
         "network: " + kChannel + "latest.json: HTTP 599 <unknown status code>"},
        {"a manifest one byte too large",
         [&] {
             publish_version("2026.11.18-1");
             // The manifest cap is 65,536 bytes, so 65,537 bytes is one past it; the exact-cap
             // case is tested separately below.
             write_file(channel / "latest.json", std::string(65'537, ' '));
         },
         "network: " + kChannel + "latest.json: larger than 65536 bytes"},
        {"a signature one byte too large",
         [&] {
             publish_version("2026.11.18-1");
             write_file(channel / "latest.json.minisig", std::string(4'097, 'x'));
         },
         "network: " + kChannel + "latest.json.minisig: larger than 4096 bytes"},
        {"a signature that is not UTF-8",
         [&] {
             publish_version("2026.11.18-1");
             // The 0xff byte makes the signature file invalid UTF-8, and the check reports it as a
             // failed verification, not as a network error.
             write_file(channel / "latest.json.minisig", "untrusted comment: \xff\n");
         },
         "manifest signature does not verify"},
        {"an empty answer with 204",
         [&] {
             publish_version("2026.11.18-1");
             write_file(channel / "latest.json", "");
             // A 204 status with an empty body is still handed to signature checking, which
             // refuses it.
             write_file(channel / "latest.json.status", "204");
         },
         "manifest signature does not verify"},
        {"a zip that is not the signed one",
         [&] {
             publish_version("2026.11.18-1");
             write_file(channel / "bundle-2026.11.18-1.zip", "tampered");
         },
         "bundle zip does not match the signed sha256"},
        {"a zip that is missing",
         [&] {
             publish_version("2026.11.18-1");
             fs::remove(channel / "bundle-2026.11.18-1.zip");
         },
         "network: " + kChannel + "bundle-2026.11.18-1.zip: HTTP 404 Not Found"},
        {"a manifest for another channel",
         [&] {
             const std::string zip = publish_version("2026.11.18-1");
             auto m = manifest_for("2026.11.18-1", zip);
             m.channel = "beta";
             publish(m, zip);
         },
         "manifest is for another target: channel `beta`, this shell follows `stable`"},
        {"a url the parser refuses",
         [&] {
             const std::string zip = publish_version("2026.11.18-1");
             auto m = manifest_for("2026.11.18-1", zip);
             m.url = "https://[bad";
             publish(m, zip);
         },
         "bad manifest: " + std::string(kErrorInvalidIpv6)},
    };
    for (const Case& c : cases) {
        // Wiping and recreating the server folder keeps files from one case out of the next.
        fs::remove_all(server_->folder);
        fs::create_directories(channel);
        c.arrange();
        captured_.clear();
        EXPECT_EQ(check(), c.expected) << c.what;
        const State state = load_bundle_state(paths_);
        EXPECT_EQ(state.last_error, c.expected) << c.what;
        EXPECT_EQ(state.last_check, "2026-11-20T12:00:00+00:00") << c.what;
        EXPECT_EQ(lines(),
                  std::vector<std::string>{"[web-bundle] check failed: " + c.expected + "\n"})
            << c.what;
        // No failure may leave a pending marker.
        EXPECT_EQ(read_marker(paths_.root, Marker::Pending), std::nullopt) << c.what;
    }
    EXPECT_EQ(events().size(), 0u);
}

TEST_F(UpdateCheck, ARefusedManifestNeverAsksForTheSignature) {
    write_file(server_->folder / "stable" / "latest.json", std::string(65'537, ' '));
    (void)check();
    // Only one URL is logged: an oversized manifest ends the check before the signature is
    // requested.
    EXPECT_EQ(server_->logged(), std::vector<std::string>{kChannel + "latest.json"});
}

TEST_F(UpdateCheck, AManifestOfExactlyTheCapIsRead) {
    const std::string zip = testing::build_zip({testing::stored("index.html", "x")});
    const Manifest m = manifest_for("2026.11.18-1", zip);
    std::string body = testing::manifest_json(m);
    // The body is padded with trailing spaces to exactly the cap before signing, so the signature
    // covers the padded bytes.
    body.resize(65'536, ' ');
    const fs::path channel = server_->folder / "stable";
    write_file(channel / "latest.json", body);
    write_file(channel / "latest.json.minisig", signer_.sign(body));
    write_file(channel / m.url, zip);
    EXPECT_EQ(check(), "installed 2026.11.18-1");
}

TEST_F(UpdateCheck, ResolvesTheBundleUrlAgainstTheChannel) {
    struct Case {
        std::string url;
        std::string fetched;  // where the zip is asked for
        fs::path placed;      // where the server keeps it
    };
    const Case cases[] = {
        {"b.zip", kChannel + "b.zip", "stable/b.zip"},
        {"../shared/b.zip", "https://updates.test/updates/shared/b.zip", "shared/b.zip"},
        {"/updates/root.zip", "https://updates.test/updates/root.zip", "root.zip"},
        {"https://elsewhere.test/b.zip", "https://elsewhere.test/b.zip", ""},
    };
    int serial = 1;
    for (const Case& c : cases) {
        // Each case publishes a higher serial (-1, -2, -3, -4), so each is newer than what the
        // previous case installed.
        const std::string version = "2026.11.18-" + std::to_string(serial++);
        const std::string zip = testing::build_zip({testing::stored("index.html", version)});
        auto m = manifest_for(version, zip);
        m.url = c.url;
        publish(m, zip);
        // publish() put the zip under stable/<url>; removing it means the zip can be found only
        // where `placed` says.
        fs::remove(server_->folder / "stable" / c.url);
        if (!c.placed.empty()) write_file(server_->folder / c.placed, zip);
        const std::string outcome = check();
        EXPECT_EQ(server_->logged().back(), c.fetched) << c.url;
        // With no placed file, the URL points at a host the test server does not answer, and the
        // check ends with a network error.
        if (c.placed.empty()) {
            EXPECT_EQ(outcome, "network: error sending request for url (" + c.fetched +
                                   "): no route to host");
        } else {
            EXPECT_EQ(outcome, "installed " + version) << c.url;
        }
    }
}

TEST_F(UpdateCheck, TheShellUpdateFlagLastsUntilACheckSucceeds) {
    const std::string zip = publish_version("2026.11.18-1");
    auto needs_newer = manifest_for("2026.11.18-1", zip);
    needs_newer.min_shell = "0.2.0";
    publish(needs_newer, zip);
    // The manifest's min_shell of 0.2.0 is above the shell's 0.1.13, so the check stops and sets
    // the flag.
    EXPECT_EQ(check(), "shell update needed (bundle needs shell 0.2.0, this is 0.1.13)");
    EXPECT_TRUE(load_bundle_state(paths_).shell_update_needed);

    fs::remove_all(server_->folder / "stable");
    EXPECT_EQ(check(), "network: " + kChannel + "latest.json: HTTP 404 Not Found");
    // A failed check leaves the flag set; only the successful "nothing newer" below clears it.
    EXPECT_TRUE(load_bundle_state(paths_).shell_update_needed);

    publish_version("2026.11.17-1");
    EXPECT_EQ(check(), "nothing newer");
    EXPECT_FALSE(load_bundle_state(paths_).shell_update_needed);
}

TEST_F(UpdateCheck, RefusesTheVersionThatFailedToBoot) {
    State state;
    state.failed_version = "2026.11.18-1";
    save_bundle_state(paths_.root, state);
    publish_version("2026.11.18-1");
    // failed_version in state makes the check refuse that exact version, and the refusal keeps it
    // on record.
    EXPECT_EQ(check(), "bundle 2026.11.18-1 failed to boot before");
    EXPECT_EQ(load_bundle_state(paths_).failed_version, "2026.11.18-1");
}

TEST_F(UpdateCheck, WithoutAnHttpClientNothingIsRecorded) {
    auto settings_without_client = settings();
    settings_without_client.make_fetcher = nullptr;
    auto bundle =
        std::make_shared<WebBundle>(paths_, UpdateSource{kBase, "stable"}, settings_without_client);
    EXPECT_EQ(describe(run_check(bundle)), "network: no HTTP client");
    auto failing = settings();
    // A factory that fails fails the check the same way a missing client does, with the builder's
    // message after "network: ".
    failing.make_fetcher = [](const FetcherOptions&) -> Result<std::unique_ptr<BundleFetcher>> {
        return fail("builder error");
    };
    auto bundle_failing =
        std::make_shared<WebBundle>(paths_, UpdateSource{kBase, "stable"}, failing);
    EXPECT_EQ(describe(run_check(bundle_failing)), "network: builder error");
    // Neither failure writes state.json or prints a line.
    EXPECT_FALSE(fs::exists(paths_.root / "state.json"));
    EXPECT_EQ(lines(), std::vector<std::string>{});
    // check_lock must be released even though the check failed before fetching anything.
    EXPECT_FALSE(bundle_failing->check_lock.is_locked());
}

TEST_F(UpdateCheck, AnUnusableChannelUrlIsANetworkError) {
    auto bundle = std::make_shared<WebBundle>(paths_, UpdateSource{"", "stable"}, settings());
    // An empty base URL cannot be resolved, and the check reports the URL parser's message as a
    // network error.
    EXPECT_EQ(describe(run_check(bundle)), "network: " + std::string(kErrorRelativeWithoutBase));
}

TEST_F(UpdateCheck, ChecksStartedTogetherRunOneAfterTheOther) {
    publish_version("2026.11.18-1");
    // The 50 ms delay on each reply keeps the first check busy long enough for the second to start
    // while it is still running.
    server_->delay = std::chrono::milliseconds(50);
    std::vector<CheckResult> results;
    // Both tasks push into results while the run_until predicate reads it, so every access goes
    // through this mutex.
    std::mutex mutex;
    for (int i = 0; i < 2; ++i) {
        (void)app_->spawn_task("check",  // Each check ends by itself: nothing to stop.
                               [](AppHandle app, std::shared_ptr<WebBundle> bundle,
                                  std::vector<CheckResult>* out, std::mutex* m) -> Awaitable<void> {
                                   CheckResult result = co_await run_web_bundle_check(app, bundle);
                                   std::lock_guard lock(*m);
                                   out->push_back(std::move(result));
                               }(app_, bundle_, &results, &mutex));
    }
    platform_->loop().run_until(
        [&] {
            std::lock_guard lock(mutex);
            return results.size() == 2;
        },
        std::chrono::seconds(20));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(describe(results[0]), "installed 2026.11.18-1");
    // The second check runs after the first has installed the bundle, so it finds the version
    // pending and gets "nothing newer".
    EXPECT_EQ(describe(results[1]), "nothing newer");
    // The second check asked for the manifest only after the first had downloaded the zip.
    EXPECT_EQ(server_->logged(), (std::vector<std::string>{
                                     kChannel + "latest.json", kChannel + "latest.json.minisig",
                                     kChannel + "bundle-2026.11.18-1.zip", kChannel + "latest.json",
                                     kChannel + "latest.json.minisig"}));
}

// The bundles' key is a setting of its own: a deployer may sign bundles and the shell's installers
// with different keys, and a bundle signed with the installers' key is refused.
TEST_F(UpdateCheck, BundlesAreTrustedUnderTheirOwnKeyNeverTheInstallersKey) {
    auto config = config::ApplicationConfig::parse(config::embedded_config().application.text);
    ASSERT_TRUE(config) << config.error();
    const testing::MinisignSigner installers;
    // The updater plugin gets the installers' key and the webBundle plugin gets signer_'s key, so
    // the two keys differ.
    config->plugins["updater"]["pubkey"] = base64::encode(installers.public_key_file());
    config->plugins["webBundle"] =
        nlohmann::json{{"base", kBase},
                       {"channel", "stable"},
                       {"pubkey", base64::encode(signer_.public_key_file())}};
    UpdateCheckSettings check = settings();
    check.trusted_keys = nullptr;  // the configuration's, as the program has them
    ASSERT_TRUE(init_web_bundle(*app_, *config, {.check = check, .task = std::nullopt}));
    const auto registered = app_->try_state<WebBundle>();
    ASSERT_NE(registered, nullptr);
    ASSERT_EQ(registered->paths.root, paths_.root);

    publish_version("2026.11.18-1");
    EXPECT_EQ(describe(run_check(registered)), "installed 2026.11.18-1");

    const std::string zip = testing::build_zip({testing::deflated("index.html", "<p>2</p>")});
    const Manifest manifest = manifest_for("2026.11.19-1", zip);
    publish(manifest, zip);
    const std::string body = testing::manifest_json(manifest);
    // The same manifest body is signed with the installers' key, which the bundle check does not
    // trust.
    write_file(server_->folder / "stable" / "latest.json.minisig", installers.sign(body));
    EXPECT_EQ(describe(run_check(registered)), "manifest signature does not verify");
    // The refused check leaves the pending marker on the earlier version.
    EXPECT_EQ(read_marker(paths_.root, Marker::Pending), "2026.11.18-1");
}

// 1,795,000,000 seconds is 2026-11-18T11:06:40 UTC. The fraction is printed with all nine digits
// for 123,456,700 nanoseconds, as ".005" for 5,000,000, and left out for zero.
TEST(RecordCheckResult, KeepsWhatEachOutcomeDoesNotSet) {
    testing::TempDir dir;
    WebBundlePaths paths{.root = dir.path() / "web-bundles"};
    const Timestamp at{.seconds = 1'795'000'000, .nanos = 123'456'700};
    record_check_result(paths, BundleError::shell_update_needed("0.2.0", "0.1.13"), at);
    State state = load_bundle_state(paths);
    EXPECT_EQ(state.last_check, "2026-11-18T11:06:40.123456700+00:00");
    EXPECT_TRUE(state.shell_update_needed);
    // A shell-update error sets the flag and leaves failed_version unset.
    EXPECT_EQ(state.failed_version, std::nullopt);

    state.failed_version = "2026.11.18-1";
    save_bundle_state(paths.root, state);
    record_check_result(paths, BundleError::network("down"), {.seconds = 1'795'000'000});
    state = load_bundle_state(paths);
    EXPECT_EQ(state.last_check, "2026-11-18T11:06:40+00:00");
    // A network error is stored with its "network: " prefix, and the flag and failed_version stay
    // as they were.
    EXPECT_EQ(state.last_error, "network: down");
    EXPECT_TRUE(state.shell_update_needed);
    EXPECT_EQ(state.failed_version, "2026.11.18-1");

    record_check_result(paths, Installed{"2026.11.19-1"},
                        {.seconds = 1'795'000'000, .nanos = 5'000'000});
    state = load_bundle_state(paths);
    EXPECT_EQ(state.last_check, "2026-11-18T11:06:40.005+00:00");
    EXPECT_EQ(state.last_error, std::nullopt);
    // Installed clears last_error and the flag but keeps failed_version.
    EXPECT_FALSE(state.shell_update_needed);
    EXPECT_EQ(state.failed_version, "2026.11.18-1");
}

}  // namespace
}  // namespace tavro::web_bundle
