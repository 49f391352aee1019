// The bundle server end to end in process: URI split, "current" marker read, index.html check,
// candidate reads, MIME guess, and for pages the inline-script scan and policy rewrite. Measured on
// a real bundle folder in the temporary folder (warm page cache), and on the embedded table.
// Run ./bench_bundle and read the medians.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "asset_pack.h"
#include "web_bundle/bundle_server.h"
#include "web_bundle/embedded_assets.h"

namespace {

namespace fs = std::filesystem;
using tavro::update_source::UpdateSource;
using tavro::web_bundle::BundleServerSettings;
using tavro::web_bundle::WebBundle;
using tavro::web_bundle::WebBundlePaths;

// Copied into `settings`, so every page served in the benchmarks goes through the policy rewrite.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https:; font-src 'self' data:; object-src 'none'";

// A start page of about 12 KiB with two inline scripts, and a 256 KiB script file.
std::string start_page() {
    // An inline script in the head and another at the end of the body give the scan two scripts to
    // find, with the rows padded in between.
    std::string page =
        "<!doctype html><html><head><title>Tavro</title>"
        "<script>window.__boot = Date.now();</script>"
        "<script type=module src=\"/assets/app.js\"></script></head><body>";
    while (page.size() < 12 * 1024) page += "<div class=\"row\"><span>cell</span></div>\n";
    page += "<script>document.body.dataset.ready = '1';</script></body></html>";
    return page;
}

void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    // Binary mode writes the bytes unchanged.
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Fixture {
    Fixture() {
        // `mkdtemp` replaces the trailing XXXXXX in place, so it needs a writable copy; if it
        // fails there is no folder to write into, so the program aborts.
        std::string pattern = (fs::temp_directory_path() / "tavro-bundle-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        const fs::path root = folder / "web-bundles";
        // The "current" marker names the version folder written on the next lines.
        write(root / "current", "2026.11.18-1");
        write(root / "2026.11.18-1" / "index.html", start_page());
        write(root / "2026.11.18-1" / "assets" / "app.js", std::string(256 * 1024, 'x'));
        bundle = std::make_unique<WebBundle>(WebBundlePaths{.root = root}, UpdateSource{});

        std::vector<tavro::tools::SourceFile> files;
        const std::string page = start_page();
        // The embedded table holds only the start page, stored as Brotli.
        files.push_back({"/index.html", {page.begin(), page.end()}, tavro::tools::StoreAs::Brotli});
        packed = std::move(*tavro::tools::PackedAssets::create(std::move(files)));
        settings.content_security_policy = std::string(kPolicy);
        // `settings` is declared after `packed`, so it is destroyed before it.
        settings.embedded = std::make_shared<tavro::web_bundle::AssetTableAssets>(packed->table());
    }
    // The fixture is a function-local static, so this removal runs at program exit.
    ~Fixture() { fs::remove_all(folder); }

    fs::path folder;
    std::unique_ptr<WebBundle> bundle;
    std::unique_ptr<tavro::tools::PackedAssets> packed;
    BundleServerSettings settings;
};

Fixture& fixture() {
    // Built on the first benchmark's call and before its timing loop, so writing the folder and
    // packing are never timed.
    static Fixture instance;
    return instance;
}

void serve(benchmark::State& state, const WebBundle* bundle, const char* url) {
    Fixture& f = fixture();
    // The request is built once; only `serve_bundle_request` runs inside the loop.
    const tavro::platform::SchemeRequest request{.method = "GET", .url = url};
    for (auto _ : state) {
        auto response = tavro::web_bundle::serve_bundle_request(bundle, request, f.settings);
        benchmark::DoNotOptimize(response.body.data());
    }
}

void BM_ServeBundlePage(benchmark::State& state) {
    serve(state, fixture().bundle.get(), "app://localhost/");
}
BENCHMARK(BM_ServeBundlePage);

void BM_ServeBundleScript256KiB(benchmark::State& state) {
    // The query string makes the URI split separate it from the file path.
    serve(state, fixture().bundle.get(), "app://localhost/assets/app.js?v=3");
}
BENCHMARK(BM_ServeBundleScript256KiB);

void BM_ServeBundleFallbackToIndex(benchmark::State& state) {
    // No file exists under settings/profile in the folder written by the fixture.
    serve(state, fixture().bundle.get(), "app://localhost/settings/profile");
}
BENCHMARK(BM_ServeBundleFallbackToIndex);

void BM_ServeEmbeddedPage(benchmark::State& state) {
    // No bundle is passed, so this request has only `settings.embedded` to draw on.
    serve(state, nullptr, "app://localhost/");
}
BENCHMARK(BM_ServeEmbeddedPage);

}  // namespace
