// The byte bridge end to end in process: a page's cloud_api_bytes call through the headless command
// road, the cloud client, TLS to a real HTTPS server on 127.0.0.1 (reached under the built-in API
// host by the benchmark's own routing), the answer read under its cap and framed. Beside it, curl's
// own command-line tool against the same server. Measured, never asserted.
//
//   bench_cloud --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//
// A plain run gives the steady rates: before the timing starts, each benchmark of the bridge makes
// kWarmUpCalls calls of the kind it times (the first loads libcurl, starts the transfer engine and
// sets the TLS connection up, and costs as much as dozens of later calls), then times a fixed,
// long run of calls (the counter warm_up_calls says how many went before).
//
// - BM_RoundTrip: one small call after another; items_per_second is round trips per second.
// - BM_OneMiB / BM_CurlTool_OneMiB: POST /pq/batch with a 1 MiB body that the server echoes, one
//   call after another; bytes_per_second counts the answer's body (1 MiB a call; as much goes up).
//   BM_OneMiB runs on HTTP/1.1 and on HTTP/2 (http1, http2; the server speaks the one, and the
//   client takes it by ALPN), the tool on HTTP/1.1.
//   The tool keeps one connection for all the calls of one run, as the client does; its runs of
//   kCurlCallsPerRun calls are timed whole, process start and handshake included, as a program
//   that calls it pays them. The ratio of the two bytes_per_second is the bridge against curl.
// - BM_Resident_64_InFlight: 64 such calls at once; the server holds the answers until all 64
//   requests have arrived (a call that fails instead ends the run as an error, with its text).
//   Counters: this process's resident memory (VmRSS) before, with all 64
//   requests sent and waiting, and the most seen until every answer was back, in MiB. The server
//   runs in a child process, so none of its memory is counted. Run it alone for a clean baseline:
//   bench_cloud --benchmark_filter=Resident
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "cloud/cloud_commands.h"
#include "cloud/cloud_service.h"
#include "config/service_hosts.h"
#include "platform/headless/headless_platform.h"
#include "support/https_test_server.h"
#include "support/local_services.h"
#include "support/test_ca.h"

namespace {

using namespace tavro;
namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr int kCurlCallsPerRun = 50;
constexpr int kWarmUpCalls = 10;
constexpr int kRoundTrips = 2000;
constexpr int kOneMiBCalls = 200;

const std::string kApiHost(config::kApiHost);

// The HTTPS server in a process of its own, so that its memory and threads are not the client's.
// It echoes every request's body; between `hold` and `release` it keeps its answers back, and it
// tells the parent of each request that arrives meanwhile. `hold` returns once the server holds:
// a request that came before would be answered at once and never told.
class ServerProcess {
public:
    ServerProcess(const testing::TestCertificate& certificate, std::size_t threads,
                  testing::HttpsTestServer::Protocol protocol) {
        int port_pipe[2], control_pipe[2], arrival_pipe[2];
        if (::pipe(port_pipe) != 0 || ::pipe(control_pipe) != 0 || ::pipe(arrival_pipe) != 0) {
            std::perror("pipe");
            std::exit(1);
        }
        child_ = ::fork();
        if (child_ == 0) {
            ::close(port_pipe[0]);
            ::close(control_pipe[1]);
            ::close(arrival_pipe[0]);
            serve(certificate, threads, protocol, port_pipe[1], control_pipe[0], arrival_pipe[1]);
            ::_exit(0);
        }
        ::close(port_pipe[1]);
        ::close(control_pipe[0]);
        ::close(arrival_pipe[1]);
        control_.reset(control_pipe[1]);
        arrivals_.reset(arrival_pipe[0]);
        if (::read(port_pipe[0], &port_, sizeof(port_)) != sizeof(port_)) std::exit(1);
        ::close(port_pipe[0]);
    }
    ~ServerProcess() {
        send('q');
        control_.reset();
        arrivals_.reset();
        ::waitpid(child_, nullptr, 0);
    }

