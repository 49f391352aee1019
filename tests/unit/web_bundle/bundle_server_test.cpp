#include "web_bundle/bundle_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "asset_pack.h"
#include "platform/headless/headless_platform.h"
#include "support/temp_dir.h"
#include "web_bundle/embedded_assets.h"

namespace tavro::web_bundle {
namespace {

namespace fs = std::filesystem;
using testing::write_file;
using update_source::UpdateSource;

// The configured policy. Its script-src directive is where the server appends inline-script
// hashes, so expected policies below are built by inserting sources right after
// 'wasm-unsafe-eval'.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'";
// Written outside the served folder by the fixture. A response body equal to this text would mean
// a request reached a file beyond the bundle folder.
constexpr std::string_view kSecret = "TOP SECRET: outside the bundle";
// The index.html of every activated bundle. Its one inline script has body x, which is why pages
// served from the bundle get kHashOfX added to their policy.
constexpr std::string_view kIndex = "<!doctype html><title>bundle</title><script>x</script>";
// The expected policy source for an inline script whose body is x. The tests compare it only as
// opaque text.
constexpr std::string_view kHashOfX = "'sha256-LXEWQrcmsEQBYnyp+6wy9chTD7GQPMTbAiWHF5IaSIE='";
// The expected policy source for an inline script whose body is alert(1), compared only as opaque
// text.
constexpr std::string_view kHashOfAlert = "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='";

// Uses the range constructor, so body bytes such as NUL or ill-formed UTF-8 survive into the
// string unchanged.
std::string body_text(const platform::SchemeResponse& response) {
    return std::string(response.body.begin(), response.body.end());
}

// Returns the first header whose name matches exactly, case included. Returns nullopt when none
// matches, which lets tests assert that a header was left out.
std::optional<std::string> header(const platform::SchemeResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// An embedded front end that answers every path with one marker page, and records what it was
// asked.
class RecordingAssets final : public EmbeddedAssets {
public:
    // resolve is const yet appends to asked_, hence the mutable members. The lock keeps the log
    // whole if requests run on several threads. The path is recorded before the missing check, so
    // a 404 test can still see what was asked. The returned page echoes the caller's policy
    // unchanged.
    Result<EmbeddedAsset> resolve(std::string_view request_path,
                                  const std::optional<std::string>& policy) const override {
        std::lock_guard lock(mutex_);
        asked_.emplace_back(request_path);
        if (missing_) return fail("asset not found");
        // The body is the prefix "embedded:" followed by the raw path, so a test can tell an
        // embedded answer apart and see exactly which path the server passed on.
        const std::string page = "embedded:" + std::string(request_path);
        return EmbeddedAsset{"text/html", policy,
                             std::vector<std::uint8_t>(page.begin(), page.end())};
    }
    // Returns a copy taken under the lock, so callers never read the vector while resolve appends
    // to it.
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    // From this call on every resolve fails, which the server turns into a 404.
    void set_missing() { missing_ = true; }

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::string> asked_;
    bool missing_ = false;
};

class BundleServer : public ::testing::Test {
protected:
    static constexpr std::string_view kVersion = "2026.11.18-1";

    // temp_ is declared before bundle_, so temp_.path() is valid in this initializer. embedded_ is
    // already constructed when the body runs. The decoys sit beside the root, above it, and in an
    // older version folder.
    BundleServer() : bundle_(WebBundlePaths{.root = temp_.path() / "web-bundles"}, UpdateSource{}) {
        settings_.content_security_policy = std::string(kPolicy);
        settings_.embedded = embedded_;
        // The secret lies beside the bundle folder, beside the root, and above both.
        write_file(root() / "secret.txt", kSecret);
        write_file(temp_.path() / "secret.txt", kSecret);
        // An older version folder holding a real file, so a path such as "/../<that
        // version>/secret.txt" would find something if escapes worked.
        write_file(root() / "2026.11.17-1" / "secret.txt", kSecret);
    }

    fs::path root() const { return bundle_.paths.root; }
    fs::path folder() const { return root() / kVersion; }

    // Writes index.html into the given version folder and sets the current marker to marker_text.
    // The marker may differ from the version, which lets tests check trimming and rejected
    // markers.
    void activate(std::string_view version, std::string_view marker_text) {
        write_file(root() / version / "index.html", kIndex);
        write_file(root() / "current", marker_text);
    }
    // Always writes into kVersion's folder, not into whichever version activate chose.
    void put(std::string_view name, std::string_view bytes) { write_file(folder() / name, bytes); }

    // Wraps the URL in a SchemeRequest and serves it with the current settings_. method defaults
    // to GET because MethodIsIgnored is the only test that varies it.
    platform::SchemeResponse get(std::string_view url, std::string method = "GET") {
        return serve_bundle_request(
            &bundle_, platform::SchemeRequest{.method = std::move(method), .url = std::string(url)},
            settings_);
    }

    testing::TempDir temp_;
    WebBundle bundle_;
    std::shared_ptr<RecordingAssets> embedded_ = std::make_shared<RecordingAssets>();
    BundleServerSettings settings_;
};

// Each URL must serve the named file from the bundle folder. The query and fragment are dropped,
// repeated slashes collapse, and "./" and an encoded backslash act as path structure. Escapes are
// decoded, while a stray "%" and "+" stay literal. A trailing slash reaches name.html, and an
// unknown path falls back to index.html.
TEST_F(BundleServer, PathTable) {
    activate(kVersion, kVersion);
    put("settings.html", "<p>settings");
    put("docs/index.html", "<p>docs");
    // A decoy file: "/docs" must reach docs/index.html, never docs.txt, because only ".html" and
    // "/index.html" are tried as suffixes.
    put("docs.txt", "not this");
    put("assets/app.js", "console.log(1)");
    put("a b.css", "a b");
    put("a?b.txt", "question");
    put("a#b.txt", "hash");
    put("100%.txt", "percent");
    put("x+y.txt", "plus");
    put("caf\xc3\xa9.txt", "cafe");
    fs::create_directories(folder() / "folder.html");  // a folder never counts as a hit
    // A folder named folder.html is skipped, so "/folder" moves on to this file.
    put("folder/index.html", "<p>folder");

    struct Case {
        std::string_view url;
        std::string_view served;  // relative to the bundle folder
    };
    const Case cases[] = {
        {"app://localhost/", "index.html"},
        {"app://localhost", "index.html"},
        {"app://localhost/index.html", "index.html"},
        {"app://localhost/settings", "settings.html"},
        {"app://localhost/docs/", "docs/index.html"},
        {"app://localhost/docs", "docs/index.html"},
        {"app://localhost/folder", "folder/index.html"},
        {"app://localhost/assets/app.js?v=3", "assets/app.js"},
        {"app://localhost/assets/app.js#frag", "assets/app.js"},
        {"app://localhost//assets//app.js//", "assets/app.js"},
        {"app://localhost/assets/./app.js", "assets/app.js"},
        {"app://localhost/assets%5capp.js", "assets/app.js"},
        {"app://localhost/a%20b.css", "a b.css"},
        {"app://localhost/a%3fb.txt", "a?b.txt"},
        {"app://localhost/a%23b.txt", "a#b.txt"},
        {"app://localhost/100%.txt", "100%.txt"},
        {"app://localhost/x+y.txt", "x+y.txt"},
        {"app://localhost/caf%C3%A9.txt", "caf\xc3\xa9.txt"},
        {"app://localhost/missing.js", "index.html"},
        {"app://localhost/settings/", "settings.html"},
    };
    for (const Case& c : cases) {
        const auto response = get(c.url);
        EXPECT_EQ(response.status, 200) << c.url;
        // The expected body is read back from the file on disk rather than repeated here.
        EXPECT_EQ(body_text(response), testing::read_file(folder() / c.served)) << c.url;
    }
    // The list stays empty because every URL, missing.js included, was answered from the bundle
    // folder, so the embedded fallback was never asked.
    EXPECT_TRUE(embedded_->asked().empty());
}

// Every escape form must end at the fallback index.html with status 200. These include encoded
// dots and slashes, backslashes, drive letters, UNC names, NUL bytes and a query after an escape.
// bundle_candidates is also checked on the raw path to show that no other file name was even
// tried.
TEST_F(BundleServer, TraversalNeverLeavesTheBundle) {
    activate(kVersion, kVersion);
    // Make "secret.txt" reachable by name only through escapes.
    const std::string_view attempts[] = {
        "/../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E/secret.txt",
        "/..%2fsecret.txt",
        "/%2e%2e%2f%2e%2e%2fsecret.txt",
        "/assets/../../secret.txt",
        "/..%5csecret.txt",
        "/%5c..%5csecret.txt",
        "/%5csecret.txt",
        "/%5c%5cserver%5cshare%5csecret.txt",
        "/C:%5csecret.txt",
        "/c:/secret.txt",
        "/C:secret.txt",
        "/./secret.txt",
        "/.%2fsecret.txt",
        "/..",
        "/../2026.11.17-1/secret.txt",
        "/secret.txt%00",
        "/%2e%2e%00/secret.txt",
        "/..%00",
        "/index.html%00/../../secret.txt",
        "/%2e%2e/%2e%2e/secret.txt?x=1",
        "/%2F..%2F..%2Fsecret.txt",
        "/..%5C..%5Csecret.txt",
    };
    for (const std::string_view path : attempts) {
        // Each attempt is appended to the origin, so the same strings serve both as URL paths and
        // as direct bundle_candidates input.
        const auto response = get("app://localhost" + std::string(path));
        EXPECT_EQ(response.status, 200) << path;
        EXPECT_EQ(body_text(response), kIndex) << path;
        EXPECT_EQ(bundle_candidates(path), std::vector<std::string>{"index.html"}) << path;
    }
}

// The decoded NUL must not end the name early.
TEST_F(BundleServer, ANulByteNeverShortensTheName) {
    activate(kVersion, kVersion);
    put("page.html", "<p>page");
    // "page.html\0.png" would open page.html if the NUL cut the name; only index.html is tried.
    const auto response = get("app://localhost/page.html%00.png");
    EXPECT_EQ(body_text(response), kIndex);
}

// Candidates come in a fixed order: the exact name, name.html, name/index.html, then the root
// index.html. A "." segment is dropped and a backslash splits the path. A leading query leaves an
// empty path, and an undecodable %ff becomes the U+FFFD bytes.
TEST_F(BundleServer, CandidatesInOrder) {
    EXPECT_EQ(bundle_candidates("/docs/"),
              (std::vector<std::string>{"docs", "docs.html", "docs/index.html", "index.html"}));
    EXPECT_EQ(bundle_candidates("/a/./b\\c"),
              (std::vector<std::string>{"a/b/c", "a/b/c.html", "a/b/c/index.html", "index.html"}));
    EXPECT_EQ(bundle_candidates("/"), std::vector<std::string>{"index.html"});
    EXPECT_EQ(bundle_candidates("?x=/secret"), std::vector<std::string>{"index.html"});
    EXPECT_EQ(bundle_candidates("/%ff.js").front(), "\xef\xbf\xbd.js");
}

// Page headers come in a fixed order: Content-Type, then Access-Control-Allow-Origin, then
// Content-Security-Policy. The script has no policy header, so only the first two are sent.
TEST_F(BundleServer, HeadersInOrder) {
    activate(kVersion, kVersion);
    put("assets/app.js", "console.log(1)");

    const auto page = get("app://localhost/");
    ASSERT_EQ(page.headers.size(), 3u);
    EXPECT_EQ(page.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/html"}));
    EXPECT_EQ(page.headers[1], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin",
                                                                    "app://localhost"}));
    EXPECT_EQ(page.headers[2].first, "Content-Security-Policy");

    const auto script = get("app://localhost/assets/app.js?v=3");
    EXPECT_EQ(script.headers,
              (platform::Headers{{"Content-Type", "text/javascript"},
                                 {"Access-Control-Allow-Origin", "app://localhost"}}));
}

// The origin lowercases the scheme and host, drops the default port 80 for http and keeps other
// ports. The path leaves out the query and fragment and becomes "/" when empty. It keeps percent
// escapes raw but has dot segments resolved, so %2e%2e counts as "..".
TEST_F(BundleServer, OriginAndPathFromTheUri) {
    struct Case {
        std::string_view uri;
        std::string_view origin;
        std::string_view path;  // as the embedded front end gets it: never decoded
    };
    const Case cases[] = {
        {"app://localhost/x", "app://localhost", "/x"},
        {"app://localhost", "app://localhost", "/"},
        {"app://localhost?x=/a", "app://localhost", "/"},
        {"app://localhost/a/b?c#d", "app://localhost", "/a/b"},
        {"app://localhost:8080/x", "app://localhost:8080", "/x"},
        {"app://localhost/a%20b/%2e%2E%2fc%00", "app://localhost", "/a%20b/%2e%2E%2fc%00"},
        {"app://localhost//a//b//", "app://localhost", "//a//b//"},
        // Dot segments are resolved by the parser, as the webview resolves them before asking.
        {"app://localhost/a/./b/../c", "app://localhost", "/a/c"},
        {"app://localhost/%2e%2e/secret", "app://localhost", "/secret"},
        {"HTTP://Example.test:80/x", "http://example.test", "/x"},
        {"https://a.test?x", "https://a.test", "/"},
        {"Tavro-App://host/", "tavro-app://host", "/"},
    };
    for (const Case& c : cases) {
        const auto target = parse_request_target(c.uri);
        ASSERT_TRUE(target) << c.uri << ": " << target.error();
        EXPECT_EQ(target->origin, c.origin) << c.uri;
        EXPECT_EQ(target->path, c.path) << c.uri;
    }
}

TEST_F(BundleServer, AUriThatNamesNoFileIsABadRequest) {
    activate(kVersion, kVersion);
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/settings", "invalid request URI: relative URL without a base"},
        {"", "invalid request URI: relative URL without a base"},
        {"app:/x", "invalid request URI: the URL has no host"},
        {"app:index.html", "invalid request URI: the URL has no host"},
        {"app://loc al/", "invalid request URI: invalid domain character"},
        {"https://localhost:99999/", "invalid request URI: invalid port number"},
    };
    for (const auto& [uri, message] : cases) {
        const auto response = get(uri);
        EXPECT_EQ(response.status, 400) << uri;
        EXPECT_EQ(body_text(response), message) << uri;
        EXPECT_EQ(response.headers,
                  (platform::Headers{{"Content-Type", "text/plain"},
                                     {"Access-Control-Allow-Origin", "app://localhost"}}))
            << uri;
    }
    EXPECT_TRUE(embedded_->asked().empty());
}

TEST_F(BundleServer, PagePolicyCarriesInlineScriptHashes) {
    activate(kVersion, kVersion);
    // Rewrites p.html on each call and returns that page's policy header, so each check sees only
    // the one page body.
    const auto policy_of = [&](std::string_view page) {
        put("p.html", page);
        return header(get("app://localhost/p.html"), "Content-Security-Policy");
    };
    // Builds the expected policy: the configured one with the given sources inserted at the end of
    // script-src.
    const auto shipped_with = [](std::string_view sources) {
        return "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' " + std::string(sources) +
               "; style-src 'self' 'unsafe-inline'";
    };
    const std::string x(kHashOfX);
    const std::string alert(kHashOfAlert);

    // A src script and an empty inline one: no hash, the policy unchanged.
    EXPECT_EQ(policy_of("<script src=\"a.js\">x</script><script></script>"), kPolicy);
    EXPECT_EQ(policy_of("<p>no scripts</p>"), kPolicy);
    // Upper-case tags, body "x": one hash of that one byte.
    EXPECT_EQ(policy_of("<SCRIPT type=module>x</SCRIPT>"), shipped_with(x));
    // "SRC=" in any case marks a script as not inline.
    EXPECT_EQ(policy_of("<script SRC='a.js'>x</script>"), kPolicy);
    // Two identical scripts: two equal sources, in document order with the others.
    EXPECT_EQ(policy_of("<script>x</script><p><script>alert(1)</script><script>x</script>"),
              shipped_with(x + " " + alert + " " + x));
    // A body that starts with a line break is hashed with it, not trimmed, not lowered.
    EXPECT_EQ(policy_of("<script>\nconsole.log(\"\xc3\xa9\")\n</script>"),
              shipped_with("'sha256-WKoefi/m0bY20SDVH37Z1iE1Mj4zkcBjUSdqFKx3wmg='"));
    // Hashing is case-sensitive: body X must not produce the source for x.
    EXPECT_NE(policy_of("<script>X</script>"), shipped_with(x));
    // An unclosed script ends the scan.
    EXPECT_EQ(policy_of("<script>x</script><script>alert(1)"), shipped_with(x));
}

// Only a name ending in lowercase ".html" gets a policy. UPPER.HTML and old.htm are still served,
// and UPPER.HTML is even typed text/html, but no hashes are added and no policy is sent.
TEST_F(BundleServer, PagePolicyDependsOnTheNameAndTheConfiguration) {
    activate(kVersion, kVersion);
    put("UPPER.HTML", "<!doctype html><script>x</script>");
    put("old.htm", "<script>x</script>");
    put("plain.HTML", "just words");

    const auto upper = get("app://localhost/UPPER.HTML");
    EXPECT_EQ(header(upper, "Content-Security-Policy"), std::nullopt);
    EXPECT_EQ(header(upper, "Content-Type"), "text/html");                              // sniffed
    EXPECT_EQ(header(get("app://localhost/plain.HTML"), "Content-Type"), "text/html");  // last row
    EXPECT_EQ(header(get("app://localhost/old.htm"), "Content-Security-Policy"), std::nullopt);

    // A policy without script-src is sent unchanged even with inline scripts.
    settings_.content_security_policy = "default-src 'self'; img-src *";
    EXPECT_EQ(header(get("app://localhost/"), "Content-Security-Policy"),
              "default-src 'self'; img-src *");
    // Trailing spaces of the configured directive are dropped before the sources.
    settings_.content_security_policy = "script-src 'self'  ; img-src *";
    // The configured text "script-src 'self'  " is cut to "script-src 'self'". Then a space, the
    // index's hash and the remaining "; img-src *" follow.
    EXPECT_EQ(header(get("app://localhost/"), "Content-Security-Policy"),
              "script-src 'self' " + std::string(kHashOfX) + "; img-src *");
    // No policy configured: no header.
    settings_.content_security_policy.reset();
    const auto page = get("app://localhost/");
    EXPECT_EQ(header(page, "Content-Security-Policy"), std::nullopt);
    // With no policy, a page carries only Content-Type and Access-Control-Allow-Origin.
    EXPECT_EQ(page.headers.size(), 2u);
}

TEST_F(BundleServer, BytesAreSentUnchanged) {
    activate(kVersion, kVersion);
    const std::string page = "<script>\xff\xfe x</script>\x00\x01";
    put("raw.html", std::string_view(page.data(), page.size()));
    const auto response = get("app://localhost/raw.html");
    // The body is compared byte for byte with what was written.
    EXPECT_EQ(body_text(response), page);
    // Ill-formed bytes are hashed as U+FFFD each: "\xef\xbf\xbd\xef\xbf\xbd x".
    const auto policy = header(response, "Content-Security-Policy");
    ASSERT_TRUE(policy);
    // The policy differs from the configured one, showing that an inline script with ill-formed
    // bytes still produced a hash.
    EXPECT_NE(*policy, kPolicy);
}

// A bundle is served only when its marker trims to a parsable version that is numerically newer
// than the baked-in one. active_bundle_dir must agree with the served body in every case.
TEST_F(BundleServer, OnlyANewerBundleIsServed) {
    struct Case {
        std::string_view version;
        std::string_view marker;
        bool from_bundle;
    };
    const Case cases[] = {
        {"2026.11.18-1", "2026.11.18-1", true},
        {"2026.11.18-1", " 2026.11.18-1\r\n", true},
        {"2026.11.17-2", "2026.11.17-2", true},
        {"2026.11.17-1", "2026.11.17-1", false},        // equal to the baked-in version
        {"2026.011.017-01", "2026.011.017-01", false},  // equal in number
        {"2026.11.16-9", "2026.11.16-9", false},        // older
        {"2026.11.18-1", "2026.11.18", false},          // not a version
    };
    for (const Case& c : cases) {
        // Clearing the root between cases keeps earlier folders and markers from affecting the
        // next case.
        fs::remove_all(root());
        activate(c.version, c.marker);
        const auto response = get("app://localhost/");
        EXPECT_EQ(body_text(response) == kIndex, c.from_bundle) << c.marker;
        EXPECT_EQ(active_bundle_dir(bundle_.paths).has_value(), c.from_bundle) << c.marker;
    }

    // A missing index.html in the active folder: the embedded front end.
    fs::remove_all(root());
    // The marker names kVersion's folder, but that folder has no index.html, so it is not active.
    // Even other.html, which exists there, comes from the embedded front end.
    write_file(root() / "current", kVersion);
    put("other.html", "x");
    EXPECT_EQ(body_text(get("app://localhost/other.html")), "embedded:/other.html");
}

// The second WebBundle shares the fixture's root. With baked version "dev" unparsable, even
// version 0.0.0-0 counts as newer.
TEST_F(BundleServer, AnUnparsableBakedVersionLetsAnyBundleWin) {
    WebBundle odd(WebBundlePaths{.root = root(), .baked_version = "dev"}, UpdateSource{});
    activate("0.0.0-0", "0.0.0-0");
    EXPECT_EQ(active_bundle_dir(odd.paths), root() / "0.0.0-0");
}

// The embedded front end gets the raw path without the query, and the configured policy is passed
// to it unchanged.
TEST_F(BundleServer, EmbeddedAnswerGetsTheRawPath) {
    const auto response = get("app://localhost/w/docs/?id=%41");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(body_text(response), "embedded:/w/docs/");
    EXPECT_EQ(header(response, "Content-Security-Policy"), kPolicy);

    get("app://localhost/a%20b");
    EXPECT_EQ(embedded_->asked().back(), "/a%20b");

    embedded_->set_missing();
    const auto missing = get("app://localhost/nothing%20here?x");
    EXPECT_EQ(missing.status, 404);
    // A failed resolve gives 404 with the raw, undecoded path after "not found: ".
    EXPECT_EQ(body_text(missing), "not found: /nothing%20here");
    EXPECT_EQ(missing.headers,
              (platform::Headers{{"Content-Type", "text/plain"},
                                 {"Access-Control-Allow-Origin", "app://localhost"}}));

    // Without any embedded front end, and without a WebBundle at all.
    settings_.embedded.reset();
    // A null bundle pointer with no embedded assets is not an error path of its own: it is the
    // same 404.
    const auto none =
        serve_bundle_request(nullptr, {.method = "GET", .url = "app://localhost/"}, settings_);
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(body_text(none), "not found: /");
}

// The method plays no part: POST, HEAD, PUT and an empty method all get the same status, headers
// and body as GET.
TEST_F(BundleServer, MethodIsIgnored) {
    activate(kVersion, kVersion);
    const auto reference = get("app://localhost/");
    for (const char* method : {"POST", "HEAD", "PUT", ""}) {
        const auto response = get("app://localhost/", method);
        EXPECT_EQ(response.status, reference.status) << method;
        EXPECT_EQ(response.headers, reference.headers) << method;
        EXPECT_EQ(response.body, reference.body) << method;
    }
}

TEST_F(BundleServer, UnreadableCandidateFallsThrough) {
    // Skipped when running as root, because file permissions would not stop the read.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    activate(kVersion, kVersion);
    put("locked.html", "secret-ish");
    fs::permissions(folder() / "locked.html", fs::perms::none);
    // "/locked" tries locked, then the unreadable locked.html, then locked/index.html, and lands
    // on the root index.html instead of failing the request.
    EXPECT_EQ(body_text(get("app://localhost/locked")), kIndex);
}

TEST_F(BundleServer, AFifoIsNeverOpenedAsAFile) {
    activate(kVersion, kVersion);
    ASSERT_EQ(::mkfifo((folder() / "pipe.js").c_str(), 0600), 0);
    // A FIFO fails the regular-file check. Opening it to read would wait for a writer, so the
    // request falls through to index.html.
    EXPECT_EQ(body_text(get("app://localhost/pipe.js")), kIndex);  // never blocks
}

// ---- the embedded front end through the real asset table -----------------------------------

tools::SourceFile source(std::string key, std::string_view text) {
    return tools::SourceFile{std::move(key), std::vector<std::uint8_t>(text.begin(), text.end())};
}

// Pages are typed by content, and their policy gets the table-wide script-file hash first, then
// their own inline hashes. Non-pages get no policy. A path missing from the table falls back to
// /index.html, and with no configured policy no hashes are added.
TEST(EmbeddedAssetTable, ResolvesWithMimeTypeAndRecordedHashes) {
    std::vector<tools::SourceFile> files;
    files.push_back(source("/index.html", "<!doctype html><script>x</script>"));
    files.push_back(source("/channel/index.html", "<!doctype html><script>alert(1)</script>"));
    files.push_back(source("/app.js", "console.log(1)"));
    files.push_back(source("/logo.svg", "<?xml version=\"1.0\"?><svg/>"));
    auto packed = tools::PackedAssets::create(std::move(files));
    ASSERT_TRUE(packed) << packed.error();
    const AssetTableAssets assets((*packed)->table());
    const std::optional<std::string> policy{std::string(kPolicy)};

    // "/channel/" resolves to /channel/index.html, whose alert(1) script supplies the last source.
    const auto channel = assets.resolve("/channel/", policy);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->mime_type, "text/html");
    ASSERT_TRUE(channel->content_security_policy);
    // The table-wide script-file hash first, then the page's inline script.
    const auto& csp = *channel->content_security_policy;
    EXPECT_TRUE(
        csp.starts_with("default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-"))
        << csp;
    EXPECT_TRUE(csp.ends_with(std::string(kHashOfAlert) + "; style-src 'self' 'unsafe-inline'"))
        << csp;

