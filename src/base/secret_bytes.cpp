#include "base/secret_bytes.h"

#include <openssl/crypto.h>

#include <atomic>
#include <utility>

namespace tavro {
namespace {

std::atomic<secret_bytes_testing::WipeObserver> g_wipe_observer{nullptr};

// Overwrites the whole allocation, spare capacity included, then frees it. Growing the size up to
// the capacity never reallocates, and makes every byte of the allocation a live element to write.
void wipe_and_free(std::vector<std::uint8_t>& bytes) noexcept {
    if (bytes.capacity() == 0) return;
    bytes.resize(bytes.capacity());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (auto observer = g_wipe_observer.load(std::memory_order_acquire)) observer(bytes);
    std::vector<std::uint8_t>().swap(bytes);
}

}  // namespace

SecretBytes::SecretBytes(std::size_t size) : bytes_(size) {}

SecretBytes::SecretBytes(std::vector<std::uint8_t>&& adopted) noexcept
    : bytes_(std::move(adopted)) {}

SecretBytes SecretBytes::copy_of(std::span<const std::uint8_t> bytes) {
    return SecretBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this == &other) return *this;
    wipe_and_free(bytes_);
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
    return *this;
}

SecretBytes::~SecretBytes() {
    wipe_and_free(bytes_);
}

void SecretBytes::clear() noexcept {
    wipe_and_free(bytes_);
}

namespace secret_bytes_testing {

void set_wipe_observer(WipeObserver observer) noexcept {
    g_wipe_observer.store(observer, std::memory_order_release);
}

}  // namespace secret_bytes_testing

}  // namespace tavro
