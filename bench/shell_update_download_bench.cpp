// The peak memory of one shell-update check that downloads and verifies an installer, for
// installers of several sizes sent without a length (chunked), from a local HTTPS server.
//
//   ./bench_shell_update_download [folder]     (default: the system's temporary folder)
//
// Each check runs in a fresh process (this program started again with --check-one), which reports
// its own high-water mark of resident memory, so neither the parent nor its server counts.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/minisign.h"
#include "peak_memory.h"
#include "platform/headless/headless_platform.h"
#include "shell_update/shell_update.h"
#include "support/https_test_server.h"
#include "support/local_services.h"
#include "support/test_ca.h"

namespace {

namespace fs = std::filesystem;
using namespace tavro;

constexpr const char* kHost = "tavro.im";

using bench::own_peak_kib;
using bench::peak_kib;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The process's anonymous resident memory now, in KiB (RssAnon: what the heap and the stacks
// hold, without the pages of mapped files, which the kernel reclaims as page cache).
long anonymous_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("RssAnon:")) return std::strtol(line.c_str() + 8, nullptr, 10);
    }
    return -1;
}

// The child: one check against the server on `port`; its peak resident memory and the largest
// anonymous memory seen while it ran (sampled every millisecond) written to `report`.
int check_one(const std::vector<std::string>& args) {
    const auto port = static_cast<std::uint16_t>(std::stoi(args[2]));
    const std::string ca_pem = read_all(args[3]);
    auto headless = platform_headless::make_headless_app();
    AppHandle app = headless.app;
    shell_update::UpdaterSettings settings;
    settings.source = {"https://tavro.im/updates", "stable"};
    settings.public_key = args[4];
    settings.require_signed_version = true;
    settings.own_version = "0.1.13";
    settings.download_folder = [folder = fs::path(args[5])]() -> Result<fs::path> {
        return folder;
    };
    // An install that updates itself: the user's program in the user's folder.
    const fs::path program = fs::path(args[5]) / "tavro";
    std::ofstream(program) << "the installed program";
    settings.install_target = [program]() -> Result<fs::path> { return program; };
    auto tweak = std::make_shared<testing::LocalServices>(ca_pem);
    tweak->route(kHost, port);
    settings.tweak = tweak;
    app->manage(std::make_shared<shell_update::ShellUpdate>(std::move(settings)));
    std::atomic<bool> done = false;
    std::atomic<long> anonymous = 0;
    std::thread sampler([&] {
        while (!done) {
            anonymous = std::max(anonymous.load(), anonymous_kib());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto outcome = app->runtime().block_on(shell_update::check_shell_update(app));
    done = true;
    sampler.join();
    const long peak = own_peak_kib();
    app->shutdown();
    if (!outcome || !*outcome) {
        std::fprintf(stderr, "check: %s\n", outcome ? "no update" : outcome.error().c_str());
        return 1;
    }
    std::FILE* report = std::fopen(args[6].c_str(), "w");
    if (report == nullptr) return 1;
    std::fprintf(report, "%ld %ld\n", peak, anonymous.load());
    std::fclose(report);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() == 7 && args[1] == "--check-one") return check_one(args);
    const fs::path base = args.size() > 1 ? fs::path(args[1]) : fs::temp_directory_path();
    const fs::path work = base / ("shell-update-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);

    testing::TestCa ca;
    testing::HttpsTestServer server({.certificate = ca.issue({kHost})});
    const fs::path ca_file = work / "ca.pem";
    std::ofstream(ca_file) << ca.root_pem();
    auto pair = crypto::Ed25519KeyPair::generate();
    const minisign::PublicKey key{.key_id = {1, 2, 3, 4, 5, 6, 7, 8}, .key = pair->public_key()};
    const std::string key_file =
        "untrusted comment: bench\n" + minisign::encode_public_key(key) + "\n";

    std::printf(
        "resident memory of one check that downloads an installer sent without a length (the "
        "peak counts the installer file's pages read through its mapping):\n");
    for (const int mebibytes : {1, 32, 128, 256}) {
        std::string installer(static_cast<std::size_t>(mebibytes) << 20, 'p');
        std::memcpy(installer.data(),
                    "\x7f"
                    "ELF",
                    4);
        minisign::Signature signature;
        signature.untrusted_comment = "untrusted comment: bench";
        signature.key_id = key.key_id;
        signature.trusted_comment = "version:0.1.14";
        const auto digest = crypto::blake2b512(installer);
        signature.signature = *pair->sign(std::span<const std::uint8_t>(*digest));
        std::string global(signature.signature.begin(), signature.signature.end());
        global += signature.trusted_comment;
        signature.global_signature = *pair->sign(global);
        const std::string manifest =
            R"({"version":"0.1.14","url":"https://tavro.im/files/tavro","signature":")" +
            base64::encode(minisign::encode_signature(signature)) + R"("})";
        server.set_handler([&](const testing::RecordedRequest& request) {
            if (request.target == "/updates/stable/desktop/latest.json") {
                return testing::TestReply{.body = manifest};
            }
            return testing::TestReply{.body = installer,
                                      .framing = testing::TestReply::Framing::Chunked,
                                      .chunk_bytes = 1 << 16};
        });
        const fs::path report = work / "peak";
        const long peak =
            peak_kib({args[0], "--check-one", std::to_string(server.port()), ca_file.string(),
                      base64::encode(key_file), work.string(), report.string()},
                     report);
        if (peak < 0) {
            std::printf("  %4d MiB installer: the check failed\n", mebibytes);
        } else {
            const std::string line = read_all(report);
            const long anonymous = std::strtol(line.c_str() + line.find(' '), nullptr, 10);
            std::printf("  %4d MiB installer: peak %ld KiB, of which anonymous at most %ld KiB\n",
                        mebibytes, peak, anonymous);
        }
    }
    fs::remove_all(work);
    return 0;
}