    const auto script = assets.resolve("/app.js", policy);
    ASSERT_TRUE(script);
    EXPECT_EQ(script->mime_type, "text/javascript");
    EXPECT_EQ(script->content_security_policy, std::nullopt);
    EXPECT_EQ(std::string(script->bytes.begin(), script->bytes.end()), "console.log(1)");

    EXPECT_EQ(assets.resolve("/logo.svg", policy)->mime_type, "image/svg+xml");
    // A path the table lacks: its index.html.
    const auto fallback = assets.resolve("/nothing", std::nullopt);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->content_security_policy, std::nullopt);
    EXPECT_EQ(std::string(fallback->bytes.begin(), fallback->bytes.end()),
              "<!doctype html><script>x</script>");
}

TEST(EmbeddedAssetTable, ThePageNameDecidesThePolicyNotTheGuessedType) {
    // An XHTML page opens like XML and is guessed as such; a file named otherwise that opens like
    // HTML is not a page. The bundle side follows the same rule (PagePolicyDependsOnTheName...).
    std::vector<tools::SourceFile> files;
    files.push_back(source("/index.html", "<!doctype html><p>start"));
    files.push_back(source("/x.html", "<?xml version=\"1.0\"?><html><script>x</script></html>"));
    files.push_back(source("/notes.txt", "<!doctype html><script>x</script>"));
    auto packed = tools::PackedAssets::create(std::move(files));
    ASSERT_TRUE(packed) << packed.error();
    const AssetTableAssets assets((*packed)->table());
    const std::optional<std::string> policy{std::string(kPolicy)};

    const auto xml_page = assets.resolve("/x.html", policy);
    ASSERT_TRUE(xml_page);
    EXPECT_NE(xml_page->mime_type, "text/html");
    ASSERT_TRUE(xml_page->content_security_policy);
    EXPECT_NE(xml_page->content_security_policy->find(kHashOfX), std::string::npos)
        << *xml_page->content_security_policy;

    const auto notes = assets.resolve("/notes.txt", policy);
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->content_security_policy, std::nullopt);

    // is_page_name wants a lowercase ".html" ending, with or without a leading slash. Upper case,
    // ".htm" and a trailing slash all fail.
    EXPECT_TRUE(is_page_name("/x.html"));
    EXPECT_TRUE(is_page_name("x.html"));
    EXPECT_FALSE(is_page_name("/X.HTML"));
    EXPECT_FALSE(is_page_name("/x.htm"));
    EXPECT_FALSE(is_page_name("/x.html/"));
}

