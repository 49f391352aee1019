// The sealed session-file format: known vectors (AES-256-GCM with empty associated data, the nonce
// in front), every damaged, truncated or foreign file reading as absent, and the files themselves:
// fresh nonces, modes, replacement and the write error.
#include "identity/session_files/sealed_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/headless/headless_platform.h"
#include "support/temp_dir.h"

namespace tavro::identity {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Reads two hex digits per byte, for example "cafe" gives {0xCA, 0xFE}; because the loop needs i +
// 1 < size, an odd trailing digit is dropped and an empty string gives an empty vector.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Copies the secret into a plain vector so that gtest can compare it and print it.
std::vector<std::uint8_t> plain(const SecretBytes& bytes) {
    return {bytes.data(), bytes.data() + bytes.size()};
}

// Every key byte is `fill`, so a different fill such as 0x43 gives a different key at the same
// path.
SessionFilePair pair_at(const fs::path& path, std::uint8_t fill = 0x42) {
    return SessionFilePair{path, SecretBytes(std::vector<std::uint8_t>(kSessionKeySize, fill))};
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits, so a regular file written with owner read and write compares equal to 0600.
    return st.st_mode & 07777;
}

// With a fixed nonce, sealing must give exactly the listed file: the 12-byte nonce, then the
// ciphertext, then the 16-byte tag, with no associated data.
TEST(SealedFormat, KnownVectorsSealAndOpen) {
    struct Vector {
        std::string key;
        std::string nonce;
        std::string plaintext;
        std::string file;  // nonce, ciphertext, tag
    };
    // 64 hex digits make a 32-byte key and 24 make a 12-byte nonce; for the empty plaintext, the
    // file is the nonce followed by the tag, 28 bytes in all.
    const std::string zero_key(64, '0');
    const std::string zero_nonce(24, '0');
    const std::vector<Vector> vectors = {
        {zero_key, zero_nonce, "", zero_nonce + "530f8afbc74536b9a963b4f1c4cb738b"},
        {zero_key, zero_nonce, std::string(32, '0'),
         zero_nonce + "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
         "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
         "49a6b525b16aedf5aa0de657ba637b391aafd255",
         "cafebabefacedbaddecaf888"
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
         "56828838c5f61e6393ba7a0abcc9f662898015ad"
         "b094dac5d93471bdec1a502270e3cc6c"},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.file);
        const auto key = from_hex(v.key);
        crypto::AesGcmNonce nonce{};
        const auto nonce_bytes = from_hex(v.nonce);
        std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
        auto sealed = seal_with_nonce(key, nonce, from_hex(v.plaintext));
        ASSERT_TRUE(sealed.has_value()) << sealed.error();
        EXPECT_EQ(*sealed, from_hex(v.file));
        // The third plaintext is 128 hex digits, which is 64 bytes, so its file is 64 + 28 = 92
        // bytes.
        EXPECT_EQ(sealed->size(), from_hex(v.plaintext).size() + kSealedFileOverhead);
        auto opened = open_sealed_bytes(key, from_hex(v.file));
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(plain(*opened), from_hex(v.plaintext));
    }
}

TEST(SealedFormat, AnythingThatDoesNotOpenIsAbsent) {
    const std::vector<std::uint8_t> key(kSessionKeySize, 7);
    // "sid=abc" is 7 bytes, so the image is 35 bytes long.
    const auto image = seal_session_bytes(key, bytes_of("sid=abc")).value();
    // Too short to hold a nonce and a tag, whatever the bytes.
    for (std::size_t size = 0; size < kSealedFileOverhead; ++size) {
        EXPECT_FALSE(open_sealed_bytes(key, std::vector<std::uint8_t>(size, 0xA5)).has_value())
            << size;
    }
    // Every truncation of a good file.
    for (std::size_t size = 0; size < image.size(); ++size) {
        // Every proper prefix, the empty one included, fails to open.
        EXPECT_FALSE(open_sealed_bytes(key, std::span(image).first(size)).has_value()) << size;
    }
    // Every single bit flipped, in the nonce, the ciphertext and the tag alike.
    for (std::size_t bit = 0; bit < image.size() * 8; ++bit) {
        auto damaged = image;
        damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(open_sealed_bytes(key, damaged).has_value()) << "bit " << bit;
    }
    // Another key.
    const std::vector<std::uint8_t> other(kSessionKeySize, 8);
    EXPECT_FALSE(open_sealed_bytes(other, image).has_value());
    // The good file still opens.
    EXPECT_EQ(plain(open_sealed_bytes(key, image).value()), bytes_of("sid=abc"));
}

TEST(SealedFormat, AnEmptyPlaintextIsTwentyEightBytes) {
    const std::vector<std::uint8_t> key(kSessionKeySize, 1);
    // An empty plaintext still seals to a nonce and a tag, and it opens back as an empty, present
    // value rather than as absent.
    const auto image = seal_session_bytes(key, {}).value();
    EXPECT_EQ(image.size(), 28u);
    auto opened = open_sealed_bytes(key, image);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->empty());
}

