// The web-bundle store's own files as they are read back from disk: the four markers, the strike
// counter and state.json. The input's first byte picks the file ('c' "current", 'p' "pending",
// 'v' "previous", 'o' "probation", 's' "strikes", any other "state.json"); the rest is written as
// that file's bytes, then read by the store.
//
// Properties:
//   - a marker reads as a valid bundle version or as absent; a version read is the file's text
//     trimmed, and written back by the store it reads the same again;
//   - a strike count written back reads the same;
//   - a state read from the file, written in the store's form, reads as the same state, and the
//     file read through the store gives what the text parser gives (the default when it fails).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_check.h"
#include "web_bundle/bundle_state.h"
#include "web_bundle/bundle_store.h"
#include "web_bundle/bundle_version.h"

namespace {

namespace fs = std::filesystem;
namespace fuzz = tavro::fuzz;
using namespace tavro::web_bundle;

class Fixture {
public:
    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "tavro-fuzz-store-XXXXXX").string();
        TAVRO_FUZZ_EXPECT(::mkdtemp(pattern.data()) != nullptr, "a temporary folder", pattern);
        temp_ = pattern;
        paths_.root = temp_ / "web-bundles";
        fs::create_directories(paths_.root);
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(temp_, ignored);
    }
    const WebBundlePaths& paths() const { return paths_; }

private:
    fs::path temp_;
    WebBundlePaths paths_;
};

void write(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

void check_marker(const Fixture& fixture, Marker marker, std::string_view bytes) {
    const fs::path& root = fixture.paths().root;
    write(root / marker_name(marker), bytes);
    const auto version = read_marker(root, marker);
    if (!version) return;
    TAVRO_FUZZ_EXPECT(is_bundle_version(*version), "a marker reads as a valid version",
                      fuzz::printable(bytes));
    TAVRO_FUZZ_EXPECT(bytes.find(*version) != std::string_view::npos,
                      "a marker reads as its own text, trimmed", fuzz::printable(bytes));
    TAVRO_FUZZ_EXPECT(set_marker(root, marker, *version).has_value(), "a marker is written back");
    TAVRO_FUZZ_EXPECT(read_marker(root, marker) == version, "a marker written back reads the same",
                      fuzz::printable(bytes));
    (void)active_version(fixture.paths());
    (void)newest_known_version(fixture.paths());
}

void check_strikes(const Fixture& fixture, std::string_view bytes) {
    const fs::path& root = fixture.paths().root;
    write(root / kStrikesFileName, bytes);
    const std::uint32_t count = read_strikes(root);
    TAVRO_FUZZ_EXPECT(write_strikes(root, count).has_value(), "the strikes are written back");
    TAVRO_FUZZ_EXPECT(read_strikes(root) == count, "strikes written back read the same",
                      fuzz::printable(bytes));
}

void check_state(const Fixture& fixture, std::string_view bytes) {
    write(fixture.paths().root / kStateFileName, bytes);
    const State loaded = load_bundle_state(fixture.paths());
    const auto parsed = parse_state_json(bytes);
    TAVRO_FUZZ_EXPECT(loaded == parsed.value_or(State{}),
                      "the store reads state.json as the parser", fuzz::printable(bytes));
    const std::string written = state_json_text(loaded);
    TAVRO_FUZZ_EXPECT(parse_state_json(written) == loaded, "a written state reads the same",
                      fuzz::printable(written));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    if (size == 0) return 0;
    const auto bytes = fuzz::as_text(data + 1, size - 1);
    switch (data[0]) {
        case 'c':
            check_marker(fixture, Marker::Current, bytes);
            break;
        case 'p':
            check_marker(fixture, Marker::Pending, bytes);
            break;
        case 'v':
            check_marker(fixture, Marker::Previous, bytes);
            break;
        case 'o':
            check_marker(fixture, Marker::Probation, bytes);
            break;
        case 's':
            check_strikes(fixture, bytes);
            break;
        default:
            check_state(fixture, bytes);
            break;
    }
    return 0;
}
