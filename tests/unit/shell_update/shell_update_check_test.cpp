// One shell-update check, the task and the two commands against a real HTTPS server on 127.0.0.1
// with a test CA, reached under the product's web host: every refusal gives its exact text and
// stores nothing; a good update is stored once, announced once, and ends the task.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/diagnostics.h"
#include "commands/product_router.h"
#include "config/embedded_config.h"
#include "shell_update/release_manifest.h"
#include "shell_update/shell_update.h"
#include "shell_update/shell_update_commands.h"
#include "support/captured_diag_lines.h"
#include "support/https_test_server.h"
#include "support/local_services.h"
#include "support/minisign_signer.h"
#include "support/plain_http_server.h"
#include "support/road_fixture.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace tavro::shell_update {
namespace {

using namespace std::chrono_literals;
using minisign::SignatureAlgorithm;
using testing::RecordedRequest;
using testing::TestReply;

// The product's web host. LocalServices routes it to the local server, whose certificate the test
// CA issued for this name.
constexpr std::string_view kHost = "tavro.im";
constexpr std::string_view kManifestPath = "/updates/stable/desktop/latest.json";
constexpr std::string_view kInstallerPath = "/files/tavro-0.1.14";
const std::string kInstaller = std::string(
                                   "\x7f"
                                   "ELF",
                                   4) +
                               " the shell of 0.1.14";

// Runs one check_shell_update pass as an app task and hands its outcome to the promise, so check()
// can wait on the future while the app's loop drives the pass.
Awaitable<void> check_into(AppHandle app, std::shared_ptr<std::promise<CheckOutcome>> out) {
    out->set_value(co_await check_shell_update(std::move(app)));
}

// Holds an HTTPS server answering from a path-to-reply table, plus the updater state built by
// manage(). The tests call manage(), serve or publish replies, then run check() or the whole task,
// and read back what the server recorded, the stored slots and the page's events.
class ShellUpdateCheck : public testing::RoadFixture {
protected:
    void SetUp() override {
        // The server must exist before manage(), which routes kHost to its port.
        server_ = std::make_unique<testing::HttpsTestServer>(
            testing::HttpsTestServer::Options{.certificate = ca_.issue({std::string(kHost)})});
        // The handler runs on the server's thread, so answer and serve share mutex_.
        server_->set_handler([this](const RecordedRequest& request) { return answer(request); });
        router_.emplace();
        register_shell_update_commands(*router_);
        start(*router_);
    }

    // Registers the updater's state, its source on the channel "stable" under `base`.
    void manage(std::string base = "https://tavro.im/updates", bool require_signed = true) {
        UpdaterSettings settings;
        settings.source = {std::move(base), "stable"};
        settings.public_key = base64::encode(signer_.public_key_file());
        settings.also_trusted_keys = also_trusted_keys_;
        settings.require_signed_version = require_signed;
        // Offered versions are compared with this, and the User-Agent carries it as
        // "tavro-updater/0.1.13".
        settings.own_version = "0.1.13";
        // No first delay and a 50 ms interval: the task's first pass starts at once, and several
        // repeat passes fit in the 300 ms waits below.
        settings.first_delay = 0ms;
        settings.check_interval = 50ms;
        // The installed program: this user's, in a folder they may write in.
        if (install_target_.empty()) install_target_ = data_.path() / "tavro";
        std::filesystem::create_directories(install_target_.parent_path());
        // Written on every manage(), so the target starts as a regular file the self-update checks
        // accept.
        testing::write_file(install_target_, "the installed program");
        settings.install_target = [this]() -> Result<std::filesystem::path> {
            return install_target_;
        };
        settings.download_folder = [this]() -> Result<std::filesystem::path> {
            return data_.path() / "downloads";
        };
        auto tweak = std::make_shared<testing::LocalServices>(ca_.root_pem());
        tweak->route(std::string(kHost), server_->port());
        settings.tweak = tweak;
        // Copied here, so a test must change limits_ before calling manage().
        settings.limits = limits_;
        shell_ = std::make_shared<ShellUpdate>(std::move(settings));
        // Registered with the app, where the task and the commands look it up.
        app_->manage(shell_);
    }

