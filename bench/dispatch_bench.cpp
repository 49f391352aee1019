// The command road through the headless application: a page call, its strict JSON reading, the name
// match, argument reading, the body and the answer. Measured, never asserted.
//
//   bench_dispatch --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Time per iteration is the latency of one call from the page's invoke to its recorded answer;
// items_per_second is calls per second.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "app/dispatch.h"
#include "platform/headless/headless_platform.h"

namespace {

using namespace tavro;

struct Road {
    Road() {
        auto headless = platform_headless::make_headless_app();
        app = headless.app;
        platform = headless.platform;
        app->set_command_handler(make_command_handler(app, app::product_router()));
        (void)app->create_window({.label = "main", .title = "Tavro", .url = "app://localhost/"});
    }
    ~Road() { app->shutdown(); }

    platform_headless::HeadlessWebview& page() {
        return platform->window("main")->headless_webview();
    }

    AppHandle app;
    platform_headless::HeadlessPlatform* platform = nullptr;
};

// The answers of asynchronous calls are recorded from a runtime worker; wait for them without the
// main loop's polling slice getting into the measurement.
void wait_answered(const platform_headless::InvokeRecord& record) {
    while (!record.answered()) std::this_thread::yield();
}

const platform::JsonPayload kShareArgs{R"({"mode":"text","text":"hello","fileName":"a.txt"})"};

void BM_SyncNoArguments(benchmark::State& state) {
    Road road;
    for (auto _ : state) {
        auto record = road.page().page_invoke("leave_app", platform::JsonPayload{"{}"});
        benchmark::DoNotOptimize(record->answered());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncNoArguments);

void BM_AsyncThreeArgumentsRoundTrip(benchmark::State& state) {
    Road road;
    for (auto _ : state) {
        auto record = road.page().page_invoke("share_kit", kShareArgs);
        wait_answered(*record);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AsyncThreeArgumentsRoundTrip)->UseRealTime();

// Many calls in flight at once, as a busy page makes them: throughput rather than latency.
void BM_AsyncThreeArgumentsBatch(benchmark::State& state) {
    Road road;
    const auto batch = static_cast<std::size_t>(state.range(0));
    std::vector<std::shared_ptr<platform_headless::InvokeRecord>> records;
    records.reserve(batch);
    for (auto _ : state) {
        records.clear();
        for (std::size_t i = 0; i < batch; ++i) {
            records.push_back(road.page().page_invoke("share_kit", kShareArgs));
        }
        for (const auto& record : records) wait_answered(*record);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch));
}
BENCHMARK(BM_AsyncThreeArgumentsBatch)->Arg(256)->UseRealTime();

}  // namespace
