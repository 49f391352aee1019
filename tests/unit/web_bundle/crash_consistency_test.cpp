// The store survives a crash at any instant: a child process installs bundles, starts, confirms,
// strikes and rolls back in a loop and is killed at random moments; after every kill the next
// start's reconciliation must find a consistent store that serves a complete front end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "base/files.h"
#include "support/bundle_update_fixture.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"
#include "web_bundle/bundle_install.h"
#include "web_bundle/bundle_server.h"
#include "web_bundle/bundle_state.h"
#include "web_bundle/bundle_store.h"
#include "web_bundle/bundle_version.h"
#include "web_bundle/probation.h"
#include "web_bundle/update_check.h"

namespace tavro::web_bundle {
namespace {

namespace fs = std::filesystem;
using update_source::UpdateSource;

// The file's bytes, or a text no file of a bundle holds.
std::string read_file(const fs::path& path) {
    return files::read_file(path, 16 << 20).value_or("<unreadable>");
}

constexpr int kKills = 200;
constexpr int kPages = 24;

const std::string& script_bytes() {
    static const std::string script = [] {
        std::string out;
        std::mt19937 rng(7);
        while (out.size() < 300'000) out += "var x" + std::to_string(rng() % 1000) + "=1;\n";
        return out;
    }();
    return script;
}

std::string page_bytes(int i) {
    return "<html><body>page " + std::to_string(i) + std::string(2000, '.') + "</body></html>";
}

std::string bundle_zip(const std::string& version) {
    static const std::string compressed_script = testing::raw_deflate(script_bytes());
    testing::ZipEntry script = testing::deflated("assets/app.js", script_bytes());
    script.compressed = compressed_script;
    std::vector<testing::ZipEntry> entries{
        testing::deflated("index.html", "<p>" + version + "</p>"), script};
    for (int i = 0; i < kPages; ++i) {
        entries.push_back(testing::stored("pages/p" + std::to_string(i) + ".html", page_bytes(i)));
    }
    return testing::build_zip(entries);
}

// The version after every one the store knows: 2027.1.1-n.
std::string next_version(const WebBundlePaths& paths) {
    std::uint32_t serial = 0;
    if (const auto newest = newest_known_version(paths)) {
        const auto parsed = parse_bundle_version(*newest);
        if (parsed && parsed->year == 2027) serial = parsed->serial;
    }
    return "2027.1.1-" + std::to_string(serial + 1);
}

// One round of the life of the store: a start, an install, a start, then the front end confirms,
// or lets two boot windows pass, or the bundle is rolled back.
void live_once(const WebBundlePaths& paths, const fs::path& work, StoreGate& gate,
               std::mt19937& rng) {
    {
        (void)reconcile_bundles_on_start(paths);
        const std::string version = next_version(paths);
        const std::string zip = bundle_zip(version);
        const fs::path incoming = work / "incoming.zip";
        testing::write_file(incoming, zip);
        Manifest manifest;
        manifest.version = version;
        manifest.sha256 = testing::hex_digest(zip);
        const auto installed = install_bundle(paths, manifest, incoming);
        record_check_result(
            paths, installed ? CheckResult(Installed{version}) : CheckResult(installed.error()));
        (void)reconcile_bundles_on_start(paths);
        switch (rng() % 3) {
            case 0:
                (void)confirm_boot(paths, gate);
                break;
            case 1:
                (void)check_boot_probation(paths, gate);
                (void)check_boot_probation(paths, gate);
                break;
            default:
                (void)rollback_bundle(paths, "test");
                break;
        }
    }
}

// The child: that life over and over, until it is killed.
[[noreturn]] void churn(const WebBundlePaths& paths, const fs::path& work, unsigned seed) {
    StoreGate gate;
    std::mt19937 rng(seed);
    for (;;) live_once(paths, work, gate, rng);
}

// What a start must find after the reconciliation. Empty when all is well.
std::string inconsistency(const WebBundlePaths& paths) {
    const fs::path& root = paths.root;
    if (!fs::exists(root)) return "no root";
    for (const Marker m : {Marker::Current, Marker::Pending, Marker::Previous, Marker::Probation}) {
        if (fs::exists(root / marker_name(m)) && !read_marker(root, m)) {
            return std::string(marker_name(m)) + " is torn";
        }
    }
    if (read_marker(root, Marker::Pending)) return "pending survived the start";
    if (fs::exists(root / "state.json") && !parse_state_json(read_file(root / "state.json"))) {
        return "state.json is torn";
    }
    // Every folder under a version's name is a complete bundle: folders appear by one rename and go
    // by one rename, never half-written or half-deleted.
    const std::string& script = script_bytes();
    for (const auto& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_directory() || !is_bundle_version(name)) continue;
        if (read_file(entry.path() / "index.html") != "<p>" + name + "</p>")
            return name + ": index";
        if (read_file(entry.path() / "assets" / "app.js") != script) return name + ": app.js";
        for (int i = 0; i < kPages; ++i) {
            const fs::path page = entry.path() / "pages" / ("p" + std::to_string(i) + ".html");
            if (read_file(page) != page_bytes(i)) return name + ": page " + std::to_string(i);
        }
    }
    // The front end served is the active bundle's, whole, or the built-in one.
    const WebBundle bundle(paths, UpdateSource{});
    if (const auto active = active_version(paths)) {
        const auto index = find_bundle_file(bundle, "/");
        if (!index) return "the active bundle serves no page";
        if (std::string(index->bytes.begin(), index->bytes.end()) != "<p>" + *active + "</p>") {
            return "the active bundle serves another page";
        }
    }
    return {};
}

// A process that is killed loses nothing it has written, whatever the device does with it later, so
// the store lives in memory when the machine offers a memory file system: the kills then land in
// the program's own steps instead of in waits for the disk.
fs::path scratch_base() {
    std::error_code error;
    if (fs::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return fs::temp_directory_path();
}

TEST(CrashConsistency, EveryStartAfterAKillFindsAConsistentStore) {
    testing::TempDir dir(scratch_base());
    const WebBundlePaths paths{.root = dir.path() / "web-bundles"};
    std::mt19937 rng(20261118);
    // Kills land anywhere in the first three rounds of a child; how long a round takes depends on
    // the machine and its disk, so it is measured here first.
    StoreGate gate;
    const auto before = std::chrono::steady_clock::now();
    live_once(paths, dir.path(), gate, rng);
    const auto round = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - before);
    std::uniform_int_distribution<long> delay_us(0, 3 * round.count());
    int starts_with_a_bundle = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        const unsigned seed = static_cast<unsigned>(rng());
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) churn(paths, dir.path(), seed);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own";

        (void)reconcile_bundles_on_start(paths);
        const std::string found = inconsistency(paths);
        ASSERT_EQ(found, "") << "after kill " << kill;
        if (active_version(paths)) ++starts_with_a_bundle;
    }
    // The kills landed while bundles were being served, not only before the first install.
    EXPECT_GT(starts_with_a_bundle, 0);

    // The store is still usable: the next bundle installs, starts and is served.
    const std::string version = next_version(paths);
    const std::string zip = bundle_zip(version);
    testing::write_file(dir.path() / "last.zip", zip);
    Manifest manifest;
    manifest.version = version;
    manifest.sha256 = testing::hex_digest(zip);
    ASSERT_TRUE(install_bundle(paths, manifest, dir.path() / "last.zip"));
    EXPECT_EQ(reconcile_bundles_on_start(paths), version);
    EXPECT_EQ(inconsistency(paths), "");
    EXPECT_EQ(active_version(paths), version);
}

}  // namespace
}  // namespace tavro::web_bundle