    TestReply answer(const RecordedRequest& request) {
        std::lock_guard lock(mutex_);
        const auto found = replies_.find(request.target);
        // An unknown target gets 404; a known reply is copied under the lock, so serve may replace
        // it between requests.
        if (found == replies_.end()) return TestReply{.status = 404};
        return found->second;
    }

    void serve(std::string_view path, TestReply reply) {
        std::lock_guard lock(mutex_);
        // Replaces any earlier reply for the path; cases re-serve the same paths one after
        // another.
        replies_[std::string(path)] = std::move(reply);
    }

    std::string signature(std::string_view installer, std::string_view comment,
                          const testing::MinisignSigner& signer,
                          SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed) const {
        return base64::encode(signer.sign(installer, comment, algorithm));
    }

    // A manifest of `version` whose installer entry for this platform is signed as given.
    std::string manifest(std::string_view version, std::string_view signature_text,
                         std::string_view url = {}) const {
        // By default the installer URL is kHost plus kInstallerPath on https.
        const std::string installer_url =
            url.empty() ? "https://tavro.im" + std::string(kInstallerPath) : std::string(url);
        return R"({"version":")" + std::string(version) + R"(","platforms":{")" +
               std::string(kPlatformKey) + R"(":{"url":")" + installer_url + R"(","signature":")" +
               std::string(signature_text) + R"("}}})";
    }

    void publish(std::string_view version, std::string_view comment, std::string installer,
                 const testing::MinisignSigner* signer = nullptr) {
        // Signs with the fixture's key unless another signer is given.
        const std::string signed_text = signature(installer, comment, signer ? *signer : signer_);
        serve(kManifestPath, TestReply{.body = manifest(version, signed_text)});
        serve(kInstallerPath, TestReply{.body = std::move(installer)});
    }

    CheckOutcome check() {
        auto out = std::make_shared<std::promise<CheckOutcome>>();
        auto future = out->get_future();
        (void)app_->spawn_task("check", check_into(app_, out));
        // A pass still running after 30 s becomes the failure "the check never ended", so the test
        // fails on that text instead of waiting forever.
        if (future.wait_for(30s) != std::future_status::ready) return fail("the check never ended");
        return future.get();
    }

    std::size_t requests_for(std::string_view path) const {
        std::size_t n = 0;
        // Counts every recorded request whose target equals the path exactly; the server's record
        // grows across checks within a test.
        for (const auto& request : server_->requests()) n += request.target == path ? 1 : 0;
        return n;
    }

    // True only when neither the status slot nor the downloaded slot holds a value.
    bool nothing_stored() { return !**shell_->status.lock() && !**shell_->downloaded.lock(); }

    std::vector<std::string> ready_events() {
        std::vector<std::string> out;
        for (const auto& event : page().delivered_events()) {
            // Payloads of the ready event as delivered to the page, in order.
            if (event.event == kReadyEvent) out.push_back(event.json_payload);
        }
        return out;
    }

    // First, so its certificate and root exist for SetUp and manage().
    testing::TestCa ca_;
    // Before the server: its thread answers from these until the server is destroyed.
    std::mutex mutex_;
    std::map<std::string, TestReply> replies_;
    std::unique_ptr<testing::HttpsTestServer> server_;
    std::optional<commands::ProductRouter> router_;
    testing::TempDir data_;
    std::filesystem::path install_target_;
    testing::MinisignSigner signer_;
    std::vector<std::string> also_trusted_keys_;
    // Defaults unless a test changes them before manage().
    UpdateLimits limits_;
    std::shared_ptr<ShellUpdate> shell_;
};

// Trailing slashes on the base collapse to one. A channel with a slash stays a path. An http base
// still builds a URL; the check refuses it later. An empty base fails, and only the error's start
// "network: " is pinned, by cutting it to the expected length.
TEST(ShellManifestUrl, IsDesktopLatestJsonUnderTheChannel) {
    struct Case {
        std::string base;
        std::string channel;
        std::string url;  // or the error
    };
    const std::vector<Case> cases{
        {"https://tavro.im/updates", "stable",
         "https://tavro.im/updates/stable/desktop/latest.json"},
        {"https://tavro.im/updates///", "beta/x",
         "https://tavro.im/updates/beta/x/desktop/latest.json"},
        {"http://tavro.im/updates", "stable", "http://tavro.im/updates/stable/desktop/latest.json"},
        {"", "stable", "network: "},
    };
    for (const Case& c : cases) {
        const auto url = shell_manifest_url({c.base, c.channel});
        EXPECT_EQ(url ? std::string(url->href()) : url.error().substr(0, c.url.size()), c.url);
    }
}

