// Fuzzes the names the shell makes of what pages and the network suggest: percent-decoding a name,
// sanitising it, and the path comparison of SavedFiles. Any input must give a safe, non-empty file
// name of one component, and a comparison key must be its own key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "shell/downloads/file_names.h"
#include "shell/downloads/saved_files.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

void check_name(const std::string& name) {
    using tavro::shell::kMaxFileNameBytes;
    require(!name.empty());
    require(tavro::text::is_valid_utf8(name));
    require(name.find_first_of("/\\") == std::string::npos);
    require(name.find('\0') == std::string::npos);
    require(name.front() != '.');
    // The reserved-name prefix may add one byte beyond the cut.
    require(name.size() <= kMaxFileNameBytes + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::string decoded = tavro::shell::percent_decode_name(input);
    require(tavro::text::is_valid_utf8(decoded));
    const std::string name = tavro::shell::sanitize_file_name(decoded);
    check_name(name);
    check_name(tavro::shell::sanitize_file_name(input));

    const std::string key = tavro::shell::saved_file_key(input);
    require(tavro::shell::saved_file_key(key) == key);
    return 0;
}
