/*
 * Sends every form of global operator new and delete to the program's replaced_allocate and
 * replaced_release, so each block is made and freed by the same pair. The throwing forms raise
 * std::bad_alloc when replaced_allocate gives null, and the nothrow forms return that null. Forms
 * without an alignment pass 0. system_block gives a C library block that the program's
 * replaced_allocate can fall back on.
 */
#include "support/replaced_allocation.h"

#include <cstdlib>
#include <new>

namespace tavro::testing {

void* system_block(std::size_t size, std::size_t alignment) noexcept {
    // A zero-byte request is made one byte, because operator new must give a distinct block even
    // for size 0.
    if (size == 0) size = 1;
    // malloc already meets alignments up to max_align_t. aligned_alloc needs a size that is a
    // multiple of the alignment, so the size is rounded up: 10 bytes at alignment 64 gives (10 +
    // 63) / 64 * 64 = 64.
    return alignment <= alignof(std::max_align_t)
               ? std::malloc(size)
               : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

}  // namespace tavro::testing

namespace {

using tavro::testing::replaced_allocate;
using tavro::testing::replaced_release;

// Shared by the four throwing forms.
void* allocate_or_throw(std::size_t size, std::size_t alignment) {
    if (void* block = replaced_allocate(size, alignment)) return block;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate_or_throw(size, 0);
}
void* operator new[](std::size_t size) {
    return allocate_or_throw(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return replaced_allocate(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return replaced_allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return replaced_allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return replaced_allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* block) noexcept {
    replaced_release(block);
}
void operator delete[](void* block) noexcept {
    replaced_release(block);
}
// Every sized or aligned delete drops its extra arguments, because replaced_release takes only the
// block.
void operator delete(void* block, std::size_t) noexcept {
    replaced_release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    replaced_release(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
    replaced_release(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
    replaced_release(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
    replaced_release(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
    replaced_release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    replaced_release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    replaced_release(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    replaced_release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    replaced_release(block);
}
