// The WebSocket bridge's receiving side end to end in process: frames from a real WebSocket server
// over TLS on 127.0.0.1 (reached under the built-in API host by the benchmark's own routing),
// through the connection's reader task, to the page-event sink. The sink does the forwarder's own
// work on each event (the JSON payload; base64 for a binary frame) and counts; the hop to the main
// thread and into the webview is not part of this. Measured, never asserted.
//
//   bench_ws --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//
// BM_FramesToSink/<bytes>/<binary>: items_per_second is frames per second handed to the sink;
// bytes_per_second counts their payloads. The server writes pre-built frames in pieces of about
// 1 MiB, so it costs little beside TLS.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "cloud/cloud_service.h"
#include "cloud/ws_bridge.h"
#include "config/service_hosts.h"
#include "runtime/async_runtime.h"
#include "support/local_services.h"
#include "support/test_ca.h"
#include "support/wss_test_server.h"

namespace {

using namespace tavro;

const std::string kApiHost(config::kApiHost);

// Counts what reaches the sink and lets the benchmark wait for a number of frames.
struct Counter {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t frames = 0;
    std::uint64_t json_bytes = 0;

    void add(std::size_t size) {
        {
            std::lock_guard lock(mutex);
            ++frames;
            json_bytes += size;
        }
        changed.notify_all();
    }

    bool wait_for(std::uint64_t target) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(120), [&] { return frames >= target; });
    }
};

// One connection for the whole run: the server, the bridge and its open connection.
struct Bench {
    Bench() {
        server = std::make_unique<testing::WssTestServer>(
            testing::WssTestServer::Options{.certificate = ca.issue({kApiHost}), .record = false});
        auto routes = std::make_shared<testing::LocalServices>(ca.root_pem());
        routes->route(kApiHost, server->port());
        service = std::make_shared<cloud::CloudService>(routes, cloud::WsOptions{.tweak = routes});
        sink = std::make_shared<const std::function<void(cloud::WsEvent)>>(
            [counter = counter](cloud::WsEvent event) {
                if (std::holds_alternative<cloud::WsStatus>(event)) return;
                const auto payload = cloud::ws_event_json(event);
                counter->add(payload.second.size());
            });
        auto request = net::WsOpenRequest::create("wss://" + kApiHost + "/ws?pq_sid=bench");
        if (!request) std::abort();
        auto opened = std::make_shared<std::promise<Status>>();
        auto done = opened->get_future();
        runtime.spawn("open",
                      [](std::shared_ptr<cloud::CloudService> service, net::WsOpenRequest request,
                         cloud::WsEventSink sink,
                         std::shared_ptr<std::promise<Status>> opened) -> Awaitable<void> {
                          Status status = co_await cloud::open_ws_connection(
                              *service, std::move(request), "auth", std::move(sink),
                              cloud::kWsConnectTimeout, cloud::kWsIdleTimeout,
                              service->ws_bridge().stops());
                          opened->set_value(std::move(status));
                      }(service, std::move(*request), sink, opened));
        Status status = done.get();
        if (!status) {
            std::fprintf(stderr, "bench_ws: %s\n", status.error().c_str());
            std::abort();
        }
        session = server->wait_session(0);
        if (session == nullptr) std::abort();
    }

    testing::TestCa ca;
    std::unique_ptr<testing::WssTestServer> server;
    std::shared_ptr<cloud::CloudService> service;
    std::shared_ptr<Counter> counter = std::make_shared<Counter>();
    cloud::WsEventSink sink;
    AsyncRuntime runtime;
    std::shared_ptr<testing::WssTestServer::Session> session;
};

Bench& bench() {
    static Bench instance;
    return instance;
}

void BM_FramesToSink(benchmark::State& state) {
    Bench& b = bench();
    const auto size = static_cast<std::size_t>(state.range(0));
    const bool binary = state.range(1) != 0;
    // About 32 MiB or 20000 frames a round, whichever is fewer.
    const std::size_t per_round = std::min<std::size_t>(20000, (32u << 20) / size);
    const std::string payload(size, binary ? '\xA5' : 'm');
    std::uint64_t target = 0;
    {
        std::lock_guard lock(b.counter->mutex);
        target = b.counter->frames;
    }
    for (auto _ : state) {
        target += per_round;
        b.session->send_repeated(binary, payload, per_round);
        if (!b.counter->wait_for(target)) {
            state.SkipWithError("the frames did not all arrive");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * per_round));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * per_round * size));
}

BENCHMARK(BM_FramesToSink)
    ->ArgNames({"bytes", "binary"})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({65536, 0})
    ->Args({65536, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
