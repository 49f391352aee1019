// Sealing and opening under a wrapping key, with a provider that holds one (as an operating
// system's key store would) and with this platform's provider, which holds none: the sealed-value
// format, what makes a value not open, the order of the argument checks, and the provider's life.
#include "identity/device_keys/wrapping_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "identity/device_keys/binary_argument.h"
#include "identity/device_keys/device_key_commands.h"
#include "runtime/async_runtime.h"

namespace tavro::identity {
namespace {

using ::testing::MatchesRegex;

// A sealed value that fails to open for any reason gets this record: altered bytes, a wrong
// length, a wrong format byte, other AAD or another key.
const std::string kDoesNotOpen =
    R"(error:{"message":"the sealed value does not open under this key and AAD",)"
    R"("name":"OperationError"})";
// Opening answers this when no key is held. Opening never makes one, so the answer stays the same
// until a seal or an ensure creates a new key.
const std::string kKeyGone =
    R"(error:{"message":"the wrapping key is gone; reopen the wallet with the passkey",)"
    R"("name":"KeyUnavailable"})";
// This platform's provider returns this from every get, whichever creation mode is asked for.
const DeviceKeyError kNoOsKey{DeviceKeyErrorName::KeyUnavailable,
                              "no OS-held wrapping key on this platform yet", std::nullopt};

// "ok", "ok:<text>" or "error:<the record as the page receives it>".
template <class T>
std::string describe(const DeviceKeyResult<T>& outcome) {
    // Errors go through serialize_dk_error, so the text matches what the page receives. A void
    // success is "ok", and a string success is appended after "ok:", so an empty result reads
    // "ok:".
    if (!outcome) return "error:" + serialize_dk_error(outcome.error()).dump();
    if constexpr (std::is_void_v<T>) {
        return "ok";
    } else {
        return "ok:" + *outcome;
    }
}

// One key held for every provider made from it, like a key in the system's key store; each job
// makes a provider of its own.
class HeldKey {
public:
    // A provider that asks for no key to be made, or that fails, behaves as a store might.
    enum class Behaviour { Normal, NeverCreates, Fails, Throws };

    explicit HeldKey(Behaviour behaviour = Behaviour::Normal) : behaviour_(behaviour) {}

    WrappingKeySource source() {
        // Each call of the returned factory builds a new Provider over this HeldKey. The lambda
        // captures this, so the HeldKey must outlive every job that uses the source.
        return [this] { return std::make_unique<Provider>(*this); };
    }
    [[nodiscard]] bool holds_key() {
        // Taken under the lock, because providers change key_ from the runtime's jobs.
        std::lock_guard lock(mutex_);
        return key_.has_value();
    }
    [[nodiscard]] std::vector<std::uint8_t> key_copy() {
        // The caller must make sure a key is held, since key_ is dereferenced unchecked. It
        // returns plain bytes so a test can open a sealed value by hand.
        std::lock_guard lock(mutex_);
        return {key_->span().begin(), key_->span().end()};
    }
    // This counts every call to get, including ones that fail or throw; a count of zero shows the
    // provider was never asked.
    [[nodiscard]] int gets() const { return gets_; }

private:
    class Provider final : public WrappingKeyProvider {
    public:
        explicit Provider(HeldKey& held) : held_(held) {}
        // The call is counted first. Then a Fails holder returns its error and a Throws holder
        // throws. Only a Normal holder asked with CreateIfMissing makes a key when none is held.
        // With no key the result is an empty optional; otherwise it is a duplicate, so callers
        // never hold the stored one.
        DeviceKeyResult<std::optional<SecretBytes>> get(KeyCreation creation) override {
            std::lock_guard lock(held_.mutex_);
            ++held_.gets_;
            if (held_.behaviour_ == Behaviour::Fails) {
                return device_key_failure(DeviceKeyErrorName::UnknownError, "keyring locked");
            }
            if (held_.behaviour_ == Behaviour::Throws) throw std::runtime_error("keyring crashed");
            if (!held_.key_ && creation == KeyCreation::CreateIfMissing &&
                held_.behaviour_ == Behaviour::Normal) {
                held_.key_ = crypto::random_secret(crypto::kAes256KeySize).value();
            }
            if (!held_.key_) return std::optional<SecretBytes>();
            return std::optional<SecretBytes>(held_.key_->duplicate());
        }
        DeviceKeyStatus delete_key() override {
            std::lock_guard lock(held_.mutex_);
            // This succeeds whether or not a key was held.
            held_.key_.reset();
            return {};
        }

