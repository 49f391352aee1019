// Verify and install a web bundle of about 100 MiB, against `sha256sum` and `unzip` of the same file
// in the same run, and the install's peak memory for bundles of several sizes.
//
//   ./bench_bundle_install [folder]     (default: the system's temporary folder)
//
// The bundle is written with libzip like a real front end: 600 compressible script and page files
// (deflated) and 24 incompressible ones (fonts, WebAssembly, models; stored). "Ours" is the whole
// road after the download: the manifest's minisign verification, then `install_bundle` (SHA-256 of
// the zip, the checks of every name and byte, the unpack, the flush to the device, the rename and
// the pending marker). "Theirs" is `sha256sum` then `unzip -q`, as separate processes. Each is run
// five times, alternating, and the medians are compared as throughput: ours / theirs (goal 0.8 or
// more). A third column adds `sync` to theirs, for the part of ours that makes the unpack last.
//
// Peak memory is measured in a fresh process per install (this program started again with
// --install-one), which reports its own high-water mark of resident memory, so nothing of the
// parent counts.
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/minisign.h"
#include "peak_memory.h"
#include "web_bundle/bundle_install.h"
#include "web_bundle/manifest.h"

namespace {

namespace fs = std::filesystem;
using namespace tavro;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

// Writes a bundle zip of roughly `megabytes` MiB at `path`.
void write_bundle(const fs::path& path, int megabytes) {
    std::mt19937_64 rng(42);
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) std::abort();
    // Buffers handed to libzip must live until zip_close.
    std::vector<std::string> keep;
    const auto add = [&](const std::string& name, std::string data, bool compress) {
        keep.push_back(std::move(data));
        zip_source_t* source =
            zip_source_buffer(archive, keep.back().data(), keep.back().size(), 0);
        const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                 compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 1);
    };
    add("index.html", "<!doctype html><title>Tavro</title><p>bench</p>", true);
    // A quarter of the size as scripts that compress about 4:1, the rest as random bytes.
    const std::size_t script_total = static_cast<std::size_t>(megabytes) * 1024 * 1024;
    for (int i = 0; i < 600; ++i) {
        std::string script;
        while (script.size() < script_total / 600) {
            script += "export const v" + std::to_string(rng() % 100000) + " = (a, b) => a + b * " +
                      std::to_string(rng() % 1000) + ";\n";
        }
        add("_next/static/chunks/" + std::to_string(i) + ".js", std::move(script), true);
    }
    const std::size_t blob_total = static_cast<std::size_t>(megabytes) * 1024 * 1024 * 3 / 4;
    for (int i = 0; i < 24; ++i) {
        std::string blob(blob_total / 24, '\0');
        for (std::size_t j = 0; j + 8 <= blob.size(); j += 8) {
            const std::uint64_t r = rng();
            std::memcpy(blob.data() + j, &r, 8);
        }
        add("models/m" + std::to_string(i) + ".bin", std::move(blob), false);
    }
    if (zip_close(archive) != 0) std::abort();
}

using bench::own_peak_kib;
using bench::peak_kib;

int run(const std::vector<std::string>& args) {
    return bench::run_quietly(args);
}

struct Signed {
    std::string manifest;
    std::string signature;
    std::string key;
};

// A manifest of `version` for the zip at `zip`, signed by a fresh key.
Signed sign_manifest(const std::string& version, const std::string& sha256) {
    const std::string manifest = R"({"version":")" + version +
                                 R"(","web_commit":"bench","min_shell":"0.1.0","sha256":")" +
                                 sha256 +
                                 R"(","url":"b.zip","created":"2026-11-18T00:00:00Z",)"
                                 R"("channel":"stable","platform":"linux",)"
                                 R"("expires":"2099-01-01T00:00:00Z"})";
    auto pair = crypto::Ed25519KeyPair::generate();
    minisign::Signature signature;
    signature.untrusted_comment = "untrusted comment: bench";
    signature.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    signature.trusted_comment = "bench";
    const auto digest = crypto::blake2b512(manifest);
    signature.signature = *pair->sign(std::span<const std::uint8_t>(*digest));
    std::string global(signature.signature.begin(), signature.signature.end());
    global += signature.trusted_comment;
    signature.global_signature = *pair->sign(global);
    return {manifest, minisign::encode_signature(signature),
            minisign::encode_public_key({signature.key_id, pair->public_key()})};
}

std::string sha256_file(const fs::path& zip) {
    auto hasher = crypto::Sha256Hasher::create();
    std::FILE* f = std::fopen(zip.c_str(), "rb");
    std::vector<std::uint8_t> buffer(1 << 20);
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) {
        (void)hasher->update(std::span(buffer.data(), n));
    }
    std::fclose(f);
    return hex(*hasher->finish());
}

