// The server of the front end's own URI scheme ("app://localhost/..."): every page, script, style
// sheet and asset the webview loads from that scheme is answered here.
//
// Source of each answer:
// - the active web bundle (a version folder of the store), when its version is newer than the web
//   version built into the program; a request for a file the bundle lacks gets the bundle's
//   index.html with status 200;
// - otherwise the embedded front end, through `EmbeddedAssets`; 404 "not found: {path}" when even
//   that has nothing.
// An HTML page of a bundle carries the configured content security policy with the SHA-256 hashes
// of its inline scripts added to "script-src".
//
// Path safety: the request path is decoded and read as a relative path; a path with a "..", a
// leading "." or "\", a drive prefix ("C:") or a NUL byte anywhere tries only the bundle's
// index.html, so no file outside the bundle folder is ever read.
//
// Only the request's URI is read (method, headers and body are ignored, so HEAD and POST answer as
// GET). It is read by the URL parser as the webview reads it; a URI that is not an absolute URL
// with a host is answered 400 "invalid request URI: {cause}" and nothing is looked up. Response
// headers, in order: Content-Type, Access-Control-Allow-Origin, and Content-Security-Policy where
// one applies. Nothing is cached: each request reads the "current" marker and the file afresh, so a
// rollback shows on the very next request.
//
// Threads: `serve_bundle_request` and its parts are blocking, reentrant and run on any thread;
// `handle_bundle_protocol` returns at once and answers from a task on the asynchronous runtime,
// which hands the blocking part to the runtime's blocking pool.
// Errors: none; every outcome is a response.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "runtime/app.h"
#include "runtime/platform_webview.h"
#include "web_bundle/web_bundle.h"

namespace tavro::web_bundle {

// The scheme under which the framework serves the application's pages.
inline constexpr std::string_view kFrontendScheme = "app";
// The origin of the pages, named in answers to requests that give no origin of their own.
inline constexpr std::string_view kDefaultOrigin = "app://localhost";

// Whether a file of the front end is a page, which is served with the content security policy: its
// name ends in ".html" exactly as written. The name decides, never the guessed type, so that a page
// whose bytes open like another format still carries the policy. The bundle and the embedded front
// end both ask here.
[[nodiscard]] bool is_page_name(std::string_view name);

// One file of the embedded front end, decompressed, with the policy header of an HTML page.
struct EmbeddedAsset {
    std::string mime_type;
    std::optional<std::string> content_security_policy;
    std::vector<std::uint8_t> bytes;
};

// The embedded front end as the server reaches it: the resolution of a raw request path (not cut,
// not decoded) to one asset, or an error when no key matches or the file cannot be decompressed.
// Implementations are immutable and safe to call from any thread at once.
class EmbeddedAssets {
public:
    virtual ~EmbeddedAssets() = default;
    [[nodiscard]] virtual Result<EmbeddedAsset> resolve(
        std::string_view request_path, const std::optional<std::string>& policy) const = 0;
};

// What the server needs besides the request and the store; fixed for the life of the process.
struct BundleServerSettings {
    // The configured content security policy, or nothing when the configuration has none.
    std::optional<std::string> content_security_policy;
    // The embedded front end; without one every embedded answer is the 404.
    std::shared_ptr<const EmbeddedAssets> embedded;
};

// The origin and path that the server reads from a request URI.
struct RequestTarget {
    // scheme "://" host [":" port], as the URL parser serialises them (scheme lower-cased, a
    // special scheme's default port dropped).
    std::string origin;
    // The path as the parser serialises it (dot segments resolved, never percent-decoded), without
    // query and fragment; "/" when empty.
    std::string path;
};

// Reads the URI as an absolute URL (`Url::parse`). Fails with the parser's error, or "the URL has
// no host" for one such as "app:/x": neither names a file of the front end.
[[nodiscard]] Result<RequestTarget> parse_request_target(std::string_view uri);

// A file found in the active bundle: its name relative to the bundle folder, and its bytes.
struct BundleHit {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

// The folder of the active bundle when its version is strictly newer than the baked-in one.
[[nodiscard]] std::optional<std::filesystem::path> active_bundle_dir(const WebBundlePaths& paths);

// The names tried for a request path, in order, relative to the bundle folder.
[[nodiscard]] std::vector<std::string> bundle_candidates(std::string_view request_path);

// The first candidate that is a readable regular file of the active bundle, or nothing.
[[nodiscard]] std::optional<BundleHit> find_bundle_file(const WebBundle& bundle,
                                                        std::string_view request_path);

[[nodiscard]] platform::SchemeResponse bundle_response(std::string_view origin,
                                                       std::uint16_t status,
                                                       std::string_view content_type,
                                                       std::optional<std::string> policy,
                                                       std::vector<std::uint8_t> body);

// The answer to one request; `bundle` is null when no `WebBundle` is registered.
[[nodiscard]] platform::SchemeResponse serve_bundle_request(const WebBundle* bundle,
                                                            const platform::SchemeRequest& request,
                                                            const BundleServerSettings& settings);

// The same, with `WebBundle` looked up among the App's managed states.
[[nodiscard]] platform::SchemeResponse serve_bundle_request(const App& app,
                                                            const platform::SchemeRequest& request,
                                                            const BundleServerSettings& settings);

// The scheme handler: moves the request and the responder into a detached task on the runtime,
// which serves the request on the blocking pool and answers exactly once. Any thread; never blocks.
void handle_bundle_protocol(const AppHandle& app,
                            std::shared_ptr<const BundleServerSettings> settings,
                            platform::SchemeRequest request, platform::SchemeResponder responder);

}  // namespace tavro::web_bundle
