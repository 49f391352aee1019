// Fuzzes the "x-tavro-file-name" header of save_file: any header value gives the Save dialog a
// safe, non-empty name, and a value holding anything but tabs and printable ASCII gives "file".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "shell/downloads/file_names.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    const std::string name = tavro::shell::suggested_save_name(value);
    require(!name.empty());
    require(tavro::text::is_valid_utf8(name));
    require(name.find('/') == std::string::npos);
    require(name.find('\0') == std::string::npos);
    require(name.front() != '.');
    bool printable = true;
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        printable = printable && (byte == '\t' || (byte >= 0x20 && byte <= 0x7E));
    }
    if (!printable) require(name == tavro::shell::kFallbackFileName);
    require(tavro::shell::suggested_save_name(std::nullopt) == tavro::shell::kFallbackFileName);
    return 0;
}
