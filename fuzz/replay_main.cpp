// The replay program of a fuzz target, for the test command: the target's entry function without
// libFuzzer, run once on every file of the folders (or the files) named on the command line, in
// name order. Each input is copied into a buffer of exactly its size, so the sanitizers of the test
// build see a read past its end. A finding aborts; the file being replayed is named on standard
// error first, so the failing case is known.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_of(const fs::path& argument) {
    std::vector<fs::path> found;
    std::error_code error;
    if (fs::is_directory(argument, error)) {
        for (const auto& entry : fs::directory_iterator(argument, error)) {
            if (entry.is_regular_file(error)) found.push_back(entry.path());
        }
        std::sort(found.begin(), found.end());
    } else if (fs::is_regular_file(argument, error)) {
        found.push_back(argument);
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER_OR_FILE...\n", argv[0]);
        return 2;
    }
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        const auto inputs = inputs_of(argv[i]);
        if (inputs.empty()) {
            std::fprintf(stderr, "replay: %s: no input files\n", argv[i]);
            return 1;
        }
        for (const fs::path& path : inputs) {
            std::ifstream in(path, std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
            if (!in.good() && !in.eof()) {
                std::fprintf(stderr, "replay: %s: cannot read\n", path.c_str());
                return 1;
            }
            std::fprintf(stderr, "replay: %s\n", path.c_str());
            // Exactly the input's size, and a distinct address even when it is empty.
            auto buffer = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(bytes.size(), 1));
            std::copy(bytes.begin(), bytes.end(), buffer.get());
            LLVMFuzzerTestOneInput(buffer.get(), bytes.size());
            ++replayed;
        }
    }
    std::fprintf(stderr, "replay: %zu inputs, no finding\n", replayed);
    return 0;
}
