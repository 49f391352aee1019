// Whether a file is a program this build can be replaced with: an ELF executable of this build's
// class (32 or 64 bits), byte order and machine.
//
// `is_program_for_this_machine`, in this order, the first rule that fails answering false:
//   1. the ELF identification: the magic 7F "ELF", this build's class and byte order, version 1;
//   2. the header: this build's machine, version 1, and the type ET_EXEC, or ET_DYN;
//   3. ET_EXEC is a program;
//   4. ET_DYN is a program only when it asks for an interpreter (a PT_INTERP program header: a
//      position-independent executable) or its dynamic section carries DF_1_PIE (a static one); a
//      shared library has neither.
// Every offset and count is checked against the file's size before it is read; at most
// kMaxProgramHeaders program headers and kMaxDynamicEntries dynamic entries are looked at.
//
// `is_elf_header_for_this_machine` is rules 1 and 2 alone over the first bytes of a file (at least
// kElfHeaderSize of them), for a reader that sees a file only as a stream.
//
// Pure functions over a `ByteSource` (base/zip_names.h); any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/zip_names.h"

namespace tavro::shell_update {

// The size of this build's ELF header, which holds everything rules 1 and 2 look at.
inline constexpr std::size_t kElfHeaderSize = sizeof(void*) == 8 ? 64 : 52;
inline constexpr std::size_t kMaxProgramHeaders = 4096;
inline constexpr std::size_t kMaxDynamicEntries = 16384;

[[nodiscard]] bool is_elf_header_for_this_machine(std::span<const std::uint8_t> first_bytes);

[[nodiscard]] bool is_program_for_this_machine(const zip::ByteSource& file);

}  // namespace tavro::shell_update