TEST(SealedFormat, APlaintextTooLargeToReadBackIsNotSealed) {
    const std::vector<std::uint8_t> key(kSessionKeySize, 1);
    // One byte past kMaxSealedPlaintext is refused when sealing, with the error "encrypt session".
    const std::vector<std::uint8_t> huge(kMaxSealedPlaintext + 1, 0);
    auto sealed = seal_session_bytes(key, huge);
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error(), "encrypt session");
}

TEST(SealedFiles, EachWriteDrawsAFreshNonceAndReplacesTheWholeFile) {
    TempDir temp;
    const auto pair = pair_at(temp.path() / "session.json");
    // The 300-byte write comes first, so that the 5-byte write has to shrink the file to 5 + 28 =
    // 33 bytes and not overwrite it in place.
    ASSERT_TRUE(seal_and_write_file(pair, bytes_of(std::string(300, 'L'))).has_value());
    ASSERT_TRUE(seal_and_write_file(pair, bytes_of("short")).has_value());
    const std::string first = testing::read_file(pair.path);
    EXPECT_EQ(first.size(), 5 + kSealedFileOverhead) << "no tail of the longer file is left";
    ASSERT_TRUE(seal_and_write_file(pair, bytes_of("short")).has_value());
    const std::string second = testing::read_file(pair.path);
    EXPECT_NE(first, second);
    // The first 12 bytes of each file are its nonce, so two seals of the same text must still
    // differ there.
    EXPECT_NE(first.substr(0, 12), second.substr(0, 12)) << "a nonce is never reused";
    EXPECT_EQ(plain(open_sealed_file(pair).value()), bytes_of("short"));
    EXPECT_EQ(mode_of(pair.path), 0600u);
    // Nothing but the file is left in the folder (no temporary).
    std::size_t entries = 0;
    // Exactly one directory entry, the session file itself, must remain after three writes.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(SealedFiles, MissingUnreadableOrForeignFilesAreAbsentAndStay) {
    TempDir temp;
    // A missing path and a directory both read as absent rather than as an error.
    EXPECT_FALSE(open_sealed_file(pair_at(temp.path() / "missing")).has_value());
    fs::create_directories(temp.path() / "a-folder");
    EXPECT_FALSE(open_sealed_file(pair_at(temp.path() / "a-folder")).has_value());
    const auto pair = pair_at(temp.path() / "identity-session.bin");
    ASSERT_TRUE(seal_and_write_file(pair, bytes_of("a=1")).has_value());
    const std::string before = testing::read_file(pair.path);
    EXPECT_FALSE(open_sealed_file(pair_at(pair.path, 0x43)).has_value()) << "another key";
    // Opening with the wrong key must not delete, rewrite or truncate the file.
    EXPECT_EQ(testing::read_file(pair.path), before)
        << "a file that does not open is left as it is";
}

TEST(SealedFiles, AFileThatCannotBeWrittenSaysWhy) {
    TempDir temp;
    auto written =
        seal_and_write_file(pair_at(temp.path() / "no-folder" / "session.json"), bytes_of("{}"));
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().starts_with("write session: ")) << written.error();
}

TEST(SessionFiles, AllThreeInTheirOrderUnderTheOneKey) {
    TempDir temp;
    auto headless = platform_headless::make_headless_app(
        {.app_data_base = temp.path(), .downloads = std::nullopt});
    // Managing a SessionStore with the identifier is what lets the app-data folder resolve to
    // temp/inc.qorv.tavro; the second app below has none and fails with the error given at 253.
    headless.app->manage(std::make_shared<SessionStore>("inc.qorv.tavro"));
    auto found = headless.app->runtime().block_on(session_files(*headless.app));
    ASSERT_TRUE(found.has_value()) << found.error();
    const fs::path folder = temp.path() / "inc.qorv.tavro";
    EXPECT_EQ(found->session_json.path, folder / "session.json");
    EXPECT_EQ(found->identity_session.path, folder / "identity-session.bin");
    EXPECT_EQ(found->logout_pending.path, folder / "identity-logout-pending.bin");
    // Only the session.json and logout-pending keys are compared, and they must be byte-for-byte
    // equal.
    EXPECT_EQ(plain(found->session_json.key), plain(found->logout_pending.key));
    headless.app->shutdown();

    // A fresh headless app over the same folder, with no SessionStore managed.
    auto without = platform_headless::make_headless_app(
        {.app_data_base = temp.path(), .downloads = std::nullopt});
    auto failed = without.app->runtime().block_on(session_files(*without.app));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "app_data_dir: the application identifier is not registered");
    without.app->shutdown();
}

}  // namespace
}  // namespace tavro::identity