// Verify and install `zip` (copied to a download name first, outside the timing) into `root`.
double ours(const fs::path& zip, const fs::path& root, const Signed& s) {
    fs::remove_all(root);
    fs::create_directories(root.parent_path());
    const fs::path download = root.parent_path() / "download.zip";
    fs::copy_file(zip, download, fs::copy_options::overwrite_existing);
    const std::vector<std::string> keys{s.key};
    const auto start = Clock::now();
    const auto manifest = web_bundle::verify_manifest(
        std::span(reinterpret_cast<const std::uint8_t*>(s.manifest.data()), s.manifest.size()),
        s.signature, keys);
    if (!manifest) std::abort();
    const auto installed = web_bundle::install_bundle({.root = root}, *manifest, download);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!installed) {
        std::fprintf(stderr, "install failed: %s\n", installed.error().message.c_str());
        std::abort();
    }
    return seconds;
}

double theirs(const fs::path& zip, const fs::path& out, bool sync) {
    fs::remove_all(out);
    const auto start = Clock::now();
    if (run({"sha256sum", zip.string()}) != 0) std::abort();
    if (run({"unzip", "-q", "-o", zip.string(), "-d", out.string()}) != 0) std::abort();
    if (sync && run({"sync", "-f", out.string()}) != 0) std::abort();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int install_one(char** argv) {
    const Signed s{argv[4], argv[5], argv[6]};
    const std::vector<std::string> keys{s.key};
    const auto manifest = web_bundle::verify_manifest(
        std::span(reinterpret_cast<const std::uint8_t*>(s.manifest.data()), s.manifest.size()),
        s.signature, keys);
    if (!manifest) return 2;
    if (!web_bundle::install_bundle({.root = argv[2]}, *manifest, argv[3])) return 1;
    std::FILE* report = std::fopen(argv[7], "w");
    if (report == nullptr) return 3;
    std::fprintf(report, "%ld\n", own_peak_kib());
    std::fclose(report);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 8 && std::string(argv[1]) == "--install-one") return install_one(argv);

    std::string pattern =
        ((argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path()) / "tavro-install-bench-XXXXXX")
            .string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path dir = pattern;
    const std::string version = "2026.12.01-1";

    const fs::path zip = dir / "bundle.zip";
    write_bundle(zip, 109);
    const double megabytes = static_cast<double>(fs::file_size(zip)) / (1024 * 1024);
    const Signed s = sign_manifest(version, sha256_file(zip));

    std::vector<double> our_times, their_times, their_synced;
    for (int i = 0; i < kRuns; ++i) {
        our_times.push_back(ours(zip, dir / "store" / "web-bundles", s));
        their_times.push_back(theirs(zip, dir / "unzipped", false));
        their_synced.push_back(theirs(zip, dir / "unzipped", true));
    }
    const double t_ours = median(our_times);
    const double t_theirs = median(their_times);
    const double t_synced = median(their_synced);
    std::printf("bundle zip: %.1f MiB in %s\n", megabytes, dir.c_str());
    std::printf("%-34s %8.3f s  %7.1f MiB/s\n", "verify + install (ours)", t_ours,
                megabytes / t_ours);
    std::printf("%-34s %8.3f s  %7.1f MiB/s\n", "sha256sum + unzip", t_theirs,
                megabytes / t_theirs);
    std::printf("%-34s %8.3f s  %7.1f MiB/s\n", "sha256sum + unzip + sync", t_synced,
                megabytes / t_synced);
    std::printf(
        "throughput ratio ours / theirs: %.2f (goal >= 0.80); against theirs + sync: %.2f\n",
        t_theirs / t_ours, t_synced / t_ours);

    // Peak memory of one install in a fresh process, for bundles of growing size.
    std::printf("\npeak resident memory of one verify + install:\n");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    for (const int size : {14, 27, 55, 109}) {
        const fs::path sized = dir / ("bundle-" + std::to_string(size) + ".zip");
        write_bundle(sized, size);
        const double sized_megabytes = static_cast<double>(fs::file_size(sized)) / (1024 * 1024);
        const Signed sized_signed = sign_manifest(version, sha256_file(sized));
        const fs::path root = dir / ("mem-" + std::to_string(size)) / "web-bundles";
        const fs::path report = dir / ("mem-" + std::to_string(size) + ".txt");
        const long kib =
            peak_kib({self, "--install-one", root.string(), sized.string(), sized_signed.manifest,
                      sized_signed.signature, sized_signed.key, report.string()},
                     report);
        std::printf("  zip %6.1f MiB: %6ld KiB\n", sized_megabytes, kib);
    }
    fs::remove_all(dir);
    return 0;
}
