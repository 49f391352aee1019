// The compiled-in application configuration: identity, window, policy and plugin settings as the
// program must carry them, and the refusals that keep a broken configuration from starting.
#include "config/application_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/png.h"
#include "config/embedded_config.h"
#include "config/package_info.h"
#include "config/service_hosts.h"

namespace tavro::config {
namespace {

// Parses the embedded application text once, on first call, into a function-local static; every
// later test shares that parsed object.
const ApplicationConfig& shipped() {
    static const ApplicationConfig config = [] {
        auto parsed = ApplicationConfig::parse(embedded_config().application.text);
        EXPECT_TRUE(parsed.has_value()) << parsed.error();
        return std::move(parsed).value();
    }();
    return config;
}

// Copies a view into a std::string so it can be joined with + when building the expected texts.
std::string str(std::string_view v) {
    return std::string(v);
}

TEST(ApplicationConfig, ProductIdentity) {
    EXPECT_EQ(shipped().product_name, "Tavro");
    EXPECT_EQ(shipped().version, "0.1.13");
    EXPECT_EQ(shipped().identifier, "inc.qorv.tavro");
    EXPECT_EQ(shipped().build.dev_url.href(), "http://localhost:3100/");
    // frontend_dist must be an absolute path, i.e. start with "/".
    EXPECT_TRUE(shipped().build.frontend_dist.starts_with("/"));
}

// The bundle record names icons by their path under the project's root; each must be there, be a
// PNG, and be as large as its name "<w>x<h>.png" says.
TEST(ApplicationConfig, EveryBundleIconExistsWithTheSizeItsNameSays) {
    // Without this check, an empty icon list would pass the loop below without testing anything.
    ASSERT_FALSE(shipped().bundle.icons.empty());
    for (const std::string& name : shipped().bundle.icons) {
        unsigned width = 0, height = 0;
        char rest[8] = {};
        // Only the file name is parsed, so the folders in the icon's path do not matter.
        const std::string file = std::filesystem::path(name).filename().string();
        ASSERT_EQ(std::sscanf(file.c_str(), "%ux%u%7s", &width, &height, rest), 3) << name;
        EXPECT_STREQ(rest, ".png") << name;

        std::ifstream in(std::string(TAVRO_SOURCE_DIR) + "/" + name, std::ios::binary);
        ASSERT_TRUE(in.good()) << name << " is missing";
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        // The decoded image's real size must match the size written in the file name.
        auto image = png::decode_png(bytes);
        ASSERT_TRUE(image.has_value()) << name << ": " << image.error();
        EXPECT_EQ(image->width, width) << name;
        EXPECT_EQ(image->height, height) << name;
    }
}

TEST(ApplicationConfig, VersionAgreesWithTheBuild) {
    // TAVRO_PROJECT_VERSION comes from the build, so a version change must update the
    // configuration and the build together.
    EXPECT_EQ(shipped().version, TAVRO_PROJECT_VERSION);
}

TEST(PackageInfo, IdentityAndVersion) {
    // from_config derives the package record from the parsed configuration and returns either the
    // record or an error text.
    const auto package = PackageInfo::from_config(shipped());
    ASSERT_TRUE(package) << package.error();
    EXPECT_EQ(package->name, "Tavro");
    EXPECT_EQ(package->package_name, "tavro-app");
    EXPECT_EQ(package->authors, "");
    // The em dash is U+2014 with one blank on each side: 48 bytes in all.
    EXPECT_EQ(package->description, "Tavro \xE2\x80\x94 Secure Team Communication (Native App)");
    EXPECT_EQ(package->description.size(), 48u);
    EXPECT_EQ(package->version.major, 0u);
    EXPECT_EQ(package->version.minor, 1u);
    EXPECT_EQ(package->version.patch, 13u);
    EXPECT_TRUE(package->version.pre_release.empty());
    EXPECT_TRUE(package->version.build.empty());
    // Versions compare per numeric component, so 0.1.13 is above 0.1.9 even though "13" sorts
    // before "9" as text.
    EXPECT_GT(package->version, SemanticVersion::parse("0.1.9").value());
    EXPECT_LT(package->version, SemanticVersion::parse("0.2.0").value());
}

// Only one window is defined, and lookup by label is exact and case-sensitive. "Main", a
// document-style label and the empty label each find nothing.
TEST(ApplicationConfig, OneWindowDefinitionLabelledMain) {
    ASSERT_EQ(shipped().windows.size(), 1u);
    EXPECT_NE(shipped().find_window("main"), nullptr);
    EXPECT_EQ(shipped().find_window("Main"), nullptr);
    EXPECT_EQ(shipped().find_window("doc-docs-x"), nullptr);
    EXPECT_EQ(shipped().find_window(""), nullptr);
}

TEST(ApplicationConfig, MainWindowDefinition) {
    const WindowDefinition& main = *shipped().find_window("main");
    // Of the fields checked with EXPECT_FALSE, some are switched off and some are left unset; an
    // unset field is not the same as a zero value.
    EXPECT_FALSE(main.create);
    EXPECT_EQ(main.url, "channel/");
    EXPECT_EQ(main.title, "Tavro");
    EXPECT_EQ(main.width, 1280);
    EXPECT_EQ(main.height, 800);
    EXPECT_EQ(main.min_width, 960);
    EXPECT_EQ(main.min_height, 600);
    EXPECT_FALSE(main.max_width);
    EXPECT_FALSE(main.max_height);
    EXPECT_FALSE(main.x);
    EXPECT_FALSE(main.y);
    EXPECT_TRUE(main.center);
    EXPECT_TRUE(main.resizable);
    EXPECT_TRUE(main.visible);
    EXPECT_TRUE(main.decorations);
    EXPECT_TRUE(main.focus);
    EXPECT_FALSE(main.maximized);
    EXPECT_FALSE(main.fullscreen);
    EXPECT_FALSE(main.drag_drop_enabled);
    EXPECT_TRUE(main.zoom_hotkeys_enabled);
    EXPECT_FALSE(main.javascript_disabled);
    EXPECT_FALSE(main.incognito);
    EXPECT_FALSE(main.theme);
    EXPECT_FALSE(main.user_agent);
    EXPECT_FALSE(main.devtools);
    // The same colour that "#0D0D10" parses to, with full alpha, as ParseColor.Forms shows.
    EXPECT_EQ(main.background_color, (Color{13, 13, 16, 255}));
    EXPECT_EQ(main.background_throttling, BackgroundThrottling::Disabled);
}

TEST(ApplicationConfig, ContentSecurityPolicyText) {
    const std::string api = str(kApiHost);
    const std::string media = str(kMediaHost);
    const std::string mediator = str(kMediatorHost);
    // The whole policy is compared as one string, so the order of directives and of sources
    // matters. The connect-src sources are built from the service host constants, so a host change
    // carries into the expected text. The API host appears under https then wss, the media host
    // under wss then https, and the mediator host under https then wss.
    const std::string expected =
        "default-src 'self'; "
        "script-src 'self' 'wasm-unsafe-eval'; "
        "style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data: blob: https:; "
        "font-src 'self' data:; "
        "connect-src 'self' ipc: ipc://localhost data: https://" +
        api + " wss://" + api + " wss://" + media + " https://" + media + " https://" + mediator +
        " wss://" + mediator +
        "; "
        "media-src 'self' blob: https:; "
        "worker-src 'self' blob:; "
        "frame-src 'self' blob:; "
        "object-src 'none'; "
        "base-uri 'self'; "
        "form-action 'self'; "
        "frame-ancestors 'none'";
    EXPECT_EQ(shipped().security.content_security_policy, expected);
}

TEST(ApplicationConfig, ServiceHosts) {
    EXPECT_EQ(kApiOrigin, "https://" + str(kApiHost));
    EXPECT_EQ(kWebOrigin, "https://" + str(kWebHost));
    EXPECT_EQ(kIdentityOrigin, "https://" + str(kIdentityHost));
    // The cloud client and the byte bridge rely on these lengths.
    EXPECT_EQ(kApiOrigin.size(), 20u);
    EXPECT_EQ(kWebOrigin.size(), 16u);
    // No service host may contain "tls", "ssl" or "certificate" as a substring.
    for (std::string_view host : {kWebHost, kApiHost, kIdentityHost, kMediaHost, kMediatorHost}) {
        for (std::string_view word : {"tls", "ssl", "certificate"}) {
            EXPECT_EQ(host.find(word), std::string_view::npos) << host;
        }
    }
    // The identity service is reached only through the shell, never from a page.
    EXPECT_EQ(shipped().security.content_security_policy.find(str(kIdentityHost) + " "),
              std::string::npos);
}

TEST(ApplicationConfig, PluginSettingsText) {
    // Exactly three plugin entries; the lookups below are deep-link, updater and webBundle.
    ASSERT_EQ(shipped().plugins.size(), 3u);
    const std::string web = str(kWebHost);
    // nlohmann::json's default object type keeps keys sorted, so dump() writes them in
    // alphabetical order ("appLink", "host", "pathPrefix", "scheme") with no whitespace, whatever
    // order the configuration used.
    EXPECT_EQ(
        shipped().plugin_settings("deep-link")->dump(),
        R"({"desktop":{"schemes":["tavro","inc.qorv.tavro"]},"mobile":[{"appLink":true,"host":")" +
            web +
            R"(","pathPrefix":["/join","/invite","/link","/devices/add"],"scheme":["https"]},)"
            R"({"appLink":false,"scheme":["inc.qorv.tavro"]}]})");
    // The key is compared to the updater's key by value, so the key text itself never appears in
    // this test.
    const nlohmann::json& updater = *shipped().plugin_settings("updater");
    // The bundles' key is a setting of its own, shipped with the value of the installers' key.
    EXPECT_EQ(shipped().plugin_settings("webBundle")->dump(),
              R"({"base":"https://)" + web + R"(/updates","channel":"stable","pubkey":)" +
                  updater.at("pubkey").dump() + "}");
    EXPECT_EQ(updater.dump(),
              R"({"pubkey":)" + updater.at("pubkey").dump() +
                  R"(,"requireSignedVersion":true,"windows":{"installMode":"passive"}})");
    // Plugin lookup is case-sensitive, and a plugin with no settings entry gives a null pointer.
    EXPECT_EQ(shipped().plugin_settings("Updater"), nullptr);
    EXPECT_EQ(shipped().plugin_settings("opener"), nullptr);
}