    [[nodiscard]] std::uint16_t port() const { return port_; }
    void hold() {
        send('h');
        char held = 0;
        if (::read(arrivals_.get(), &held, 1) != 1 || held != 'h') std::exit(1);
    }
    void release() { send('r'); }
    // The requests that arrived while held, told since the last call: waits up to `wait` for the
    // first (0 when none came by then, or the server has gone).
    int arrivals(std::chrono::milliseconds wait) {
        pollfd ready{.fd = arrivals_.get(), .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return 0;
        char bytes[128];
        const ssize_t count = ::read(arrivals_.get(), bytes, sizeof(bytes));
        return count > 0 ? static_cast<int>(count) : 0;
    }

private:
    void send(char command) { (void)!::write(control_.get(), &command, 1); }

    static void serve(const testing::TestCertificate& certificate, std::size_t threads,
                      testing::HttpsTestServer::Protocol protocol, int port_out, int control_in,
                      int arrivals_out) {
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false;
        testing::HttpsTestServer server(testing::HttpsTestServer::Options{
            .certificate = certificate, .protocol = protocol, .threads = threads, .record = false});
        server.set_handler([&](const testing::RecordedRequest& request) {
            std::unique_lock lock(mutex);
            if (holding) {
                (void)!::write(arrivals_out, "a", 1);
                changed.wait(lock, [&] { return !holding; });
            }
            return testing::TestReply{.headers = {{"Content-Type", "application/octet-stream"}},
                                      .body = request.body};
        });
        const std::uint16_t port = server.port();
        (void)!::write(port_out, &port, sizeof(port));
        char command = 0;
        while (::read(control_in, &command, 1) == 1 && command != 'q') {
            std::lock_guard lock(mutex);
            holding = command == 'h';
            changed.notify_all();
            // Told before any arrival, which is told under the same lock.
            if (holding) (void)!::write(arrivals_out, "h", 1);
        }
        std::lock_guard lock(mutex);
        holding = false;
        changed.notify_all();
    }

    pid_t child_ = -1;
    files::UniqueFd control_;
    files::UniqueFd arrivals_;
    std::uint16_t port_ = 0;
};

struct Bench {
    // A server thread waits inside a held answer, so holding n calls needs more than n threads.
    explicit Bench(std::size_t server_threads = 4, testing::HttpsTestServer::Protocol protocol =
                                                       testing::HttpsTestServer::Protocol::Http1)
        : server(ca.issue({kApiHost}), server_threads, protocol) {
        routes = std::make_shared<testing::LocalServices>(ca.root_pem());
        routes->route(kApiHost, server.port());

        cloud::register_cloud_commands(router);
        auto headless = platform_headless::make_headless_app();
        app = headless.app;
        platform = headless.platform;
        app->set_command_handler(make_command_handler(app, router));
        (void)app->create_window({.label = "main", .title = "Tavro", .url = "app://localhost/"});
        auto service = std::make_shared<cloud::CloudService>(routes);
        cloud::startup_cloud_init(app->runtime(), *service);
        app->manage(std::move(service));
    }
    ~Bench() { app->shutdown(); }

    std::shared_ptr<platform_headless::InvokeRecord> start_call(const std::string& descriptor,
                                                                platform::Bytes body) {
        return platform->window("main")->headless_webview().page_invoke_bytes(
            "cloud_api_bytes", std::move(body), {{"tavro-request", descriptor}});
    }

    // The answer's size, or 0 when the call failed.
    static std::size_t answer_size(const platform_headless::InvokeRecord& record) {
        while (!record.answered()) std::this_thread::yield();
        const auto reply = record.reply();
        const auto* bytes = std::get_if<platform::InvokeSuccessBytes>(&*reply);
        return bytes ? bytes->bytes.size() : 0;
    }

    // What an answered call failed with; empty when it succeeded.
    static std::string failure(const platform_headless::InvokeRecord& record) {
        const auto reply = record.reply();
        const auto* error = reply ? std::get_if<platform::InvokeError>(&*reply) : nullptr;
        return error ? error->json : std::string();
    }