    private:
        // All state lives in HeldKey, so every provider from one source sees and changes the same
        // key.
        HeldKey& held_;
    };

    Behaviour behaviour_;
    std::mutex mutex_;
    // This stays empty until a Normal holder gets a CreateIfMissing request, and becomes empty
    // again after delete_key.
    std::optional<SecretBytes> key_;
    int gets_ = 0;
};

std::string b64(const std::vector<std::uint8_t>& bytes) {
    return base64::encode_url(bytes);
}
std::vector<std::uint8_t> unb64(const std::string& text) {
    return base64::decode_url(text).value();
}

class WrappingKeyTest : public ::testing::Test {
protected:
    template <class T>
    T run(Awaitable<T> task) {
        // Runs an async call to completion on this test's runtime.
        return runtime_.block_on(std::move(task));
    }
    // The arguments are base64url text. The result is kept raw so a test can decode the sealed
    // text.
    DeviceKeyResult<std::string> wrap(HeldKey& held, std::string data, std::string aad) {
        return run(wrap_value(held.source(), std::move(data), std::move(aad)));
    }
    // What the page would be answered.
    std::string unwrap(HeldKey& held, std::string data, std::string aad) {
        return describe(run(unwrap_value(held.source(), std::move(data), std::move(aad))));
    }
    std::string wrap_answer(HeldKey& held, std::string data, std::string aad) {
        return describe(wrap(held, std::move(data), std::move(aad)));
    }
    std::string ensure(HeldKey& held) { return describe(run(ensure_wrapping_key(held.source()))); }

