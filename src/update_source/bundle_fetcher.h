// What the web-bundle update check needs of an HTTP client to fetch from the update source, and the
// settings it is built with.
//
// The check builds one fetcher per run through a `BundleFetcherFactory` and drops it at the end; an
// implementation over the program's shared HTTP client plugs in there. A fetcher is used by one
// check at a time, from the check's task.
//
// Its contract, which the update check and its texts rely on:
//   - a plain GET of the URL: no cookies, no header, query or body of the program's own;
//   - redirects followed at most `max_redirects` times, to http and https URLs only; the URL is
//     also refused unless it is http or https;
//   - `total_timeout` runs from the start of a request until its body has been read completely;
//   - a final status outside 200-299: Network "{url}: HTTP {status}" (http_status_text), the body
//     not read;
//   - the body is counted as it arrives, and a declared length is never trusted to be within the
//     cap: the chunk that would take it past `cap` fails with Network "{url}: larger than {cap}
//     bytes" and nothing more is read (a declared length over the cap fails the same way before
//     any of the body is read);
//   - any other failure (resolution, connection, TLS, time-out, a failing read): Network with the
//     client's own text;
//   - {url} in these texts is the requested URL as the URL parser writes it, never one reached
//     through a redirect.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/url.h"
#include "runtime/awaitable.h"
#include "update_source/bundle_error.h"

namespace tavro::update_source {

struct FetcherOptions {
    std::chrono::seconds total_timeout{120};
    int max_redirects = 10;
};

class BundleFetcher {
public:
    virtual ~BundleFetcher() = default;

    // The whole body, at most `cap` bytes.
    [[nodiscard]] virtual Awaitable<Result<std::string, BundleError>> fetch_capped(
        const Url& url, std::size_t cap) = 0;

    // The body written to `file` (created or truncated, mode 0600), at most `cap` bytes, so that a
    // large bundle never sits in memory. After a failure the file may hold part of the body; the
    // caller removes it.
    [[nodiscard]] virtual Awaitable<Result<void, BundleError>> fetch_to_file(
        const Url& url, std::uint64_t cap, const std::filesystem::path& file) = 0;
};

// Builds the fetcher for one check; a failure is the client's display text.
using BundleFetcherFactory =
    std::function<Result<std::unique_ptr<BundleFetcher>>(const FetcherOptions& options)>;

// "404 Not Found": the status and its standard reason phrase, or "{code} <unknown status code>";
// the shell's self-update words its installer's status with it too.
[[nodiscard]] std::string http_status_text(int status);

// The texts of the contract above.
[[nodiscard]] BundleError http_status_error(const Url& url, int status);
[[nodiscard]] BundleError too_large_error(const Url& url, std::uint64_t cap);

}  // namespace tavro::update_source