    testing::TestCa ca;
    ServerProcess server;
    std::shared_ptr<testing::LocalServices> routes;
    commands::ProductRouter router;
    AppHandle app;
    platform_headless::HeadlessPlatform* platform = nullptr;
};

const std::string kBatch = R"({"method":"POST","path":"/pq/batch"})";

// Untimed calls of the kind a benchmark times; false when one failed.
bool warm_up(benchmark::State& state, Bench& bench, const platform::Bytes& body,
             std::size_t answer) {
    for (int i = 0; i < kWarmUpCalls; ++i) {
        if (Bench::answer_size(*bench.start_call(kBatch, body)) < answer) {
            state.SkipWithError("a warm-up call failed");
            return false;
        }
    }
    state.counters["warm_up_calls"] = kWarmUpCalls;
    return true;
}

void BM_RoundTrip(benchmark::State& state) {
    Bench bench;
    const platform::Bytes body(64, 'r');
    if (!warm_up(state, bench, body, 1)) return;
    for (auto _ : state) {
        if (Bench::answer_size(*bench.start_call(kBatch, body)) == 0) {
            state.SkipWithError("a call failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip)->UseRealTime()->Iterations(kRoundTrips);

void BM_OneMiB(benchmark::State& state, testing::HttpsTestServer::Protocol protocol) {
    Bench bench(4, protocol);
    const platform::Bytes body(kMiB, 'm');
    if (!warm_up(state, bench, body, kMiB)) return;
    for (auto _ : state) {
        if (Bench::answer_size(*bench.start_call(kBatch, body)) < kMiB) {
            state.SkipWithError("a call failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMiB));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_OneMiB, http1, testing::HttpsTestServer::Protocol::Http1)
    ->UseRealTime()
    ->Iterations(kOneMiBCalls);
BENCHMARK_CAPTURE(BM_OneMiB, http2, testing::HttpsTestServer::Protocol::Http2)
    ->UseRealTime()
    ->Iterations(kOneMiBCalls);

// curl's command-line tool: one process making kCurlCallsPerRun calls over one connection, timed
// from start to exit.
void BM_CurlTool_OneMiB(benchmark::State& state) {
    Bench bench;
    const fs::path folder =
        fs::temp_directory_path() / ("tavro-bench-curl-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    {
        std::ofstream(folder / "ca.pem") << bench.ca.root_pem();
        std::ofstream(folder / "body.bin", std::ios::binary) << std::string(kMiB, 'm');
        std::ofstream config(folder / "calls.conf");
        for (int i = 0; i < kCurlCallsPerRun; ++i) {
            if (i > 0) config << "next\n";
            config << "url = \"https://" << kApiHost << "/pq/batch\"\n"
                   << "connect-to = \"" << kApiHost << ":443:127.0.0.1:" << bench.server.port()
                   << "\"\n"
                   << "cacert = \"" << (folder / "ca.pem").string() << "\"\n"
                   << "data-binary = \"@" << (folder / "body.bin").string() << "\"\n"
                   << "header = \"Content-Type: application/octet-stream\"\n"
                   << "output = \"/dev/null\"\n"
                   << "silent\nfail\n";
        }
    }
    const std::string command = "curl --config '" + (folder / "calls.conf").string() + "'";
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
            kCurlCallsPerRun);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMiB));
    state.SetItemsProcessed(state.iterations());
    fs::remove_all(folder);
}
BENCHMARK(BM_CurlTool_OneMiB)->UseManualTime()->Iterations(10);

double resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

void BM_Resident_64_InFlight(benchmark::State& state) {
    constexpr int kCalls = 64;
    Bench bench(kCalls + 4);
    // Warm the connection pool and the allocator with one call of each size first.
    (void)Bench::answer_size(*bench.start_call(kBatch, platform::Bytes(kMiB, 'w')));
    for (auto _ : state) {
        const double before = resident_mib();
        bench.server.hold();
        std::vector<std::shared_ptr<platform_headless::InvokeRecord>> calls;
        for (int i = 0; i < kCalls; ++i) {
            calls.push_back(bench.start_call(kBatch, platform::Bytes(kMiB, 'i')));
        }
        // Each call reaches the server, which holds it, or fails without reaching it: until every
        // one has done the one or the other. (A held call is not answered before the release.)
        int arrived = 0;
        const auto failed = [&calls] {
            return std::count_if(calls.begin(), calls.end(),
                                 [](const auto& call) { return call->answered(); });
        };
        while (arrived + failed() < kCalls) {
            arrived += bench.server.arrivals(std::chrono::milliseconds(10));
        }
        const double waiting = resident_mib();
        double peak = waiting;
        bench.server.release();
        for (const auto& call : calls) {
            while (!call->answered()) {
                peak = std::max(peak, resident_mib());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        int complete = 0;
        std::string first_failure;
        for (const auto& call : calls) {
            complete += Bench::answer_size(*call) >= kMiB ? 1 : 0;
            if (first_failure.empty()) first_failure = Bench::failure(*call);
        }
        calls.clear();
        if (complete < kCalls) {
            const std::string why =
                std::to_string(kCalls - complete) + " calls failed, the first: " + first_failure;
            state.SkipWithError(why.c_str());
        }
        state.counters["rss_before_MiB"] = before;
        state.counters["rss_64_waiting_MiB"] = waiting;
        state.counters["rss_peak_MiB"] = peak;
        state.counters["complete"] = complete;
    }
}
BENCHMARK(BM_Resident_64_InFlight)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
