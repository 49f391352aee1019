// Whole-file reads as the stores do them: a marker of a dozen bytes, and a page-sized file, read
// with the stores' cap. Run ./bench_base --benchmark_filter=ReadFile and read the medians.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "base/files.h"

namespace {

namespace fs = std::filesystem;

class BenchFile {
public:
    explicit BenchFile(std::size_t size) {
        std::string pattern = (fs::temp_directory_path() / "tavro-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        folder_ = pattern;
        std::ofstream(path(), std::ios::binary) << std::string(size, 'x');
    }
    ~BenchFile() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    fs::path path() const { return folder_ / "file"; }

private:
    fs::path folder_;
};

void read_file_of_size(benchmark::State& state, std::size_t size, std::size_t cap) {
    const BenchFile file(size);
    for (auto _ : state) {
        auto text = tavro::files::read_file(file.path(), cap, tavro::files::FileKinds::RegularOnly);
        benchmark::DoNotOptimize(text->data());
    }
}

// A store's marker ("2026.11.17-1"), read with the store's 64 KiB cap.
void BM_ReadFileMarker(benchmark::State& state) {
    read_file_of_size(state, 12, 64 * 1024);
}
BENCHMARK(BM_ReadFileMarker);

// A 100 KiB file read with a 1 MiB cap.
void BM_ReadFile100KiB(benchmark::State& state) {
    read_file_of_size(state, 100 * 1024, 1024 * 1024);
}
BENCHMARK(BM_ReadFile100KiB);

}  // namespace
