#include "web_bundle/bundle_server.h"

#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "base/url.h"
#include "config/assets/script_hashes.h"
#include "runtime/async_runtime.h"
#include "web_bundle/bundle_store.h"
#include "web_bundle/bundle_version.h"
#include "web_bundle/mime_type.h"
#include "web_bundle/script_policy.h"

namespace tavro::web_bundle {

namespace {

constexpr std::string_view kHtmlSuffix = ".html";
constexpr std::string_view kIndexSuffix = "/index.html";

// Whether a relative path, read as a Windows path too, stays inside the folder it is joined to:
// no drive or device prefix, no leading "\" or ".", no ".." anywhere. A NUL byte (from "%00") would
// cut the name short in the file-system call, so it is refused as well.
bool split_plain_components(std::string_view path, std::vector<std::string_view>& components) {
    if (path.starts_with('\\')) return false;
    const bool drive = path.size() >= 2 && path[1] == ':' &&
                       ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
    if (drive) return false;
    if (path.find('\0') != std::string_view::npos) return false;

    std::size_t start = 0;
    bool first = true;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty()) continue;
        if (component == ".") {
            if (first) return false;
            continue;
        }
        if (component == "..") return false;
        first = false;
        components.push_back(component);
    }
    return true;
}

std::string join_components(const std::vector<std::string_view>& components) {
    std::string out;
    for (const std::string_view component : components) {
        if (!out.empty()) out += '/';
        out.append(component);
    }
    return out;
}

std::vector<std::uint8_t> to_bytes(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// An HTML page of a bundle: the configured policy, extended by the page's inline-script hashes.
std::optional<std::string> bundle_page_policy(const BundleHit& hit,
                                              const std::optional<std::string>& policy) {
    // Only names ending in ".html" exactly as written are pages.
    if (!policy || !is_page_name(hit.name)) return std::nullopt;
    // No hashes: the policy unchanged; some: the rewritten policy. Hashing fails only when the
    // digest cannot be computed at all; the page then runs under the policy as configured.
    const std::string_view page(reinterpret_cast<const char*>(hit.bytes.data()), hit.bytes.size());
    const auto sources = config::inline_script_hash_sources(page);
    if (!sources) return *policy;
    return extend_script_src(*policy, *sources);
}

platform::SchemeResponse bundle_answer(std::string_view origin, BundleHit hit,
                                       const BundleServerSettings& settings) {
    // The content type from the bytes and the name.
    const std::string_view content_type = guess_mime_type(hit.bytes, hit.name);
    // The policy header of a page.
    auto policy = bundle_page_policy(hit, settings.content_security_policy);
    // The bytes unchanged.
    return bundle_response(origin, 200, content_type, std::move(policy), std::move(hit.bytes));
}

platform::SchemeResponse embedded_answer(std::string_view origin, const std::string& request_path,
                                         const BundleServerSettings& settings) {
    // The raw request path to the embedded-asset resolution.
    if (settings.embedded) {
        auto asset = settings.embedded->resolve(request_path, settings.content_security_policy);
        // The asset as resolved.
        if (asset) {
            return bundle_response(origin, 200, asset->mime_type,
                                   std::move(asset->content_security_policy),
                                   std::move(asset->bytes));
        }
    }
    // Nothing there.
    return bundle_response(origin, 404, "text/plain", std::nullopt,
                           to_bytes("not found: " + request_path));
}

Awaitable<void> respond_bundle_request(AppHandle app,
                                       std::shared_ptr<const BundleServerSettings> settings,
                                       platform::SchemeRequest request,
                                       platform::SchemeResponder responder) {
    // The file reads and the decompression of a whole file block: they run on the blocking pool,
    // so a large file cannot hold a worker that every asynchronous command shares. The job owns
    // what it reads, since a shutdown may drop this frame while the job still runs; it holds the
    // bundle state, not the App, so the App is never released on a pool thread. The job is a
    // named local: g++ 12 mishandles a lambda temporary inside a co_await expression (a captured
    // string was then freed through a pointer into this frame).
    auto serve = [bundle = app->try_state<WebBundle>(), settings = std::move(settings),
                  request = std::move(request)] {
        return serve_bundle_request(bundle.get(), request, *settings);
    };
    platform::SchemeResponse response = co_await run_blocking(std::move(serve));
    std::move(responder)(std::move(response));
}

}  // namespace

bool is_page_name(std::string_view name) {
    return name.ends_with(kHtmlSuffix);
}

Result<RequestTarget> parse_request_target(std::string_view uri) {
    // The URL as the webview itself read it; a relative or broken one names no file.
    const Url url = TAVRO_TRY(Url::parse(uri));
    // The origin: scheme "://" host [":" port]; a URL without a host has none to answer for.
    std::optional<std::string> origin = url.tuple_origin();
    if (!origin) return fail("the URL has no host");
    // The path as written (not decoded), without query or fragment, "/" when empty.
    RequestTarget target{.origin = std::move(*origin), .path = std::string(url.pathname())};
    if (target.path.empty()) target.path.push_back('/');
    return target;
}

