// A headless application with a main window, a `WebBundle` whose store lives in a temporary
// folder, and an update server in a folder (folder_fetcher.h) that publishes signed manifests and
// bundle zips made in the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/time.h"
#include "platform/headless/headless_platform.h"
#include "support/folder_fetcher.h"
#include "support/manifest_json.h"
#include "support/minisign_signer.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"
#include "web_bundle/update_check.h"
#include "web_bundle/web_bundle.h"

namespace tavro::testing {

inline std::string hex_digest(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto digest = crypto::sha256(bytes);
    std::string out;
    for (const std::uint8_t b : *digest) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

class BundleUpdateFixture : public ::testing::Test {
protected:
    static constexpr const char* kBase = "https://updates.test/updates";
    static constexpr const char* kNow = "2026-11-20T12:00:00Z";

    void SetUp() override {
        server_ = std::make_shared<FolderServer>();
        server_->base = std::string(kBase) + "/";
        server_->folder = dir_.path() / "server";
        std::filesystem::create_directories(server_->folder / "stable");
        platform_headless::HeadlessOptions options;
        options.app_data_base = dir_.path() / "data";
        auto headless = platform_headless::make_headless_app(options);
        app_ = headless.app;
        platform_ = headless.platform;
        auto window =
            app_->create_window({.label = "main", .title = "Tavro", .url = "app://localhost/"});
        ASSERT_TRUE(window.has_value()) << window.error();
        paths_.root = dir_.path() / "data" / "inc.qorv.tavro" / "web-bundles";
    }

    void TearDown() override {
        if (app_) app_->shutdown();
    }

    // The check settings of a bundle that trusts the test signer and fetches from the folder.
    web_bundle::UpdateCheckSettings settings() {
        return web_bundle::UpdateCheckSettings{
            .make_fetcher = folder_fetcher_factory(server_),
            .trusted_keys = [key = signer_.public_key_text()] { return std::vector{key}; },
            .shell_version = "0.1.13",
            .platform = "windows",
            .clock = [] { return *parse_rfc3339(kNow); },
        };
    }

    std::shared_ptr<web_bundle::WebBundle> make_bundle() {
        return std::make_shared<web_bundle::WebBundle>(
            paths_, update_source::UpdateSource{kBase, "stable"}, settings());
    }

    // A manifest for `version` of `zip`, as the server publishes it.
    web_bundle::Manifest manifest_for(const std::string& version, const std::string& zip) {
        return web_bundle::Manifest{
            .version = version,
            .web_commit = "abc123",
            .min_shell = "0.1.0",
            .sha256 = hex_digest(zip),
            .url = "bundle-" + version + ".zip",
            .created = "2026-11-18T00:00:00Z",
            .channel = "stable",
            .platform = "windows",
            .expires = "2027-01-01T00:00:00Z",
        };
    }

    // Publishes `manifest` (signed) and `zip` under its url in the channel folder.
    void publish(const web_bundle::Manifest& manifest, const std::string& zip) {
        const auto channel = server_->folder / "stable";
        const std::string body = manifest_json(manifest);
        write_file(channel / "latest.json", body);
        write_file(channel / "latest.json.minisig", signer_.sign(body));
        write_file(channel / manifest.url, zip);
    }

    // Publishes a bundle of `version` whose start page says so.
    std::string publish_version(const std::string& version) {
        const std::string zip = build_zip({deflated("index.html", "<p>" + version + "</p>"),
                                           deflated("assets/app.js", "console.log(1)")});
        publish(manifest_for(version, zip), zip);
        return zip;
    }

    web_bundle::CheckResult run_check(const std::shared_ptr<web_bundle::WebBundle>& bundle) {
        auto result = app_->runtime().block_on(web_bundle::run_web_bundle_check(app_, bundle));
        platform_->loop().run_until_idle();
        return result;
    }

    std::vector<platform_headless::DeliveredEvent> events() {
        return platform_->window("main")->headless_webview().delivered_events();
    }

    TempDir dir_;
    MinisignSigner signer_;
    std::shared_ptr<FolderServer> server_;
    AppHandle app_;
    platform_headless::HeadlessPlatform* platform_ = nullptr;
    web_bundle::WebBundlePaths paths_;
};

}  // namespace tavro::testing
