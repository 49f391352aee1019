// The window-state file (".window-state.json"), as the shell reads it at start.
//
// Properties: reading never fails the start (a bad file is an empty store); the entries read are
// at most kMaxSavedWindows, with distinct non-empty labels and geometry inside the limits; and the
// file the store writes for them reads back as the same entries, exactly.
#include <stdlib.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

#include "fuzz_check.h"
#include "shell/window_state.h"

namespace {

namespace fs = std::filesystem;
namespace fuzz = tavro::fuzz;
using tavro::shell::WindowStates;

class Folder {
public:
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "tavro-fuzz-windows-XXXXXX").string();
        TAVRO_FUZZ_EXPECT(::mkdtemp(pattern.data()) != nullptr, "a temporary folder", pattern);
        path_ = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    fs::path file() const { return path_ / tavro::shell::kWindowStateFileName; }

private:
    fs::path path_;
};

bool within_limits(const tavro::platform::WindowGeometry& g) {
    const auto coordinate = [](double v) {
        return std::isfinite(v) && std::fabs(v) <= tavro::shell::kMaxWindowCoordinate;
    };
    const auto extent = [](double v) {
        return std::isfinite(v) && v > 0 && v <= tavro::shell::kMaxWindowExtent;
    };
    return coordinate(g.x) && coordinate(g.y) && extent(g.width) && extent(g.height);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Folder folder;
    const auto text = fuzz::as_text(data, size);
    const auto entries = WindowStates::parse(text);
    if (!entries) return 0;
    TAVRO_FUZZ_EXPECT(entries->size() <= tavro::shell::kMaxSavedWindows, "the entry cap holds");
    std::set<std::string> labels;
    for (const auto& [label, geometry] : *entries) {
        TAVRO_FUZZ_EXPECT(!label.empty() && labels.insert(label).second,
                          "labels are distinct and not empty", fuzz::printable(text));
        TAVRO_FUZZ_EXPECT(within_limits(geometry), "geometry is inside the limits",
                          fuzz::printable(text));
    }

    // Through the store: read from the file (a file over the cap is an empty store), written by
    // the store, read again.
    if (text.size() > tavro::shell::kMaxWindowStateFileBytes) return 0;
    {
        std::ofstream out(folder.file(), std::ios::binary | std::ios::trunc);
        out.write(text.data(), std::streamsize(text.size()));
    }
    const std::string written = WindowStates::load(folder.file())->serialize();
    TAVRO_FUZZ_EXPECT(WindowStates::parse(written) == entries,
                      "the file the store writes reads back as the same entries",
                      fuzz::printable(written));
    return 0;
}