std::optional<std::filesystem::path> active_bundle_dir(const WebBundlePaths& paths) {
    // The active version: a valid "current" marker whose folder holds index.html.
    const auto active = active_version(paths);
    if (!active) return std::nullopt;
    // Only a version strictly newer than the baked-in one; an unparsable baked-in version
    // counts as older than anything.
    const auto version = parse_bundle_version(*active);
    if (!version) return std::nullopt;
    const auto baked = parse_bundle_version(paths.baked_version);
    if (baked && !(*version > *baked)) return std::nullopt;
    // The folder named by the trimmed marker text.
    return paths.root / *active;
}

std::vector<std::string> bundle_candidates(std::string_view request_path) {
    // Cut at the first "?" or "#".
    const std::string_view cut = before_query_or_fragment(request_path);
    // Percent-decoded, read as UTF-8 with U+FFFD for ill-formed bytes.
    const std::string decoded = text::utf8_lossy(text::percent_decode(cut));
    // Without leading and trailing slashes; nothing left means the start page.
    std::string_view trimmed = decoded;
    while (trimmed.starts_with('/')) trimmed.remove_prefix(1);
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    if (trimmed.empty()) return {std::string(kIndexFileName)};
    // Plain names only; anything else tries the start page alone. The path is rebuilt from its
    // components, so a "\" or a "." component reaches the file system as the folder it means.
    std::vector<std::string_view> components;
    if (!split_plain_components(trimmed, components) || components.empty()) {
        return {std::string(kIndexFileName)};
    }
    std::string path = join_components(components);
    std::vector<std::string> candidates;
    candidates.reserve(4);
    candidates.push_back(path + std::string(kHtmlSuffix));
    candidates.push_back(path + std::string(kIndexSuffix));
    candidates.insert(candidates.begin(), std::move(path));
    candidates.emplace_back(kIndexFileName);
    return candidates;
}

std::optional<BundleHit> find_bundle_file(const WebBundle& bundle, std::string_view request_path) {
    // The active bundle's folder.
    const auto folder = active_bundle_dir(bundle.paths);
    if (!folder) return std::nullopt;
    // The candidates; the first regular file that reads whole is the hit.
    for (std::string& candidate : bundle_candidates(request_path)) {
        auto bytes = files::read_file_bytes(*folder / candidate, bundle.paths.max_unpacked_entry,
                                            files::FileKinds::RegularOnly);
        if (bytes) return BundleHit{std::move(candidate), std::move(*bytes)};
    }
    // None.
    return std::nullopt;
}

platform::SchemeResponse bundle_response(std::string_view origin, std::uint16_t status,
                                         std::string_view content_type,
                                         std::optional<std::string> policy,
                                         std::vector<std::uint8_t> body) {
    // The status, the headers in their order, the body.
    platform::SchemeResponse response;
    response.status = status;
    response.headers.reserve(policy ? 3 : 2);
    response.headers.emplace_back("Content-Type", std::string(content_type));
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
    if (policy) response.headers.emplace_back("Content-Security-Policy", std::move(*policy));
    response.body = std::move(body);
    return response;
}

platform::SchemeResponse serve_bundle_request(const WebBundle* bundle,
                                              const platform::SchemeRequest& request,
                                              const BundleServerSettings& settings) {
    // The origin and the request path; a URI that does not give them is a bad request.
    // The policy is in the settings.
    const Result<RequestTarget> target = parse_request_target(request.url);
    if (!target) {
        return bundle_response(kDefaultOrigin, 400, "text/plain", std::nullopt,
                               to_bytes(with_context("invalid request URI", target.error())));
    }
    // The bundle when one is active and has the file, else the embedded front end.
    if (bundle != nullptr) {
        if (auto hit = find_bundle_file(*bundle, target->path)) {
            return bundle_answer(target->origin, std::move(*hit), settings);
        }
    }
    return embedded_answer(target->origin, target->path, settings);
}

platform::SchemeResponse serve_bundle_request(const App& app,
                                              const platform::SchemeRequest& request,
                                              const BundleServerSettings& settings) {
    const auto bundle = app.try_state<WebBundle>();
    return serve_bundle_request(bundle.get(), request, settings);
}

void handle_bundle_protocol(const AppHandle& app,
                            std::shared_ptr<const BundleServerSettings> settings,
                            platform::SchemeRequest request, platform::SchemeResponder responder) {
    // Everything moves into a detached task; nothing else happens on this thread.
    // The task serves the request and answers once; were it to throw, the dropped responder
    // makes the platform answer with an error instead. Detached: nothing here would ever stop it.
    (void)app->spawn_task(
        "bundle request",
        respond_bundle_request(app, std::move(settings), std::move(request), std::move(responder)));
}

}  // namespace tavro::web_bundle