// The table has no index.html, so the fallback also fails and the server answers 404 with the raw
// path. The settings are given in field order: policy, then embedded assets.
TEST(EmbeddedAssetTable, NothingToResolveIsTheServer404) {
    std::vector<tools::SourceFile> files;
    files.push_back(source("/app.js", "console.log(1)"));
    auto packed = tools::PackedAssets::create(std::move(files));
    ASSERT_TRUE(packed) << packed.error();
    BundleServerSettings settings{std::string(kPolicy),
                                  std::make_shared<AssetTableAssets>((*packed)->table())};
    const auto response = serve_bundle_request(
        nullptr, {.method = "GET", .url = "app://localhost/nothing"}, settings);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(body_text(response), "not found: /nothing");
}

// ---- the scheme handler ------------------------------------------------------------------------

TEST(BundleProtocol, AnswersOnceFromATask) {
    testing::TempDir temp;
    auto headless = platform_headless::make_headless_app(
        {.app_data_base = temp.path(), .downloads = std::nullopt});
    const WebBundlePaths paths{.root = temp.path() / "web-bundles"};
    write_file(paths.root / "2026.11.18-1" / "index.html", "<p>from bundle");
    write_file(paths.root / "current", "2026.11.18-1");
    headless.app->manage(std::make_shared<WebBundle>(paths, UpdateSource{}));
    auto settings = std::make_shared<const BundleServerSettings>();

    std::promise<platform::SchemeResponse> answered;
    auto future = answered.get_future();
    handle_bundle_protocol(headless.app, settings,
                           {.method = "GET", .url = "app://localhost/anything"},
                           platform::SchemeResponder(
                               [&answered](platform::SchemeResponse response) {
                                   answered.set_value(std::move(response));
                               },
                               {500, {}, {}}));
    // The 60-second bound turns a lost answer into a test failure rather than a hang.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto response = future.get();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(body_text(response), "<p>from bundle");
    EXPECT_EQ(header(response, "Content-Security-Policy"), std::nullopt);  // no policy configured
    headless.app->shutdown();
}

