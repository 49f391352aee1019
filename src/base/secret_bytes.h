// SecretBytes: an owned byte buffer for keys, seeds and decrypted secrets.
//
// The buffer is move-only: copying a secret takes a named call (`duplicate`), never an accident.
// Its whole allocation is overwritten with OPENSSL_cleanse when the object is destroyed, cleared,
// or assigned over, so a secret does not linger in freed memory. There is no stream operator and no
// equality operator: compare secrets with `crypto::constant_time_equal`.
//
// A moved-from SecretBytes is empty. One object is not for sharing between threads without a lock;
// distinct objects may be used on any thread. Nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <vector>

namespace tavro {

class SecretBytes {
public:
    SecretBytes() = default;
    // `size` zero bytes, to be filled in place (e.g. by crypto::fill_random).
    explicit SecretBytes(std::size_t size);
    // Takes over a vector's allocation without copying; whatever the vector held beyond its size
    // (its spare capacity) is wiped along with the rest when the time comes.
    explicit SecretBytes(std::vector<std::uint8_t>&& adopted) noexcept;
    // A deliberate copy of bytes that are already secret.
    [[nodiscard]] static SecretBytes copy_of(std::span<const std::uint8_t> bytes);

    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept;
    // Wipes this object's current bytes before taking over `other`'s.
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    [[nodiscard]] SecretBytes duplicate() const { return copy_of(span()); }

    // Wipes and frees the bytes; the object is then empty.
    void clear() noexcept;

    [[nodiscard]] std::span<std::uint8_t> span() noexcept { return bytes_; }
    [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return bytes_; }
    [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.data(); }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
    [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
    [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }

    friend std::ostream& operator<<(std::ostream&, const SecretBytes&) = delete;

private:
    // Never grown or shrunk after construction, so the bytes never move to a new allocation that
    // would leave the old one unwiped.
    std::vector<std::uint8_t> bytes_;
};

namespace secret_bytes_testing {

// Called with the whole allocation right after it is wiped and before it is freed, so a test can
// see that the wipe happened without reading freed memory. Null (the default) turns it off. Tests
// only.
using WipeObserver = void (*)(std::span<const std::uint8_t> wiped_allocation);
void set_wipe_observer(WipeObserver observer) noexcept;

}  // namespace secret_bytes_testing

}  // namespace tavro
