// Fuzzes the judgement of a shell installer's program: the ELF identification and header, the
// program headers and the dynamic section, every offset and count taken from the input. Every
// input must end in a verdict, and one judged a program must carry a header for this machine.
#include <cstddef>
#include <cstdint>
#include <span>

#include "shell_update/elf_program.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavro;
    const std::span<const std::uint8_t> bytes(data, size);
    const bool program = shell_update::is_program_for_this_machine(zip::MemorySource(bytes));
    if (program && !shell_update::is_elf_header_for_this_machine(bytes)) __builtin_trap();
    return 0;
}
