// The bundle server's answer to a request of the front end's scheme, over a small bundle folder
// and the embedded front end.
//
// The input is the request URI; a NUL byte after it starts the bytes of a page, written as
// "fuzz.html" into the bundle before the request, so the inline-script scan and the policy of a
// downloaded page are explored too. Each request is served twice: with the bundle active, and with
// no bundle (the embedded table alone).
//
// Properties:
//   - a file served with the bundle active is a file of the bundle folder, never one beside it,
//     above it or in another version's folder; one served without a bundle is a file of the table;
//   - a page served with a content security policy has the hash of each of its inline scripts in
//     that policy.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/assets/asset_table.h"
#include "config/assets/script_hashes.h"
#include "fuzz_check.h"
#include "web_bundle/bundle_server.h"
#include "web_bundle/embedded_assets.h"

namespace {

namespace fs = std::filesystem;
namespace fuzz = tavro::fuzz;
using namespace tavro::web_bundle;
using tavro::update_source::UpdateSource;

constexpr std::string_view kActiveVersion = "2099.1.1-1";
constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self'";

void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// The store in a fresh temporary folder, removed when the program ends normally.
class Fixture {
public:
    Fixture() : bundle_(make_paths(), UpdateSource{}) {
        const fs::path root = bundle_.paths.root;
        const fs::path active = root / kActiveVersion;
        write(root / "current", kActiveVersion);
        const std::pair<std::string_view, std::string_view> inside[] = {
            {"index.html", "<!doctype html><title>bundle</title><script>start()</script>"},
            {"settings.html", "<p>settings<script src=x.js></script><script>s()</script>"},
            {"docs/index.html", "<p>docs"},
            {"assets/app.js", "console.log('bundle')"},
            {"assets/style.css", "body{}"},
            {"a b.txt", "space"},
            {"caf\xC3\xA9.txt", "accent"},
            {"100%.txt", "percent"},
        };
        for (const auto& [name, bytes] : inside) {
            write(active / name, bytes);
            bundle_files_.insert(std::string(bytes));
        }
        // What must never be served: beside the bundle folder, above the store, in an older
        // version's folder, and in the folder of a version that is not active.
        write(root / "secret.txt", "SECRET beside the bundle");
        write(root.parent_path() / "secret.txt", "SECRET above the store");
        write(root / "2026.11.17-1" / "index.html", "SECRET older bundle");
        write(root / "2099.1.2-1" / "index.html", "SECRET pending bundle");
        write(root / "staging" / "index.html", "SECRET staging");

        const auto table = tavro::config::AssetTable::embedded();
        for (const auto& entry : table.entries()) {
            if (auto bytes = table.get(entry.key)) {
                table_files_.insert(std::string(bytes->begin(), bytes->end()));
            }
        }
        settings_.content_security_policy = std::string(kPolicy);
        settings_.embedded = std::make_shared<AssetTableAssets>(table);
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(temp_, ignored);
    }

    void set_page(std::string_view bytes) {
        if (page_ && *page_ == bytes) return;
        write(bundle_.paths.root / kActiveVersion / "fuzz.html", bytes);
        page_ = std::string(bytes);
    }
    bool in_bundle(const std::string& body) const {
        return bundle_files_.contains(body) || (page_ && *page_ == body);
    }
    bool in_table(const std::string& body) const { return table_files_.contains(body); }

    const WebBundle& bundle() const { return bundle_; }
    const BundleServerSettings& settings() const { return settings_; }

private:
    WebBundlePaths make_paths() {
        std::string pattern = (fs::temp_directory_path() / "tavro-fuzz-bundle-XXXXXX").string();
        TAVRO_FUZZ_EXPECT(::mkdtemp(pattern.data()) != nullptr, "a temporary folder", pattern);
        temp_ = pattern;
        return WebBundlePaths{.root = temp_ / "data" / "web-bundles"};
    }

    fs::path temp_;
    WebBundle bundle_;
    BundleServerSettings settings_;
    std::set<std::string> bundle_files_;
    std::set<std::string> table_files_;
    std::optional<std::string> page_;
};

std::optional<std::string> header(const tavro::platform::SchemeResponse& response,
                                  std::string_view name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

void expect_scripts_allowed(const tavro::platform::SchemeResponse& response,
                            const std::string& body, std::string_view uri) {
    const auto policy = header(response, "Content-Security-Policy");
    if (!policy) return;
    auto sources = tavro::config::inline_script_hash_sources(body);
    TAVRO_FUZZ_EXPECT(sources.has_value(), "the scripts of a page hash", fuzz::printable(uri));
    for (const std::string& source : *sources) {
        TAVRO_FUZZ_EXPECT(policy->find(source) != std::string::npos,
                          "each inline script of a page is in its policy", fuzz::printable(uri));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    const auto split = fuzz::split_at_nul(fuzz::as_text(data, size));
    if (split.has_rest) fixture.set_page(split.rest);
    const tavro::platform::SchemeRequest request{.method = "GET", .url = std::string(split.head)};

    const auto with_bundle = serve_bundle_request(&fixture.bundle(), request, fixture.settings());
    const std::string bundle_body(with_bundle.body.begin(), with_bundle.body.end());
    if (with_bundle.status == 200) {
        TAVRO_FUZZ_EXPECT(fixture.in_bundle(bundle_body),
                          "a file served from the bundle lies in it",
                          fuzz::printable(split.head) + " gave " + fuzz::printable(bundle_body));
        expect_scripts_allowed(with_bundle, bundle_body, split.head);
    }

    const auto embedded = serve_bundle_request(nullptr, request, fixture.settings());
    const std::string embedded_body(embedded.body.begin(), embedded.body.end());
    if (embedded.status == 200) {
        TAVRO_FUZZ_EXPECT(fixture.in_table(embedded_body),
                          "a file served without a bundle is embedded",
                          fuzz::printable(split.head) + " gave " + fuzz::printable(embedded_body));
        expect_scripts_allowed(embedded, embedded_body, split.head);
    }
    return 0;
}
