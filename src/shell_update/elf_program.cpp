/*
 * Decides whether a file is a program this build can run, by the rules that elf_program.h lists.
 * The expected class, byte order and machine are fixed at compile time from this build's pointer
 * size, byte order and architecture. `is_program_for_this_machine` reads the header through the
 * `ByteSource` and, for ET_DYN, walks the program header table and, when needed, the dynamic
 * section through `marked_pie`. Every multi-byte field goes through `number`, which is only right
 * because rule 1 has already required the file's byte order to be this build's.
 */
#include "shell_update/elf_program.h"

#include <elf.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace tavro::shell_update {

namespace {

constexpr bool k64Bit = sizeof(void*) == 8;
constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
constexpr unsigned char kClass = k64Bit ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kData = kLittleEndian ? ELFDATA2LSB : ELFDATA2MSB;
#if defined(__x86_64__)
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr std::uint16_t kMachine = EM_386;
#elif defined(__arm__)
constexpr std::uint16_t kMachine = EM_ARM;
#else
#error "no ELF machine for this architecture"
#endif

// The sizes of this build's program header and dynamic entry.
constexpr std::size_t kProgramHeaderSize = k64Bit ? 56 : 32;
constexpr std::size_t kDynamicEntrySize = k64Bit ? 16 : 8;

// An unsigned number of `size` bytes at `at`, in this build's byte order (rule 1 has made sure the
// file's is the same).
std::uint64_t number(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t size) {
    // The value is built most significant byte first. In little-endian order that byte is the last
    // one, so bytes 01 02 at `at` with size 2 give 0x0201; in big-endian order they give 0x0102.
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t index = kLittleEndian ? at + size - 1 - i : at + i;
        value = (value << 8) | bytes[index];
    }
    return value;
}

// A word of the file's class: 8 bytes in a 64-bit file, 4 in a 32-bit one.
constexpr std::size_t kWord = k64Bit ? 8 : 4;

struct ProgramHeader {
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
    std::uint64_t file_size = 0;
};

ProgramHeader program_header(std::span<const std::uint8_t> bytes) {
    if constexpr (k64Bit) {
        return {static_cast<std::uint32_t>(number(bytes, 0, 4)), number(bytes, 8, 8),
                number(bytes, 32, 8)};
    } else {
        return {static_cast<std::uint32_t>(number(bytes, 0, 4)), number(bytes, 4, 4),
                number(bytes, 16, 4)};
    }
}

// Rule 4 for the dynamic section `dynamic`: whether it carries DF_1_PIE.
bool marked_pie(const zip::ByteSource& file, const ProgramHeader& dynamic) {
    const std::uint64_t size = file.size();
    // The bounds are compared by subtraction so that offset plus size cannot wrap. A section
    // reaching past the end of the file counts as carrying no PIE mark.
    if (dynamic.offset > size || dynamic.file_size > size - dynamic.offset) return false;
    // Only whole entries are walked, and never more than kMaxDynamicEntries, however large the
    // section claims to be.
    const std::uint64_t entries =
        std::min<std::uint64_t>(dynamic.file_size / kDynamicEntrySize, kMaxDynamicEntries);
    std::array<std::uint8_t, kDynamicEntrySize> entry{};
    for (std::uint64_t i = 0; i < entries; ++i) {
        if (!file.read_at(dynamic.offset + i * kDynamicEntrySize, entry)) return false;
        const std::uint64_t tag = number(entry, 0, kWord);
        // DT_NULL ends the table, so a DT_FLAGS_1 entry placed after it is never seen.
        if (tag == DT_NULL) return false;
        if (tag == DT_FLAGS_1) return (number(entry, kWord, kWord) & DF_1_PIE) != 0;
    }
    return false;
}

}  // namespace

bool is_elf_header_for_this_machine(std::span<const std::uint8_t> first_bytes) {
    if (first_bytes.size() < kElfHeaderSize) return false;
    // 1.
    if (first_bytes[EI_MAG0] != ELFMAG0 || first_bytes[EI_MAG1] != ELFMAG1 ||
        first_bytes[EI_MAG2] != ELFMAG2 || first_bytes[EI_MAG3] != ELFMAG3 ||
        first_bytes[EI_CLASS] != kClass || first_bytes[EI_DATA] != kData ||
        first_bytes[EI_VERSION] != EV_CURRENT) {
        return false;
    }
    // 2. e_type, e_machine and e_version lie at the same places in both classes.
    const auto type = number(first_bytes, 16, 2);
    return (type == ET_EXEC || type == ET_DYN) && number(first_bytes, 18, 2) == kMachine &&
           number(first_bytes, 20, 4) == EV_CURRENT;
}

bool is_program_for_this_machine(const zip::ByteSource& file) {
    std::array<std::uint8_t, kElfHeaderSize> header{};
    if (file.size() < header.size() || !file.read_at(0, header)) return false;
    // 1.-2.
    if (!is_elf_header_for_this_machine(header)) return false;
    // 3.
    if (number(header, 16, 2) == ET_EXEC) return true;
    // 4.
    const std::uint64_t table = number(header, k64Bit ? 32 : 28, kWord);
    // These are e_phentsize and e_phnum. An entry size below this build's program header size
    // would make each read run into the next entry, so such a table is refused.
    const std::uint64_t entry_size = number(header, k64Bit ? 54 : 42, 2);
    const std::uint64_t count = number(header, k64Bit ? 56 : 44, 2);
    if (entry_size < kProgramHeaderSize || count > kMaxProgramHeaders) return false;
    const std::uint64_t size = file.size();
    // count is at most 4096 and entry_size at most 65535, so their product cannot overflow. The
    // subtraction keeps table plus length from wrapping.
    if (table > size || count * entry_size > size - table) return false;
    // Only the first kProgramHeaderSize bytes of each entry are read, while the stride is
    // entry_size, so entries larger than this build's are still accepted.
    std::vector<std::uint8_t> entry(kProgramHeaderSize);
    std::optional<ProgramHeader> dynamic;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!file.read_at(table + i * entry_size, entry)) return false;
        const ProgramHeader program = program_header(entry);
        // An interpreter settles the answer at once, before any later header is read.
        if (program.type == PT_INTERP) return true;
        // Only the first PT_DYNAMIC header is kept and checked; any later one is ignored.
        if (program.type == PT_DYNAMIC && !dynamic) dynamic = program;
    }
    return dynamic && marked_pie(file, *dynamic);
}

}  // namespace tavro::shell_update