TEST(ApplicationConfig, UpdaterKeyIsAMinisignPublicKeyFile) {
    const std::string pubkey =
        shipped().plugin_settings("updater")->at("pubkey").get<std::string>();
    // The sizes chain together. The 39-byte comment prefix, 16 more characters and a newline make
    // 56 bytes. The key line is 56 base64 characters for 42 bytes, plus a newline: 57 bytes. That
    // is 113 bytes in all, which is what 152 base64 characters with one pad character decode to.
    ASSERT_EQ(pubkey.size(), 152u);
    const auto file = base64::decode(pubkey);
    ASSERT_TRUE(file) << file.error();
    const std::string text(file->begin(), file->end());
    const std::string comment = "untrusted comment: minisign public key ";
    ASSERT_TRUE(text.starts_with(comment)) << text;
    const std::size_t newline = text.find('\n');
    ASSERT_EQ(newline, comment.size() + 16);
    const std::string key_line = text.substr(newline + 1);
    ASSERT_TRUE(key_line.ends_with("\n"));
    // The trailing newline is stripped before the key line is decoded.
    const auto key = base64::decode(key_line.substr(0, key_line.size() - 1));
    ASSERT_TRUE(key) << key.error();
    // "Ed", the 8-byte key id, the 32-byte Ed25519 key.
    ASSERT_EQ(key->size(), 42u);
    EXPECT_EQ((*key)[0], 'E');
    EXPECT_EQ((*key)[1], 'd');
}

