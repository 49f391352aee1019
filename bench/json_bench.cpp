// Strict reading of a manifest-like record of about 1 KiB: nine text fields and a nested list.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace {

using namespace tavro;

// One entry of the manifest's nested list. json_fields ties each member to its JSON key for the
// strict reader.
struct BundleFile {
    std::string path;
    std::string sha256;
    std::uint64_t size = 0;

    // A function-local static, built on the first read and then shared by every later read.
    static const json::RecordFields<BundleFile>& json_fields() {
        static const json::RecordFields<BundleFile> fields{
            "BundleFile",
            {
                json::field<&BundleFile::path>("path"),
                json::field<&BundleFile::sha256>("sha256"),
                json::field<&BundleFile::size>("size"),
            }};
        return fields;
    }
};

struct BenchManifest {
    std::string version, web_commit, min_shell, sha256, url, created, channel, platform, expires;
    std::vector<BundleFile> files;

    // Of the ten fields, only files is marked WhenAbsent::UseDefault, so a text without "files"
    // reads with the vector's default empty list.
    static const json::RecordFields<BenchManifest>& json_fields() {
        static const json::RecordFields<BenchManifest> fields{
            "BenchManifest",
            {
                json::field<&BenchManifest::version>("version"),
                json::field<&BenchManifest::web_commit>("web_commit"),
                json::field<&BenchManifest::min_shell>("min_shell"),
                json::field<&BenchManifest::sha256>("sha256"),
                json::field<&BenchManifest::url>("url"),
                json::field<&BenchManifest::created>("created"),
                json::field<&BenchManifest::channel>("channel"),
                json::field<&BenchManifest::platform>("platform"),
                json::field<&BenchManifest::expires>("expires"),
                json::field<&BenchManifest::files>("files", json::WhenAbsent::UseDefault),
            }};
        return fields;
    }
};

// Builds the benchmark input: nine text fields and five file entries, each carrying the same
// 64-character digest. It is written pretty, so the reading benchmarks also parse indentation and
// newlines.
std::string manifest_text() {
    const std::string digest(64, 'a');
    nlohmann::ordered_json doc;
    doc["version"] = "2024.06.30-17";
    doc["web_commit"] = "3f9c2d1e8b7a6f5e4d3c2b1a09f8e7d6c5b4a392";
    doc["min_shell"] = "0.1.13";
    doc["sha256"] = digest;
    doc["url"] = "https://updates.example.com/web/stable/bundle-2024.06.30-17.zip";
    doc["created"] = "2024-06-30T12:00:00Z";
    doc["channel"] = "stable";
    doc["platform"] = "any";
    doc["expires"] = "2024-09-30T12:00:00+02:00";
    doc["files"] = nlohmann::ordered_json::array();
    for (int i = 0; i < 5; ++i) {
        // With i from 0 to 4, the paths run chunk-0.js to chunk-4.js and the sizes run 12345 to
        // 12349.
        doc["files"].push_back({{"path", "assets/chunk-" + std::to_string(i) + ".js"},
                                {"sha256", digest},
                                {"size", 12345 + i}});
    }
    return json::to_pretty_json_text(doc);
}

// Times text to record in one call, parsing and field reading together. The bytes counter records
// the input's length alongside the throughput.
void BM_ReadRecordFromText(benchmark::State& state) {
    const std::string text = manifest_text();
    for (auto _ : state) {
        auto manifest = json::from_text<BenchManifest>(text);
        benchmark::DoNotOptimize(manifest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadRecordFromText);

void BM_ReadRecordFromValue(benchmark::State& state) {
    // Parses once, outside the loop, so only the value-to-record step is timed. Subtracting
    // BM_ParseToValue from BM_ReadRecordFromText gives a comparable figure.
    const nlohmann::json value = *json::parse(manifest_text());
    for (auto _ : state) {
        auto manifest = json::from_value<BenchManifest>(value);
        benchmark::DoNotOptimize(manifest);
    }
}
BENCHMARK(BM_ReadRecordFromValue);

// Parsing alone, with no record mapping, as the baseline for the two reading benchmarks.
void BM_ParseToValue(benchmark::State& state) {
    const std::string text = manifest_text();
    for (auto _ : state) {
        auto value = json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseToValue);

void BM_WriteCompact(benchmark::State& state) {
    // The value is parsed before the loop, so only compact writing is timed. This benchmark sets
    // no byte count.
    const nlohmann::json value = *json::parse(manifest_text());
    for (auto _ : state) {
        auto text = json::to_json_text(value);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_WriteCompact);

}  // namespace
