// The session store and the cache database in process, on real files in a temporary folder.
// Measured, never asserted.
//
//   bench_session --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//
// - BM_PersistRestoreRoundTrip: persist_session then restore_session, one after the other, through
//   the command bodies (no page road): each runs the whole key routine against the headless
//   credential store (in memory; the Secret Service adds its own D-Bus round trip), seals or opens
//   "session.json" and, for persist, replaces the file through a flushed temporary.
// - BM_CachePut / BM_CacheGet: one row of 1 KiB at a time, on disk and in memory. On disk every put
//   is its own transaction, with SQLite's journal and flushes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cloud/cloud_service.h"
#include "identity/cache/cache_store.h"
#include "identity/http/identity_client.h"
#include "identity/session_files/session_key.h"
#include "identity/session_store/session_commands.h"
#include "platform/headless/headless_platform.h"

namespace {

using namespace tavro;
namespace fs = std::filesystem;

// A fresh folder under the temporary folder, removed with its content at the end.
class Folder {
public:
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "tavro-bench-session-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// One persist and one restore; false when either answered an error.
Awaitable<bool> round_trip(AppHandle app, std::shared_ptr<cloud::CloudService> service,
                           std::shared_ptr<identity::IdentityState> identity, std::string jwt) {
    const CommandReply persisted = co_await identity::persist_session(app, service, std::move(jwt));
    const CommandReply restored = co_await identity::restore_session(app, service, identity);
    co_return !persisted.is_error() && !restored.is_error();
}

void BM_PersistRestoreRoundTrip(benchmark::State& state) {
    Folder folder;
    auto headless = platform_headless::make_headless_app(
        {.app_data_base = folder.path(), .downloads = std::nullopt});
    auto app = headless.app;
    app->manage(std::make_shared<identity::SessionStore>("inc.qorv.tavro"));
    auto service = std::make_shared<cloud::CloudService>();
    cloud::startup_cloud_init(app->runtime(), *service);
    auto identity = identity::IdentityState::create().value();
    auto client = app->runtime().block_on(service->current_client());
    client->jar->store(client->api_url, "sid=" + std::string(64, 's') + "; Secure; HttpOnly");
    client->jar->store(client->api_url, "pref=dark");
    const std::string jwt(800, 'j');
    for (auto _ : state) {
        const bool answered = app->runtime().block_on(round_trip(app, service, identity, jwt));
        if (!answered) {
            state.SkipWithError("a command failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    app->shutdown();
}
BENCHMARK(BM_PersistRestoreRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::shared_ptr<identity::CacheStore> open_cache(const Folder& folder, bool on_disk) {
    const fs::path data = folder.path() / "inc.qorv.tavro";
    if (!on_disk) {
        // A plain file where the folder belongs: the store falls back to memory (with its line).
        std::FILE* file = std::fopen(data.c_str(), "w");
        if (file != nullptr) std::fclose(file);
    }
    return identity::CacheStore::open([data]() -> Result<fs::path> { return data; }).value();
}

void BM_CachePut(benchmark::State& state) {
    Folder folder;
    auto cache = open_cache(folder, state.range(0) == 1);
    const std::vector<std::uint8_t> body(1024, 0x5A);
    std::int64_t n = 0;
    for (auto _ : state) {
        auto put = cache->put("profile", "/item/" + std::to_string(n), body, n);
        if (!put) {
            state.SkipWithError(put.error().c_str());
            break;
        }
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
    state.SetLabel(cache->in_memory() ? "in memory" : "on disk");
}
BENCHMARK(BM_CachePut)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CacheGet(benchmark::State& state) {
    Folder folder;
    auto cache = open_cache(folder, state.range(0) == 1);
    const std::vector<std::uint8_t> body(1024, 0x5A);
    constexpr int kRows = 1000;
    for (int i = 0; i < kRows; ++i)
        (void)cache->put("profile", "/item/" + std::to_string(i), body, i);
    std::int64_t n = 0;
    for (auto _ : state) {
        auto got = cache->get("profile", "/item/" + std::to_string(n++ % kRows));
        if (!got || !*got) {
            state.SkipWithError("a row is missing");
            break;
        }
        benchmark::DoNotOptimize(got->value().data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
    state.SetLabel(cache->in_memory() ? "in memory" : "on disk");
}
BENCHMARK(BM_CacheGet)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