// An embedded front end whose every resolution waits until the test opens the gate, as the read
// of a very large file would.
class GatedAssets final : public EmbeddedAssets {
public:
    Result<EmbeddedAsset> resolve(std::string_view request_path,
                                  const std::optional<std::string>&) const override {
        gate_.wait();
        const std::string page = "embedded:" + std::string(request_path);
        return EmbeddedAsset{"text/plain", std::nullopt,
                             std::vector<std::uint8_t>(page.begin(), page.end())};
    }
    // Releases every waiting and future resolve at once through the shared future. A second call
    // would throw from set_value.
    void open() { opener_.set_value(); }

private:
    std::promise<void> opener_;
    // Declared after opener_ because it is built from opener_'s future, and members initialize in
    // declaration order.
    std::shared_future<void> gate_ = opener_.get_future().share();
};

Awaitable<void> signal_when_run(std::shared_ptr<std::promise<void>> ran) {
    ran->set_value();
    co_return;
}

// One more blocked request than the runtime has workers, then a probe task. If the blocked reads
// occupied the runtime's workers, the probe could not run until the gate opened.
TEST(BundleProtocol, ASlowFileNeverHoldsTheAsynchronousWorkers) {
    testing::TempDir temp;
    auto headless = platform_headless::make_headless_app(
        {.app_data_base = temp.path(), .downloads = std::nullopt});
    auto assets = std::make_shared<GatedAssets>();
    auto settings =
        std::make_shared<const BundleServerSettings>(BundleServerSettings{std::nullopt, assets});

    // More slow requests than the runtime has workers, then an asynchronous task behind them.
    const std::size_t count = headless.app->runtime().worker_count() + 1;
    std::vector<std::future<platform::SchemeResponse>> answers;
    for (std::size_t i = 0; i < count; ++i) {
        auto answered = std::make_shared<std::promise<platform::SchemeResponse>>();
        answers.push_back(answered->get_future());
        handle_bundle_protocol(
            headless.app, settings,
            {.method = "GET", .url = "app://localhost/slow-" + std::to_string(i)},
            platform::SchemeResponder(
                [answered](platform::SchemeResponse response) {
                    answered->set_value(std::move(response));
                },
                {500, {}, {}}));
    }
    auto ran = std::make_shared<std::promise<void>>();
    auto probe = ran->get_future();
    (void)headless.app->spawn_task("probe", signal_when_run(ran));  // It only signals, then ends.
    // The probe's result is captured while the gate is still closed, so it reflects the blocked
    // state.
    const bool probe_ran = probe.wait_for(std::chrono::seconds(60)) == std::future_status::ready;

    // The gate opens before the check, so the requests can finish and the app can shut down even
    // when the probe failed.
    assets->open();
    EXPECT_TRUE(probe_ran) << "the slow requests held every worker of the runtime";
    for (std::size_t i = 0; i < count; ++i) {
        // Every request must still be answered, each with the body for its own path.
        ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(60)), std::future_status::ready) << i;
        EXPECT_EQ(body_text(answers[i].get()), "embedded:/slow-" + std::to_string(i));
    }
    headless.app->shutdown();
}

}  // namespace
}  // namespace tavro::web_bundle
