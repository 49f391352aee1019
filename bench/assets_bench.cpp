// The asset table at run time: a lookup alone, and lookup + decompression of a ~100 KiB script and
// of the largest file compiled in. Run ./bench_assets; the medians of ten repetitions are printed.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "asset_pack.h"
#include "config/assets/asset_table.h"

namespace {

// Ten runs of each, reported as mean, median and spread; read the medians.
constexpr int kRepetitions = 10;

using tavro::config::AssetTable;
using tavro::config::PathEntry;

// Script-like text of about `size` bytes: minified-looking functions with short random names and
// numbers, which compresses about as well as a real minified bundle (roughly 3 to 4 times).
std::string script_of_size(std::size_t size) {
    // A fixed seed gives the same text on every run, so the stored size and the timings stay
    // comparable between runs.
    std::mt19937 random(42);
    const auto name = [&] {
        std::string out;
        // Each name has 2 + (0..4) letters, so 2 to 6 lowercase letters.
        for (int i = 0, n = 2 + static_cast<int>(random() % 5); i < n; ++i) {
            out += static_cast<char>('a' + random() % 26);
        }
        return out;
    };
    // The pick below uses `% 14`, the count of these words, so adding a word means changing that
    // modulus too.
    const char* words[] = {"render",  "state",  "props", "effect", "channel", "message", "update",
                           "session", "bundle", "route", "value",  "index",   "result",  "handler"};
    std::string out;
    // The loop stops only once the size is reached, so the text overruns `size` by up to one
    // function's length.
    while (out.size() < size) {
        const std::string a = name();
        const std::string b = name();
        out += "function " + a + "(" + b + "){const " + name() + "=" + b + "." +
               words[random() % 14] + "??" + std::to_string(random() % 100000) + ";return " + b +
               ">" + std::to_string(random() % 1000) + "?" + name() + "(" + b + "):null}";
    }
    return out;
}

// One 100 KiB script plus 700 three-byte pages makes a table of 701 entries, so a lookup runs over
// many keys while only one entry is large.
struct ScriptTable {
    std::unique_ptr<tavro::tools::PackedAssets> pack;
    ScriptTable() {
        const std::string script = script_of_size(100 * 1024);
        std::vector<tavro::tools::SourceFile> files;
        files.push_back({"/_next/static/chunks/app.js", {script.begin(), script.end()}});
        for (int i = 0; i < 700; ++i) {
            files.push_back({"/route-" + std::to_string(i) + "/index.html", {'<', 'p', '>'}});
        }
        pack = std::move(*tavro::tools::PackedAssets::create(std::move(files)));
    }
};

const AssetTable& script_table() {
    // Both statics are built once, on the first call from a benchmark and before its timing loop,
    // and they live to program exit, so the pack outlives the view.
    static const ScriptTable table;
    static const AssetTable view = table.pack->table();
    return view;
}

void BM_LookupOnly(benchmark::State& state) {
    const AssetTable& table = script_table();
    const std::string key = "/route-350/index.html";
    // Route 350 sits in the middle of the 700 routes.
    for (auto _ : state) benchmark::DoNotOptimize(table.find(key));
}
BENCHMARK(BM_LookupOnly)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_GetScript100KiB(benchmark::State& state) {
    const AssetTable& table = script_table();
    const std::string key = "/_next/static/chunks/app.js";
    std::size_t size = 0;
    for (auto _ : state) {
        // Each iteration calls `get` again, so every pass pays for decompression; `size` keeps the
        // length of the last result.
        auto bytes = table.get(key);
        size = bytes->size();
        benchmark::DoNotOptimize(bytes);
    }
    // Throughput counts decompressed output bytes, iterations × size.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    // Reading `stored` beside `size` gives the compression ratio, for example about 100 KiB of
    // text stored as roughly 25 to 33 KiB.
    state.counters["stored"] = static_cast<double>(table.find(key)->stored.size());
    state.counters["size"] = static_cast<double>(size);
}
BENCHMARK(BM_GetScript100KiB)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_GetLargestEmbedded(benchmark::State& state) {
    const AssetTable table = AssetTable::embedded();
    std::string key;
    std::size_t largest = 0;
    // Decodes every embedded entry once, before timing, to find the largest one; with `>=`, a tie
    // goes to the later entry.
    for (const PathEntry& entry : table.entries()) {
        const auto bytes = table.get(entry.key);
        // Entries whose `get` returns nothing are passed over.
        if (bytes && bytes->size() >= largest) {
            largest = bytes->size();
            key = entry.key;
        }
    }
    std::size_t size = 0;
    for (auto _ : state) {
        auto bytes = table.get(key);
        size = bytes->size();
        benchmark::DoNotOptimize(bytes);
    }
    // The label names the chosen key, since it depends on what was compiled in.
    state.SetLabel(key);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["size"] = static_cast<double>(size);
}
BENCHMARK(BM_GetLargestEmbedded)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_ResolveStartPage(benchmark::State& state) {
    const AssetTable table = AssetTable::embedded();
    for (auto _ : state) benchmark::DoNotOptimize(table.resolve("channel/"));
}
BENCHMARK(BM_ResolveStartPage)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

}  // namespace