// The self-update looks for its manifest where the web bundle's updates are published: the source
// of the configuration's "webBundle" settings, the built-in one without them.
TEST(UpdaterSettings, FollowTheWebBundlesUpdateSource) {
    auto parsed = config::ApplicationConfig::parse(config::embedded_config().application.text);
    ASSERT_TRUE(parsed) << parsed.error();
    config::ApplicationConfig config = std::move(*parsed);
    const auto manifest_of = [&config] {
        // The manifest URL comes from updater_settings(config).source, or the error text when no
        // URL can be built.
        const auto url = shell_manifest_url(updater_settings(config).source);
        return url ? std::string(url->href()) : url.error();
    };
    config.plugins.erase("webBundle");
    // With no "webBundle" plugin, the built-in source gives tavro.im on "stable".
    EXPECT_EQ(manifest_of(), "https://tavro.im/updates/stable/desktop/latest.json");
    config.plugins["webBundle"] =
        nlohmann::json{{"base", "https://example.test/u/"}, {"channel", "beta"}};
    EXPECT_EQ(manifest_of(), "https://example.test/u/beta/desktop/latest.json");
}

// The installer's whole download has a time limit that grows with the length it announces, so a
// server that trickles just above the low-speed limit cannot hold the pass for days.
TEST(InstallerTimeLimit, GrowsWithTheAnnouncedLength) {
    const UpdateLimits limits;
    struct Case {
        std::optional<std::uint64_t> length;
        std::chrono::seconds limit;
    };
    // The defaults give length divided by 16 KiB/s, kept between 600 s and 16,384 s. 1 MiB takes
    // 64 s, so the floor of 600 s applies. 80 MiB is 83,886,080 / 16,384 = 5,120 s. 256 MiB
    // reaches 16,384 s, the cap.
    const Case cases[] = {
        {std::uint64_t{1} << 20, std::chrono::seconds(600)},       // the floor
        {std::uint64_t{80} << 20, std::chrono::seconds(5'120)},    // 80 MiB at 16 KiB/s
        {std::uint64_t{256} << 20, std::chrono::seconds(16'384)},  // the cap
        {std::uint64_t{1} << 40, std::chrono::seconds(16'384)},    // past the cap: the cap's
        {std::nullopt, std::chrono::seconds(16'384)},              // none announced: the cap's
    };
    for (const Case& c : cases) {
        EXPECT_EQ(installer_time_limit(limits, c.length), c.limit)
            << (c.length ? std::to_string(*c.length) : "none");
    }
}

// A download that runs past its time limit fails the pass with the limit, whether or not the answer
// announced its length, and stores nothing. Here the limit is spent before the first piece.
TEST_F(ShellUpdateCheck, AnInstallerPastItsTimeLimitFailsThePass) {
    // At this rate a length takes under a second, and with no floor the limit is 0 s, as the
    // expected text shows.
    limits_.installer_min_rate = std::numeric_limits<std::uint32_t>::max();
    limits_.installer_min_time = std::chrono::seconds(0);
    manage();
    publish("0.1.14", "version:0.1.14", kInstaller);
    // Length framing announces the size and chunked framing does not; both must give the same 0 s
    // failure and store nothing.
    for (const auto framing : {TestReply::Framing::Length, TestReply::Framing::Chunked}) {
        serve(kInstallerPath, TestReply{.body = kInstaller, .framing = framing});
        const CheckOutcome outcome = check();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "the installer did not arrive within 0 s");
        EXPECT_TRUE(nothing_stored());
    }
}

// An install cut short by a kill or a power cut leaves its new file beside the program; the task
// removes such files when it starts, not only before the next install, and nothing else.
TEST_F(ShellUpdateCheck, TheTaskFirstRemovesWhatAnInstallCutShortLeft) {
    manage();
    // A 204 manifest, so the task's pass finds no update and only the start-up removal is watched.
    serve(kManifestPath, TestReply{.status = 204});
    // Only files named "." plus the program's name "tavro" plus ".update-" are removed. A name
    // without the dot, another program's name, ".updates" without the dash, and the program itself
    // stay, as does a folder that fits the pattern.
    const std::vector<std::string> ours = {".tavro.update-AAAAAAAAAAA", ".tavro.update-x"};
    const std::vector<std::string> theirs = {"tavro.update-x", ".other.update-AAAAAAAAAAA",
                                             ".tavro.updates", "tavro"};
    for (const auto& name : ours) testing::write_file(data_.path() / name, "cut short");
    for (const auto& name : theirs) testing::write_file(data_.path() / name, "kept");
    std::filesystem::create_directories(data_.path() / ".tavro.update-folder");
    const testing::CapturedDiagLines captured;
    (void)app_->spawn_task("shell update", run_shell_update_task(app_));
    // Waits until every leftover is gone, or 20 s at most.
    platform_->loop().run_until(
        [&] {
            return std::none_of(ours.begin(), ours.end(), [&](const std::string& name) {
                return std::filesystem::exists(data_.path() / name);
            });
        },
        20s);
    for (const auto& name : ours)
        EXPECT_FALSE(std::filesystem::exists(data_.path() / name)) << name;
    for (const auto& name : theirs) {
        EXPECT_EQ(testing::read_file(data_.path() / name), "kept") << name;
    }
    EXPECT_TRUE(std::filesystem::is_directory(data_.path() / ".tavro.update-folder"));
}

// An install that its package manager keeps, or whose program this user cannot replace, asks for
// nothing: the pass says why before its first request and stores nothing. Root may write in any
// folder and a user cannot give a file away, so each run arranges the cases its user can.
TEST_F(ShellUpdateCheck, AnInstallThatDoesNotUpdateItselfDownloadsNothing) {
    // Under usr/bin, so the package marker can sit in usr beside bin.
    install_target_ = data_.path() / "usr" / "bin" / "tavro";
    manage();
    publish("0.1.14", "version:0.1.14", kInstaller);
    const std::filesystem::path bin = install_target_.parent_path();
    const std::filesystem::path marker = data_.path() / "usr" / kPackageMarker;
    // Root writes in any folder and other users' files can only be given away as root, so each
    // case runs only where its user can arrange it.
    const bool root = ::geteuid() == 0;
    const std::string refused(kNotSelfUpdating);
    struct Case {
        std::string what;
        bool arrangeable;
        std::function<void()> arrange;
        std::function<void()> undo;
        std::string error;
    };
    const std::vector<Case> cases{
        {"a package's install", true, [&] { testing::write_file(marker, "apt\n"); },
         [&] { std::filesystem::remove(marker); }, std::string(kPackageManaged)},
        {"a program of another user", root,
         [&] { ASSERT_EQ(::chown(install_target_.c_str(), 65534, 65534), 0); },
         [&] { ASSERT_EQ(::chown(install_target_.c_str(), 0, 0), 0); },
         refused + install_target_.string() + " belongs to another user"},
        {"a folder the user cannot write in", !root,
         [&] {
             std::filesystem::permissions(
                 bin, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
         },
         [&] { std::filesystem::permissions(bin, std::filesystem::perms::owner_all); },
         refused + "the folder " + bin.string() + " is not writable: Permission denied"},
        {"a folder in place of the program", true,
         [&] {
             std::filesystem::remove(install_target_);
             std::filesystem::create_directory(install_target_);
         },
         [&] {
             std::filesystem::remove(install_target_);
             testing::write_file(install_target_, "the installed program");
         },
         refused + install_target_.string() + " is not a regular file"},
        {"no program there", true, [&] { std::filesystem::remove(install_target_); },
         [&] { testing::write_file(install_target_, "the installed program"); },
         refused + "stat " + install_target_.string() + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        // A case this user cannot arrange is skipped.
        if (!c.arrangeable) continue;
        c.arrange();
        const CheckOutcome outcome = check();
        // Undone straight after the check, before any ASSERT below can end the test, so the folder
        // and program are restored for the next case and the final check.
        c.undo();
        ASSERT_FALSE(outcome) << c.what;
        EXPECT_EQ(outcome.error(), c.error) << c.what;
        // The server's record is never cleared, so its emptiness after each case shows that no
        // refused pass sent a request.
        EXPECT_TRUE(server_->requests().empty()) << c.what;
        EXPECT_TRUE(nothing_stored()) << c.what;
    }
    // Undone, the same install takes the update.
    const CheckOutcome outcome = check();
    ASSERT_TRUE(outcome && *outcome) << (outcome ? "no update" : outcome.error());
    // The last check asks for the installer exactly once, after all the refused cases sent none.
    EXPECT_EQ(requests_for(kInstallerPath), 1U);
}

// The task says it once, as the status of this install, and asks nothing then or later.
TEST_F(ShellUpdateCheck, ThePackagesInstallIsToldOnceAndTheTaskEnds) {
    install_target_ = data_.path() / "usr" / "bin" / "tavro";
    manage();
    publish("0.1.14", "version:0.1.14", kInstaller);
    // The marker makes the install count as a package's, refused before any request.
    testing::write_file(data_.path() / "usr" / kPackageMarker, "apt\n");
    const testing::CapturedDiagLines captured;
    (void)app_->spawn_task("shell update", run_shell_update_task(app_));
    // Runs until the task has said something.
    platform_->loop().run_until([&] { return !captured.lines().empty(); }, 20s);
    // Several check intervals later, nothing more was said or asked.
    platform_->loop().run_until([] { return false; }, 300ms);
    // Exactly one line, the package text under the "[shell-update] " prefix: the task does not
    // repeat it on later intervals.
    EXPECT_EQ(captured.lines(),
              (std::vector<std::string>{"[shell-update] " + std::string(kPackageManaged) + "\n"}));
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_TRUE(ready_events().empty());
}

TEST_F(ShellUpdateCheck, EveryRefusalGivesItsTextAndStoresNothing) {
    manage();
    const testing::MinisignSigner other;
    const std::string tampered_tail =
        ". The endpoint response may have been tampered with to force installing a different "
        "release.";
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string error;  // empty: no update
    };
    // An empty error means success with no update: a 204, a lower version, or "v0.1.13", which
    // equals the own version. A missing platform fails even with 0.1.12, which would be no update.
    // The installer's 404 case follows a publish, so its manifest is there. A manifest redirect to
    // http fails with the same text as a 404.
    const std::vector<Case> cases{
        {"204", [&] { serve(kManifestPath, TestReply{.status = 204}); }, ""},
        {"404", [&] { serve(kManifestPath, TestReply{.status = 404, .body = "gone"}); },
         "Could not fetch a valid release JSON from the remote"},
        {"a lower version", [&] { publish("0.1.12", "version:0.1.12", kInstaller); }, ""},
        {"the same version", [&] { publish("v0.1.13", "version:0.1.13", kInstaller); }, ""},
        {"another platform only",
         [&] {
             serve(kManifestPath,
                   TestReply{.body = R"({"version":"0.1.12","platforms":{"windows-x86_64":)"
                                     R"({"url":"https://tavro.im/x","signature":"s"}}})"});
         },
         "None of the fallback platforms `[\"" + std::string(kPlatformKey) +
             "\"]` were found in the response `platforms` object"},
        {"not json", [&] { serve(kManifestPath, TestReply{.body = "<html>"}); },
         "expected value at line 1 column 1"},
        {"a tampered installer",
         [&] {
             publish("0.1.14", "version:0.1.14", kInstaller);
             serve(kInstallerPath, TestReply{.body = kInstaller + "!"});
         },
         "minisign verify: signature does not match"},
        {"another key", [&] { publish("0.1.14", "version:0.1.14", kInstaller, &other); },
         "minisign verify: signed by key "},
        {"no signed version", [&] { publish("0.1.14", "timestamp:1", kInstaller); },
         std::string(kNoSignedVersion)},
        {"another signed version", [&] { publish("0.1.14", "version:0.1.15", kInstaller); },
         "The update was signed for version 0.1.15 but the update endpoint announced version "
         "0.1.14" +
             tampered_tail},
        {"an installer that is not there",
         [&] {
             publish("0.1.14", "version:0.1.14", kInstaller);
             serve(kInstallerPath, TestReply{.status = 404});
         },
         "Download request failed with status: 404 Not Found"},
        {"a redirect off https",
         [&] {
             serve(kManifestPath,
                   TestReply{.status = 302, .headers = {{"Location", "http://tavro.im/x.json"}}});
         },
         "Could not fetch a valid release JSON from the remote"},
    };
    // Cases run in order on the same state, each replacing the replies it needs; after each,
    // nothing is stored.
    for (const Case& c : cases) {
        c.arrange();
        const CheckOutcome outcome = check();
        if (c.error.empty()) {
            ASSERT_TRUE(outcome) << c.what << ": " << outcome.error();
            EXPECT_FALSE(*outcome) << c.what;
        } else {
            ASSERT_FALSE(outcome) << c.what;
            // Only the start is compared, since some errors go on with details such as the key or
            // the system's text.
            EXPECT_EQ(outcome.error().substr(0, c.error.size()), c.error) << c.what;
        }
        EXPECT_TRUE(nothing_stored()) << c.what;
    }
    // With nothing stored, status answers null and apply answers false.
    EXPECT_EQ(call("shell_update_status"), "ok:null");
    EXPECT_EQ(call("shell_update_apply"), "ok:false");
}

TEST_F(ShellUpdateCheck, AnotherTrustedKeyVerifiesButNeverHidesTheConfiguredKeysFailure) {
    const testing::MinisignSigner development;
    const testing::MinisignSigner stranger;
    // A listed line that is no key is passed over; the stranger itself is not trusted.
    also_trusted_keys_ = {stranger.public_key_text().substr(1), development.public_key_text()};
    manage();
    struct Case {
        std::string what;
        const testing::MinisignSigner* signer;
        std::string signed_version;
        std::string error;  // empty: the update is found
    };
    // A development-key signature naming the wrong version fails with the configured key's "signed
    // by key" text, not the version mismatch. A stranger's signature fails the same way. A
    // development-key signature with the right version gives the update.
    const std::vector<Case> cases{
        {"another key signs for another version", &development, "0.1.15",
         "minisign verify: signed by key "},
        {"an untrusted key", &stranger, "0.1.14", "minisign verify: signed by key "},
        {"another key signs", &development, "0.1.14", ""},
    };
    for (const Case& c : cases) {
        publish("0.1.14", "version:" + c.signed_version, kInstaller, c.signer);
        const CheckOutcome outcome = check();
        if (c.error.empty()) {
            ASSERT_TRUE(outcome) << c.what << ": " << outcome.error();
            ASSERT_TRUE(*outcome) << c.what;
            EXPECT_EQ((*outcome)->version, "0.1.14");
        } else {
            ASSERT_FALSE(outcome) << c.what;
            EXPECT_EQ(outcome.error().substr(0, c.error.size()), c.error) << c.what;
            // Checked only on failure: the succeeding case stores its update.
            EXPECT_TRUE(nothing_stored()) << c.what;
        }
    }
}

TEST_F(ShellUpdateCheck, TheRequestsAskForJsonThenTheInstaller) {
    manage();
    publish("0.1.14", "version:0.1.14", kInstaller);
    ASSERT_TRUE(check());
    const auto requests = server_->requests();
    // Exactly two requests, the manifest and then the installer.
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].target, kManifestPath);
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    // The User-Agent is "tavro-updater/" and the own version; no cookie goes with the manifest
    // request.
    EXPECT_EQ(requests[0].header("User-Agent"), "tavro-updater/0.1.13");
    EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
    EXPECT_EQ(requests[1].target, kInstallerPath);
    EXPECT_EQ(requests[1].header("Accept"), "application/octet-stream");
}

TEST_F(ShellUpdateCheck, AnEndpointThatIsNotHttpsIsRefusedBeforeAnyRequest) {
    manage("http://tavro.im/updates");
    const CheckOutcome outcome = check();
    ASSERT_FALSE(outcome);
    // The exact refusal text, and the server's empty record shows it came before any connection.
    EXPECT_EQ(outcome.error(), kInsecureEndpoint);
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ShellUpdateCheck, AGoodUpdateIsStoredOnceAnnouncedAndEndsTheTask) {
    manage();
    // The "v" prefix and a comment with a timestamp before the version still give 0.1.14.
    publish("v0.1.14", "timestamp:1\tversion:0.1.14", kInstaller);
    const testing::CapturedDiagLines captured;
    (void)app_->spawn_task("shell update", run_shell_update_task(app_));
    // Runs until the announcement reaches the page; its payload names the version without the "v".
    platform_->loop().run_until([&] { return !ready_events().empty(); }, 20s);
    EXPECT_EQ(ready_events(),
              (std::vector<std::string>{R"({"kind":"restart","version":"0.1.14"})"}));
    // The task has ended: several intervals later nobody asked again.
    platform_->loop().run_until([] { return false; }, 300ms);
    // After a good update the task ends, so one manifest request and one installer request, and no
    // diagnostic line.
    EXPECT_EQ(requests_for(kManifestPath), 1U);
    EXPECT_EQ(requests_for(kInstallerPath), 1U);
    EXPECT_EQ(ready_events().size(), 1U);
    EXPECT_TRUE(captured.lines().empty());
    // Read twice with the same answer: reading the status does not consume it.
    EXPECT_EQ(call("shell_update_status"), R"(ok:{"kind":"restart","version":"0.1.14"})");
    EXPECT_EQ(call("shell_update_status"), R"(ok:{"kind":"restart","version":"0.1.14"})");
    const auto stored = shell_->downloaded.lock();
    ASSERT_TRUE(stored && **stored);
    const auto installer = (**stored)->installer.bytes();
    // The stored installer holds exactly the served bytes.
    EXPECT_EQ(std::string(installer.begin(), installer.end()), kInstaller);
}

// The installer is bound by its signature and the version it was signed for, not by the way it
// travels: an installer on plain http, or behind a redirect to http, is taken; the manifest, which
// is not signed, still never leaves https (above).
TEST_F(ShellUpdateCheck, AnInstallerMayTravelOverPlainHttp) {
    manage();
    // A plain http server that answers with the installer and records each target it is asked for.
    testing::PlainHttpServer plain(kInstaller);
    const std::string http_url =
        "http://127.0.0.1:" + std::to_string(plain.port()) + std::string(kInstallerPath);
    const std::string signed_text = signature(kInstaller, "version:0.1.14", signer_);
    struct Case {
        std::string what;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases{
        {"an http URL",
         [&] {
             // The manifest names the http URL directly.
             serve(kManifestPath, TestReply{.body = manifest("0.1.14", signed_text, http_url)});
         }},
        {"a redirect to http",
         [&] {
             serve(kManifestPath, TestReply{.body = manifest("0.1.14", signed_text)});
             // The manifest names the https URL, and that answer redirects to http.
             serve(kInstallerPath, TestReply{.status = 302, .headers = {{"Location", http_url}}});
         }},
    };
    for (const Case& c : cases) {
        c.arrange();
        const CheckOutcome outcome = check();
        ASSERT_TRUE(outcome) << c.what << ": " << outcome.error();
        ASSERT_TRUE(*outcome) << c.what;
        const auto stored = shell_->downloaded.lock();
        ASSERT_TRUE(stored && **stored) << c.what;
        const auto installer = (**stored)->installer.bytes();
        EXPECT_EQ(std::string(installer.begin(), installer.end()), kInstaller) << c.what;
    }
    // One request per case reached the plain server, both for the installer path.
    EXPECT_EQ(plain.targets(),
              (std::vector<std::string>{std::string(kInstallerPath), std::string(kInstallerPath)}));
}

// The installer goes straight into a file of the download folder, whatever its size, and no name
// of it is left there; a folder that cannot be made fails the pass with the system's text.
TEST_F(ShellUpdateCheck, TheInstallerIsKeptInAFileOfTheDownloadFolder) {
    manage();
    // 24 bytes of kInstaller plus 3 << 20 = 3,145,728 bytes of 'x', 3,145,752 in all. Served
    // chunked at 65,536 bytes, that is 48 full pieces and one of 24 bytes.
    const std::string large = kInstaller + std::string(3 << 20, 'x');
    publish("0.1.14", "version:0.1.14", large);
    serve(kInstallerPath,
          TestReply{.body = large, .framing = TestReply::Framing::Chunked, .chunk_bytes = 65536});
    CheckOutcome outcome = check();
    ASSERT_TRUE(outcome && *outcome) << (outcome ? "no update" : outcome.error());
    {
        const auto stored = shell_->downloaded.lock();
        ASSERT_TRUE(stored && **stored);
        const InstallerFile& file = (**stored)->installer;
        EXPECT_TRUE(
            std::equal(file.bytes().begin(), file.bytes().end(), large.begin(), large.end()));
        // /proc/self/fd gives the path behind the open descriptor: its parent is the download
        // folder, yet the folder lists nothing, so the file is held only through its descriptor.
        const auto held =
            std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(file.fd()));
        EXPECT_EQ(held.parent_path(), data_.path() / "downloads") << held;
        EXPECT_TRUE(std::filesystem::is_empty(data_.path() / "downloads"));
    }
    // The folder's place is taken by a file.
    **shell_->downloaded.lock() = std::nullopt;
    std::filesystem::remove_all(data_.path() / "downloads");
    testing::write_file(data_.path() / "downloads", "not a folder");
    // Creating the folder fails where a file takes its place; the error carries the folder's path.
    outcome = check();
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().find((data_.path() / "downloads").string()), std::string::npos)
        << outcome.error();
    EXPECT_FALSE(**shell_->downloaded.lock());
}

TEST_F(ShellUpdateCheck, AFailedPassSaysSoAndTheNextPassComesAfterTheInterval) {
    manage();
    serve(kManifestPath, TestReply{.status = 500});
    const testing::CapturedDiagLines captured;
    (void)app_->spawn_task("shell update", run_shell_update_task(app_));
    // A second manifest request shows that the task did not end after the failed pass but tried
    // again after the 50 ms interval.
    platform_->loop().run_until([&] { return requests_for(kManifestPath) >= 2; }, 20s);
    const auto lines = captured.lines();
    ASSERT_GE(lines.size(), 1U);
    // A failed pass logs "[shell-update] check failed: " followed by its error.
    EXPECT_EQ(
        lines.front(),
        "[shell-update] check failed: Could not fetch a valid release JSON from the remote\n");
    EXPECT_TRUE(ready_events().empty());
}

TEST_F(ShellUpdateCheck, ALegacySignatureWithoutARequiredVersionIsAccepted) {
    // With the signed-version requirement off, a legacy signature whose comment has no version
    // field is taken.
    manage("https://tavro.im/updates", false);
    const std::string signed_text =
        signature(kInstaller, "timestamp:1", signer_, SignatureAlgorithm::Legacy);
    // A flat manifest whose "name" 0.1.13+2 is newer than the own 0.1.13 only through its build
    // metadata.
    serve(kManifestPath,
          TestReply{.body = R"({"name":"0.1.13+2","url":"https://tavro.im/files/tavro-0.1.14",)"
                            R"("signature":")" +
                            signed_text + R"("})"});
    serve(kInstallerPath, TestReply{.body = kInstaller});
    const CheckOutcome outcome = check();
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_TRUE(*outcome);
    EXPECT_EQ((*outcome)->version, "0.1.13+2");
}

TEST_F(ShellUpdateCheck, PoisonedLocksNeverCrash) {
    manage();
    publish("0.1.14", "version:0.1.14", kInstaller);
    // Takes the lock and throws while the guard is held, leaving the slot poisoned.
    const auto poison = [](auto& guarded) {
        try {
            auto slot = guarded.lock();
            throw std::runtime_error("a holder failed");
        } catch (const std::runtime_error&) {
        }
    };
    // `downloaded` poisoned: the pass still finds the update; nothing to apply.
    poison(shell_->downloaded);
    const CheckOutcome outcome = check();
    ASSERT_TRUE(outcome && *outcome);
    // Stores the status for the outcome and sends one ready event; the second call below sends
    // another.
    store_shell_update_status(*shell_, *app_, **outcome);
    EXPECT_EQ(call("shell_update_status"), R"(ok:{"kind":"restart","version":"0.1.14"})");
    // Apply reaches the poisoned downloaded slot and answers with the poisoned-lock error instead
    // of crashing.
    EXPECT_EQ(call("shell_update_apply"), "error:\"poisoned lock: another task failed inside\"");
    // `status` poisoned: reads as empty, and the event still goes out.
    poison(shell_->status);
    store_shell_update_status(*shell_, *app_, **outcome);
    // Lets the queued events reach the page before they are counted.
    platform_->loop().run_until_idle();
    // Two events, one for each store_shell_update_status call, even though the second found its
    // status slot poisoned.
    EXPECT_EQ(ready_events().size(), 2U);
    EXPECT_EQ(call("shell_update_status"), "ok:null");
    // With the status reading as empty, apply answers false as when nothing is stored, not with
    // the poisoned-lock error it gave before.
    EXPECT_EQ(call("shell_update_apply"), "ok:false");
}

}  // namespace
}  // namespace tavro::shell_update
