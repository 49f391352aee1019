// The user's "user-dirs.dirs" file, read for the download folder (XDG_DOWNLOAD_DIR).
//
// Properties: a folder found is absolute and lexically normal; and one that depends on the home
// folder (read with two different homes, it differs) lies under that home folder, unless the file
// climbs out of it with "..".
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_check.h"
#include "platform/gtk/xdg_folders.h"

namespace fuzz = tavro::fuzz;

namespace {

bool under(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const std::string text = path.string();
    return text == folder.string() || text.starts_with(folder.string() + "/");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    const std::filesystem::path home("/home/someone"), other_home("/var/other/home");
    const auto folder = tavro::platform_gtk::download_dir_of_user_dirs(text, home);
    const auto other = tavro::platform_gtk::download_dir_of_user_dirs(text, other_home);
    TAVRO_FUZZ_EXPECT(folder.has_value() == other.has_value(),
                      "the home folder decides nothing else");
    if (!folder) return 0;
    TAVRO_FUZZ_EXPECT(folder->is_absolute() && *folder == folder->lexically_normal(),
                      "a download folder is absolute and normal",
                      fuzz::printable(folder->string()));
    if (*folder == *other || text.find("..") != std::string_view::npos) return 0;
    TAVRO_FUZZ_EXPECT(under(*folder, home) && under(*other, other_home),
                      "a folder written from $HOME is under the home folder",
                      fuzz::printable(folder->string()) + " from " + fuzz::printable(text));
    return 0;
}