// A configuration that differs from a minimal valid one in one place.
std::string minimal_config(std::string_view window_extra = "",
                           std::string_view csp = R"("default-src 'self'")",
                           std::string_view top_extra = "") {
    // Builds the JSON by concatenation. window_extra goes right after "label":"main" inside the
    // first window object, so it must start with a comma. csp goes inside the csp array, so it
    // must be one or more quoted JSON strings. top_extra goes after the identifier and must end
    // with a comma. Passing `},{"label":"main"` as window_extra closes the first window and opens
    // a second.
    return std::string(R"({"productName":"P","version":"1.2.3","identifier":"a.b.c",)") +
           std::string(top_extra) +
           R"("package":{"name":"p","authors":"","description":"d"},)"
           R"("build":{"devUrl":"http://localhost:1/","frontendDist":"/x"},"bundle":{"icon":[]},)"
           R"("app":{"windows":[{"label":"main")" +
           std::string(window_extra) + R"(}],"security":{"csp":[)" + std::string(csp) +
           R"(]}},"plugins":{}})";
}

// Keys that are left out take defaults: create is on, width 800, drag and drop on, no background
// colour, and no webBundle settings since plugins is an empty object.
TEST(ApplicationConfig, MinimalConfigurationTakesRuntimeDefaults) {
    const auto config = ApplicationConfig::parse(minimal_config());
    ASSERT_TRUE(config) << config.error();
    const WindowDefinition& main = config->windows.at(0);
    EXPECT_TRUE(main.create);
    EXPECT_EQ(main.width, 800);
    EXPECT_TRUE(main.drag_drop_enabled);
    EXPECT_FALSE(main.background_color);
    // A one-entry csp array becomes the policy text unchanged.
    EXPECT_EQ(config->security.content_security_policy, "default-src 'self'");
    EXPECT_EQ(config->plugin_settings("webBundle"), nullptr);
}

