// An update server in a folder: a `BundleFetcher` that answers URLs under one base from the files
// of a folder, keeping the fetcher's contract (caps counted chunk by chunk, the status and size
// texts). A file "<name>.status" beside "<name>" gives the status to answer with (default 200; a
// missing file answers 404). Every requested URL is logged, in order.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fd.h"
#include "support/temp_dir.h"
#include "update_source/bundle_fetcher.h"

namespace tavro::testing {

// Shared by the test and every fetcher the factory makes: `mutex` guards only `requests`, which
// `logged` copies out, while `base`, `folder` and `delay` are read without it.
struct FolderServer {
    std::string base;  // an href ending in "/"
    std::filesystem::path folder;
    std::chrono::milliseconds delay{0};  // before each answer
    std::mutex mutex;
    std::vector<std::string> requests;

    std::vector<std::string> logged() {
        std::lock_guard lock(mutex);
        return requests;
    }
};

class FolderFetcher final : public update_source::BundleFetcher {
public:
    // Bytes read per step. The cap is checked before each chunk reaches the sink, so with a 32 KiB
    // cap a 40 KiB file fails on its third chunk (32768 + 8192 > 32768), after 32 KiB were handed
    // over.
    static constexpr std::size_t kChunk = 16 * 1024;

    explicit FolderFetcher(std::shared_ptr<FolderServer> server) : server_(std::move(server)) {}

    // The body grows in memory chunk by chunk; on any failure it is dropped and only the error is
    // returned.
    Awaitable<Result<std::string, update_source::BundleError>> fetch_capped(
        const Url& url, std::size_t cap) override {
        std::string body;
        auto status = co_await answer(url, cap, [&](std::string_view chunk) {
            body.append(chunk);
            return true;
        });
        if (!status) co_return std::unexpected(status.error());
        co_return body;
    }

    Awaitable<Result<void, update_source::BundleError>> fetch_to_file(
        const Url& url, std::uint64_t cap, const std::filesystem::path& file) override {
        const files::UniqueFd fd(
            ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd.valid()) {
            co_return std::unexpected(update_source::BundleError::network("cannot write"));
        }
        auto status = co_await answer(url, cap, [&](std::string_view chunk) {
            // A nonzero result from write_all makes the sink answer false, which `answer` turns
            // into a "write failed" network error.
            return files::write_all(fd.get(), chunk) == 0;
        });
        co_return status;
    }

private:
    template <class Sink>
    Awaitable<Result<void, update_source::BundleError>> answer(const Url& url, std::uint64_t cap,
                                                               Sink sink) {
        {
            // Logged before the delay and the base check, so URLs outside the base and failed ones
            // appear too.
            std::lock_guard lock(server_->mutex);
            server_->requests.emplace_back(url.href());
        }
        if (server_->delay.count() > 0) co_await sleep_for(server_->delay);
        const std::string href(url.href());
        if (href.rfind(server_->base, 0) != 0) {
            co_return std::unexpected(update_source::BundleError::network(
                "error sending request for url (" + href + "): no route to host"));
        }
        const std::filesystem::path file = server_->folder / href.substr(server_->base.size());
        int status = std::filesystem::is_regular_file(file) ? 200 : 404;
        const std::filesystem::path status_file = file.string() + ".status";
        // The status file overrides the default, so "503" there fails an existing file, and "200"
        // beside a missing file opens nothing and answers an empty body.
        if (std::filesystem::exists(status_file)) status = std::stoi(read_file(status_file));
        // Any status outside 2xx, redirects included, becomes an HTTP status error.
        if (status < 200 || status > 299) {
            co_return std::unexpected(update_source::http_status_error(url, status));
        }
        std::ifstream in(file, std::ios::binary);
        std::vector<char> chunk(kChunk);
        std::uint64_t kept = 0;
        while (in) {
            in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            const auto n = static_cast<std::size_t>(in.gcount());
            if (n == 0) break;
            if (kept + n > cap) co_return std::unexpected(update_source::too_large_error(url, cap));
            if (!sink(std::string_view(chunk.data(), n))) {
                co_return std::unexpected(update_source::BundleError::network("write failed"));
            }
            kept += n;
        }
        co_return Result<void, update_source::BundleError>{};
    }

    std::shared_ptr<FolderServer> server_;
};

// The options are ignored; every fetcher made shares the one server, so all requests land in one
// log.
inline update_source::BundleFetcherFactory folder_fetcher_factory(
    std::shared_ptr<FolderServer> server) {
    return [server](const update_source::FetcherOptions&)
               -> Result<std::unique_ptr<update_source::BundleFetcher>> {
        return std::unique_ptr<update_source::BundleFetcher>(
            std::make_unique<FolderFetcher>(server));
    };
}

}  // namespace tavro::testing