    AsyncRuntime runtime_;
};

TEST_F(WrappingKeyTest, ASealedValueIsFormatByteNonceCiphertextAndTagOverTheLabelledAad) {
    HeldKey held;
    const std::string plaintext = "device secret";
    const std::string aad = "wallet-7";
    // Plaintext, AAD and the returned sealed value all cross the boundary as base64url text.
    auto sealed_text = wrap(held, base64::encode_url(plaintext), base64::encode_url(aad));
    ASSERT_TRUE(sealed_text) << sealed_text.error().message;
    const std::vector<std::uint8_t> sealed = unb64(*sealed_text);
    // The overhead is 29 bytes: a format byte, a 12-byte nonce and a 16-byte tag. "device secret"
    // is 13 bytes, so the total is 42.
    ASSERT_EQ(sealed.size(), 29 + plaintext.size());
    EXPECT_EQ(sealed[0], 0x01);

    // Opened by hand, the layout and the associated data are as written down, byte for byte.
    crypto::AesGcmNonce nonce{};
    std::copy_n(sealed.begin() + 1, 12, nonce.begin());
    // The associated data is the wrap label, then bytes 0x00 and 0x01, then the caller's AAD. With
    // the label mixed in, the value does not open under the caller's AAD alone.
    std::vector<std::uint8_t> associated(kWrapLabel.begin(), kWrapLabel.end());
    associated.push_back(0x00);
    associated.push_back(0x01);
    associated.insert(associated.end(), aad.begin(), aad.end());
    const std::vector<std::uint8_t> key = held.key_copy();
    // Everything after the 13-byte header, the ciphertext followed by its tag, is passed to the
    // open.
    auto opened = crypto::aes256_gcm_open(key, nonce, std::span(sealed).subspan(13), associated);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(std::string(opened->span().begin(), opened->span().end()), plaintext);

    // Going back through unwrap_value returns the plaintext as base64url text.
    EXPECT_EQ(unwrap(held, *sealed_text, base64::encode_url(aad)),
              "ok:" + base64::encode_url(plaintext));
}

TEST_F(WrappingKeyTest, AnEmptyPlaintextSealsToTwentyNineBytes) {
    HeldKey held;
    auto sealed = wrap(held, "", "");
    ASSERT_TRUE(sealed);
    // The size counts text characters: 29 bytes encode as 39 unpadded base64url characters, 36 for
    // the first 27 bytes and 3 for the last 2.
    EXPECT_EQ(sealed->size(), 39u);
    EXPECT_EQ(unwrap(held, *sealed, ""), "ok:");
}

TEST_F(WrappingKeyTest, EverySealingDrawsANewNonce) {
    HeldKey held;
    // With the same key, data and AAD, only a fresh random nonce can make the two texts differ,
    // and both still open.
    auto one = wrap(held, "AAAA", "AA");
    auto two = wrap(held, "AAAA", "AA");
    ASSERT_TRUE(one && two);
    EXPECT_NE(*one, *two);
    EXPECT_EQ(unwrap(held, *one, "AA"), "ok:AAAA");
    EXPECT_EQ(unwrap(held, *two, "AA"), "ok:AAAA");
}

TEST_F(WrappingKeyTest, AnythingButTheSameKeyAadAndBytesDoesNotOpen) {
    HeldKey held;
    const std::string aad = base64::encode_url(std::string("context"));
    auto sealed_text = wrap(held, base64::encode_url(std::string("secret bytes")), aad);
    ASSERT_TRUE(sealed_text);
    const std::vector<std::uint8_t> sealed = unb64(*sealed_text);

    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> altered;
    // The flipped positions cover the format byte, the first and last nonce bytes, the first and
    // last ciphertext bytes, and the first and last tag bytes.
    for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{12}, std::size_t{13},
                           sealed.size() - 17, sealed.size() - 16, sealed.size() - 1}) {
        auto copy = sealed;
        copy[at] ^= 0x01;
        altered.push_back({"bit flipped at " + std::to_string(at), copy});
    }
    auto format_two = sealed;
    format_two[0] = 0x02;
    altered.push_back({"format byte 0x02", format_two});
    // This is one byte short of the 29-byte smallest sealed value.
    altered.push_back({"28 bytes", std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 28)});
    altered.push_back({"empty", {}});
    auto longer = sealed;
    longer.push_back(0);
    altered.push_back({"a byte appended", longer});
    for (const auto& [what, bytes] : altered) {
        EXPECT_EQ(unwrap(held, b64(bytes), aad), kDoesNotOpen) << what;
    }
    // The same bytes under other associated data, or none.
    for (std::string other : {"", "Context", "context!", "contex"}) {
        EXPECT_EQ(unwrap(held, *sealed_text, base64::encode_url(other)), kDoesNotOpen) << other;
    }
    // And under another key.
    HeldKey other_key;
    // ensure gives other_key a random key of its own.
    ASSERT_EQ(ensure(other_key), "ok");
    EXPECT_EQ(unwrap(other_key, *sealed_text, aad), kDoesNotOpen);
}

TEST_F(WrappingKeyTest, AfterTheKeyIsDeletedNothingOpensAndNoKeyIsMadeByOpening) {
    HeldKey held;
    auto sealed = wrap(held, "AAAA", "");
    ASSERT_TRUE(sealed);
    ASSERT_EQ(describe(run(delete_wrapping_key(held.source()))), "ok");
    EXPECT_EQ(unwrap(held, *sealed, ""), kKeyGone);
    // The key is asked for before the value is looked at.
    EXPECT_EQ(unwrap(held, "AAAA", ""), kKeyGone);
    // Opening must ask without CreateIfMissing, because a Normal holder would have made a key on
    // any such request.
    EXPECT_FALSE(held.holds_key());
    // Sealing and ensuring make a new one; the old values stay closed.
    ASSERT_EQ(ensure(held), "ok");
    EXPECT_TRUE(held.holds_key());
    // The new key is random, so the value sealed under the deleted key now gives kDoesNotOpen
    // instead of kKeyGone.
    EXPECT_EQ(unwrap(held, *sealed, ""), kDoesNotOpen);
}

