// Fuzzes our own reading of a zip archive's central directory and the entry-name rule, as the
// installer uses them before the zip library sees an entry: the end record, the walk of the
// entries, each stored name decoded, judged and split into the components it would land at.
// Every input must end in a value or an error, and a name judged safe must never climb out.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/zip_archive.h"
#include "base/zip_names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavro::zip;
    const MemorySource source(std::span<const std::uint8_t>(data, size));
    const auto end = read_directory_end(source);
    if (!end || end->entry_count > kMaxZipEntries) return 0;
    const auto entries = read_central_directory(source, *end);
    if (!entries) return 0;
    for (const CentralEntry& entry : *entries) {
        const auto stored = read_stored_name(source, entry);
        if (!stored) continue;
        const auto name = decode_entry_name(*stored, entry.flags);
        if (!name || !is_safe_entry_name(*name)) continue;
        for (const std::string_view component : entry_components(*name)) {
            if (component.empty() || component == "." || component == ".." ||
                component.find('/') != std::string_view::npos ||
                component.find('\\') != std::string_view::npos ||
                component.find('\0') != std::string_view::npos) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