TEST(ApplicationConfig, RefusesBrokenConfigurations) {
    struct Case {
        std::string name;
        std::string text;
        std::string error_part;
    };
    // Each case breaks one rule of an otherwise valid text. error_part needs only to appear within
    // the message, so the wording around it may change.
    const Case cases[] = {
        {"misspelt window key", minimal_config(R"(,"minWidht":960)"), "unknown field `minWidht`"},
        {"misspelt top-level key", minimal_config("", R"("default-src 'self'")", R"("plugin":{},)"),
         "unknown field `plugin`"},
        {"duplicate key", minimal_config(R"(,"width":1,"width":2)"), "duplicate field `width`"},
        {"two windows with one label", minimal_config(R"(},{"label":"main")"), "defined twice"},
        {"directive smuggling another", minimal_config("", R"("default-src 'self'; script-src *")"),
         "invalid content security policy directive"},
        {"directive with a newline", minimal_config("", R"("default-src 'self'\nx")"),
         "invalid content security policy directive"},
        {"empty directive", minimal_config("", R"("")"),
         "invalid content security policy directive"},
        {"bad colour", minimal_config(R"(,"backgroundColor":"#0D0D1")"), "invalid colour"},
        {"bad colour digit", minimal_config(R"(,"backgroundColor":"#0D0D1G")"), "invalid colour"},
        {"bad throttling", minimal_config(R"(,"backgroundThrottling":"off")"),
         "disabled, suspend or throttle"},
        {"width as text", minimal_config(R"(,"width":"1280")"), "invalid type"},
        {"missing sections", R"({"productName":"P"})", "missing field `version`"},
        {"not JSON", "{", "EOF while parsing"},
    };
    for (const Case& c : cases) {
        const auto config = ApplicationConfig::parse(c.text);
        ASSERT_FALSE(config) << c.name;
        EXPECT_NE(config.error().find(c.error_part), std::string::npos)
            << c.name << ": " << config.error();
    }
}

TEST(ApplicationConfig, RefusesAnInvalidVersionOrDevelopmentUrl) {
    std::string config = minimal_config();
    const auto bad_version =
        ApplicationConfig::parse(std::string(config).replace(config.find("1.2.3"), 5, "1.2"));
    ASSERT_FALSE(bad_version);
    EXPECT_NE(bad_version.error().find("invalid semantic version `1.2`"), std::string::npos);
    const auto bad_url = ApplicationConfig::parse(
        std::string(config).replace(config.find("http://localhost:1/"), 19, "http://[::"));
    ASSERT_FALSE(bad_url);
    EXPECT_NE(bad_url.error().find("invalid devUrl"), std::string::npos) << bad_url.error();
}

TEST(ParseColor, Forms) {
    // "#RRGGBB" gives alpha 255. "#RRGGBBAA" also parses, with lowercase digits allowed: 0x80 is
    // 128. A missing "#", seven digits and empty text are refused.
    EXPECT_EQ(parse_color("#0D0D10"), (Color{13, 13, 16, 255}));
    EXPECT_EQ(parse_color("#0d0d1080"), (Color{13, 13, 16, 128}));
    EXPECT_FALSE(parse_color("0D0D10"));
    EXPECT_FALSE(parse_color("#0D0D10F"));
    EXPECT_FALSE(parse_color(""));
}

}  // namespace
}  // namespace tavro::config