TEST_F(WrappingKeyTest, TheProvidersOwnAnswersReachTheCaller) {
    HeldKey failing(HeldKey::Behaviour::Fails);
    const std::string locked = R"(error:{"message":"keyring locked","name":"UnknownError"})";
    // The provider's own error comes back unchanged from sealing, opening and ensuring alike.
    EXPECT_EQ(wrap_answer(failing, "AA", ""), locked);
    EXPECT_EQ(unwrap(failing, "AA", ""), locked);
    EXPECT_EQ(ensure(failing), locked);

    // This holder returns no key even when asked to create one. Sealing and ensuring turn that
    // into "no wrapping key", while opening gives kKeyGone.
    HeldKey keyless(HeldKey::Behaviour::NeverCreates);
    const std::string none = R"(error:{"message":"no wrapping key","name":"KeyUnavailable"})";
    EXPECT_EQ(wrap_answer(keyless, "AA", ""), none);
    EXPECT_EQ(ensure(keyless), none);
    EXPECT_EQ(unwrap(keyless, "AA", ""), kKeyGone);

    HeldKey throwing(HeldKey::Behaviour::Throws);
    // An exception thrown inside the provider does not escape block_on. It returns as an
    // UnknownError that names the task and carries the exception's text.
    auto panicked = wrap(throwing, "AA", "");
    ASSERT_FALSE(panicked);
    EXPECT_EQ(panicked.error().name, DeviceKeyErrorName::UnknownError);
    EXPECT_THAT(panicked.error().message,
                MatchesRegex(R"(task [0-9]+ panicked with message "keyring crashed")"));
}

TEST_F(WrappingKeyTest, ArgumentsAreCheckedInOrderBeforeTheProviderIsAsked) {
    const std::string bad = "AB";
    const std::string too_long_aad(kAadTextCap + 1, 'A');
    struct Case {
        std::string data, aad, message;
    };
    // The data's cap and then its decoding are checked before anything about the aad, so bad data
    // "AB" wins over an over-long aad. The single character "A" is no whole byte, and "AA==" is
    // padded.
    const Case cases[] = {
        {std::string(kSealedTextCap + 1, '!'), bad, "data is too large"},
        {bad, too_long_aad, "data is not unpadded base64url"},
        {"AA==", "", "data is not unpadded base64url"},
        {"AA", too_long_aad, "aad is too large"},
        {"AA", "A", "aad is not unpadded base64url"},
        {"AA", "a+b", "aad is not unpadded base64url"},
    };
    HeldKey held;
    for (const Case& c : cases) {
        const std::string expected =
            R"(error:{"message":")" + c.message + R"(","name":"InvalidInput"})";
        // Sealing and opening run the same argument checks with the same messages.
        EXPECT_EQ(wrap_answer(held, c.data, c.aad), expected) << c.message;
        EXPECT_EQ(unwrap(held, c.data, c.aad), expected) << c.message;
    }
    // No case reached the provider, so no key was made.
    EXPECT_EQ(held.gets(), 0);
    EXPECT_FALSE(held.holds_key());

    // The opening cap is larger by the format's overhead: a text between the two caps is a sealed
    // value too long to be anything, not one refused unread.
    const std::string between(kPlaintextTextCap + 4, 'A');
    // The text is four characters over the sealing cap but within the opening cap. Opening passes
    // it on to the provider, which holds no key and is not asked to make one, so the answer is
    // kKeyGone.
    EXPECT_EQ(wrap_answer(held, between, ""),
              R"(error:{"message":"data is too large","name":"InvalidInput"})");
    EXPECT_EQ(unwrap(held, between, ""), kKeyGone);
}

TEST_F(WrappingKeyTest, ThisPlatformsProviderHoldsNoKeyAndForgetsNothing) {
    OsWrappingKey os;
    // The same error comes back for both creation modes.
    EXPECT_EQ(os.get(KeyCreation::CreateIfMissing).error(), kNoOsKey);
    EXPECT_EQ(os.get(KeyCreation::ExistingOnly).error(), kNoOsKey);
    // With nothing held, delete still reports success.
    EXPECT_TRUE(os.delete_key());

    // 29 bytes is the smallest sealed length, so the value's size cannot be what fails.
    const std::vector<std::uint8_t> sealed(29, 0x01);
    EXPECT_EQ(wrap_sealed(os, sealed, {}).error(), kNoOsKey);
    // Even an empty sealed value gets the key error, so the key is asked for before the value is
    // checked.
    EXPECT_EQ(unwrap_sealed(os, {}, {}).error(), kNoOsKey);
}

}  // namespace
}  // namespace tavro::identity
