// A test program that watches or holds its own allocations replaces the global allocation
// functions. replaced_allocation.cpp gives every form of them, so that each block's new and delete
// agree, over the two functions below, which that program defines; a program links it as one of
// its own sources (from an archive the linker might take the library's forms instead).
#pragma once

#include <cstddef>

namespace tavro::testing {

// A block of `size` bytes aligned to `alignment` (0: the default alignment), or null when there is
// no memory. Defined by the program.
[[nodiscard]] void* replaced_allocate(std::size_t size, std::size_t alignment) noexcept;
// Frees a block `replaced_allocate` gave (or null). Defined by the program.
void replaced_release(void* block) noexcept;

// The block the C library gives for `size` and `alignment`, as `replaced_allocate` would with
// nothing to watch; freed with std::free.
[[nodiscard]] void* system_block(std::size_t size, std::size_t alignment) noexcept;

}  // namespace tavro::testing
