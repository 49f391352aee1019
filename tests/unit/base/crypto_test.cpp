/*
 * Checks the crypto layer against known vectors and against tampering: SHA-256 and BLAKE2b-512
 * digests both one-shot and fed in pieces, AES-256-GCM seal and open, Ed25519 key derivation,
 * signing and verifying, random filling, and size-aware comparison. Small hex helpers turn vectors
 * into bytes and back, so expectations are compared as lowercase hex. Most calls return a result
 * holding a value or an error string, and the tests pin the exact error texts. The SecretBytes
 * tests install a wipe observer in SetUp and remove it in TearDown. Each wipe the buffer reports
 * is recorded with its size and whether it was all zero.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/base64.h"
#include "base/secret_bytes.h"

namespace tavro::crypto {
namespace {

// Reads pairs of lowercase hex digits, high nibble first. The loop needs both digits of a pair, so
// an odd last digit is dropped: "abc" gives the single byte 0xab.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return out;
}

// Fixed-size form for nonces, public keys and signatures. A size mismatch is recorded as a test
// failure, not an abort. copy_n takes the smaller size, so a short input is never read past its
// end, and the remaining bytes stay zero.
template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
    const auto bytes = from_hex(hex);
    std::array<std::uint8_t, N> out{};
    EXPECT_EQ(bytes.size(), N);
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

// Lowercase hex of any range of bytes, high nibble first: 0xA5 gives "a5", matching how the
// vectors are written.
template <class Bytes>
std::string to_hex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Copies bytes out of a span, such as a SecretBytes view, so they can be compared with a vector.
std::vector<std::uint8_t> to_vector(std::span<const std::uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

// ---- Hashing --------------------------------------------------------------------------------

TEST(Sha256, MatchesKnownDigests) {
    struct Case {
        std::string_view input;
        std::string_view digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    // Each case hashes text given as a string_view and compares the lowercase hex of the 32-byte
    // digest.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto digest = sha256(c.input);
        ASSERT_TRUE(digest.has_value()) << digest.error();
        EXPECT_EQ(to_hex(*digest), c.digest);
    }
}

// The verifier's ASCII bytes are hashed, and the 32-byte digest is base64url-encoded without
// padding, which gives 43 characters.
TEST(Sha256, PkceChallengeIsUnpaddedBase64UrlOfTheVerifierDigest) {
    const auto digest = sha256(std::string_view("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"));
    ASSERT_TRUE(digest.has_value()) << digest.error();
    EXPECT_EQ(base64::encode_url(*digest), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Blake2b512, MatchesTheRfc7693Example) {
    const auto digest = blake2b512(std::string_view("abc"));
    ASSERT_TRUE(digest.has_value()) << digest.error();
    EXPECT_EQ(to_hex(*digest),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

// Splitting the input anywhere, into any number of pieces (empty ones too), gives the one-shot
// digest.
template <class Hasher, class OneShot>
void expect_pieces_match_one_shot(OneShot one_shot) {
    // i * 7 + 3, truncated to a byte, gives varied content without a random source.
    std::vector<std::uint8_t> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const auto expected = one_shot(std::span<const std::uint8_t>(data));
    ASSERT_TRUE(expected.has_value());
    // The piece sizes sit on and one byte either side of 64 (the SHA-256 block) and 128 (the
    // BLAKE2b block). 999 leaves a 1-byte tail, and 1000 is one single call.
    for (std::size_t piece : {1u, 3u, 63u, 64u, 65u, 128u, 129u, 999u, 1000u}) {
        SCOPED_TRACE(piece);
        auto hasher = Hasher::create();
        ASSERT_TRUE(hasher.has_value()) << hasher.error();
        // An empty update before any data must leave the digest unchanged.
        ASSERT_TRUE(hasher->update(std::span<const std::uint8_t>()).has_value());
        for (std::size_t at = 0; at < data.size(); at += piece) {
            // The last piece is whatever is left: with pieces of 63 it is 1000 - 15 * 63 = 55
            // bytes.
            const std::size_t n = std::min(piece, data.size() - at);
            ASSERT_TRUE(hasher->update(std::span(data).subspan(at, n)).has_value());
        }
        EXPECT_EQ(hasher->finish(), expected);
    }
}

TEST(Hasher, PiecesGiveTheOneShotDigest) {
    expect_pieces_match_one_shot<Sha256Hasher>(
        [](std::span<const std::uint8_t> d) { return sha256(d); });
    expect_pieces_match_one_shot<Blake2b512Hasher>(
        [](std::span<const std::uint8_t> d) { return blake2b512(d); });
}

// After finish the hasher is spent. A second finish returns an error, and update is refused too,
// so one hasher cannot begin a new digest.
TEST(Hasher, IsSpentAfterFinish) {
    auto hasher = Sha256Hasher::create();
    ASSERT_TRUE(hasher.has_value());
    ASSERT_TRUE(hasher->update(std::string_view("abc")).has_value());
    const auto digest = hasher->finish();
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(digest, sha256(std::string_view("abc")));

    const auto again = hasher->finish();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "sha-256: finish called twice");
    EXPECT_FALSE(hasher->update(std::string_view("more")).has_value());
}

// ---- AES-256-GCM ------------------------------------------------------------------------------

struct GcmVector {
    // Every field is hex. An empty key is turned into 32 zero bytes by key_of.
    std::string_view name;
    std::string_view key;
    std::string_view nonce;
    std::string_view plaintext;
    std::string_view aad;
    std::string_view ciphertext;
    std::string_view tag;
};

constexpr std::string_view kGcmKey =
    "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
// The partial-block vector takes the first 120 hex digits, which is 60 bytes: three whole 16-byte
// blocks and 12 bytes more.
constexpr std::string_view kGcmPlaintext =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
constexpr std::string_view kGcmCiphertext =
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
    "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad";

// Test cases 13 to 16 of the GCM submission (256-bit key, 96-bit IV).
const GcmVector kGcmVectors[] = {
    {"zero key, empty text", "", "000000000000000000000000", "", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"zero key, one block", "", "000000000000000000000000", "00000000000000000000000000000000", "",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"four blocks, no aad", kGcmKey, "cafebabefacedbaddecaf888", kGcmPlaintext, "", kGcmCiphertext,
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"partial block, aad", kGcmKey, "cafebabefacedbaddecaf888", kGcmPlaintext.substr(0, 120),
     "feedfacedeadbeeffeedfacedeadbeefabaddad2", kGcmCiphertext.substr(0, 120),
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

// Expands an empty key field to 32 zero bytes, and otherwise parses the hex.
std::vector<std::uint8_t> key_of(const GcmVector& v) {
    return v.key.empty() ? std::vector<std::uint8_t>(32, 0) : from_hex(v.key);
}

// seal returns the ciphertext followed by the 16-byte tag in one buffer, so the expectation is the
// two hex strings joined. open takes that same buffer back and returns the plaintext as
// SecretBytes, read through span().
TEST(Aes256Gcm, SealsAndOpensTheNistGcmVectors) {
    for (const auto& v : kGcmVectors) {
        SCOPED_TRACE(v.name);
        const auto key = key_of(v);
        const auto nonce = array_from_hex<kAesGcmNonceSize>(v.nonce);
        const auto plaintext = from_hex(v.plaintext);
        const auto aad = from_hex(v.aad);

        const auto sealed = aes256_gcm_seal(key, nonce, plaintext, aad);
        ASSERT_TRUE(sealed.has_value()) << sealed.error();
        EXPECT_EQ(to_hex(*sealed), std::string(v.ciphertext) + std::string(v.tag));

        const auto opened = aes256_gcm_open(key, nonce, *sealed, aad);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_EQ(to_vector(opened->span()), plaintext);
    }
}

// Members are initialised in declaration order, so sealed is built only after key, nonce,
// plaintext and aad exist.
class Aes256GcmTampering : public ::testing::Test {
protected:
    const std::vector<std::uint8_t> key = from_hex(kGcmKey);
    const AesGcmNonce nonce = array_from_hex<kAesGcmNonceSize>("cafebabefacedbaddecaf888");
    const std::vector<std::uint8_t> plaintext = from_hex("0123456789abcdef0123");
    const std::vector<std::uint8_t> aad = from_hex("feedface");
    std::vector<std::uint8_t> sealed = aes256_gcm_seal(key, nonce, plaintext, aad).value();

    // Every tampering case must fail with the one authentication error, not some other message.
    static void expect_refused(const Result<SecretBytes>& opened) {
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), "aes-256-gcm open: authentication failed");
    }
};

// 10 plaintext bytes plus the 16-byte tag make 26 bytes, so there are 208 single-bit flips, each
// made in a fresh copy.
TEST_F(Aes256GcmTampering, EveryFlippedBitOfCiphertextOrTagIsRefused) {
    ASSERT_EQ(sealed.size(), plaintext.size() + kAesGcmTagSize);
    for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
        SCOPED_TRACE(bit);
        auto altered = sealed;
        // bit / 8 picks the byte and bit % 8 picks the bit inside it: bit 13 flips 0x20 in byte 1.
        altered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        expect_refused(aes256_gcm_open(key, nonce, altered, aad));
    }
}

// In turn: the AAD off by one bit in its last byte, the AAD left out, the last nonce byte flipped,
// and the top bit of the first key byte flipped.
TEST_F(Aes256GcmTampering, WrongAadNonceOrKeyIsRefused) {
    expect_refused(aes256_gcm_open(key, nonce, sealed, from_hex("feedfacf")));
    expect_refused(aes256_gcm_open(key, nonce, sealed, {}));
    auto other_nonce = nonce;
    other_nonce[11] ^= 1;
    expect_refused(aes256_gcm_open(key, other_nonce, sealed, aad));
    auto other_key = key;
    other_key[0] ^= 0x80;
    expect_refused(aes256_gcm_open(other_key, nonce, sealed, aad));
}

// An input shorter than the tag (0 or 15 bytes) gets a length error. Exactly 16 bytes is an empty
// ciphertext with a tag that does not match. Dropping the last byte shifts which bytes are read as
// the tag. Both of these fail authentication.
TEST_F(Aes256GcmTampering, TruncationIsRefused) {
    for (std::size_t size : {std::size_t{0}, std::size_t{15}}) {
        const auto opened = aes256_gcm_open(key, nonce, std::span(sealed).first(size), aad);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), "aes-256-gcm open: input is shorter than the 16-byte tag");
    }
    expect_refused(aes256_gcm_open(key, nonce, std::span(sealed).first(16), aad));
    expect_refused(aes256_gcm_open(key, nonce, std::span(sealed).first(sealed.size() - 1), aad));
}

// Both seal and open check the key size first and quote the wrong size in the error, here 16 and
// 33.
TEST_F(Aes256GcmTampering, KeysOfTheWrongSizeAreRefused) {
    const std::vector<std::uint8_t> short_key(16, 1);
    const auto sealed_short = aes256_gcm_seal(short_key, nonce, plaintext, aad);
    ASSERT_FALSE(sealed_short.has_value());
    EXPECT_EQ(sealed_short.error(), "aes-256-gcm seal: key must be 32 bytes, not 16");
    const auto opened = aes256_gcm_open(std::vector<std::uint8_t>(33, 1), nonce, sealed, aad);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "aes-256-gcm open: key must be 32 bytes, not 33");
}

// ---- Ed25519 ----------------------------------------------------------------------------------

struct Ed25519Vector {
    // Hex fields; the seed is the 32-byte private input that from_seed turns into a key pair.
    std::string_view name;
    std::string_view seed;
    std::string_view public_key;
    std::string_view message;
    std::string_view signature;
};

// RFC 8032 section 7.1: TEST 1, 2, 3 and SHA(abc), whose message is SHA-512("abc").
constexpr Ed25519Vector kEd25519Vectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "b"
     "bd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e"
     "0"
     "303dca179c138ac17ad9bef1177331a704"},
};

// The public key and the seed that come back must match the vector. Signing is deterministic, so
// the signature must match it byte for byte. Verification then uses the key and signature parsed
// from hex, not the pair's own output.
TEST(Ed25519, DerivesSignsAndVerifiesTheRfc8032Vectors) {
    for (const auto& v : kEd25519Vectors) {
        SCOPED_TRACE(v.name);
        const auto pair = Ed25519KeyPair::from_seed(SecretBytes(from_hex(v.seed)));
        ASSERT_TRUE(pair.has_value()) << pair.error();
        EXPECT_EQ(to_hex(pair->public_key()), v.public_key);
        EXPECT_EQ(to_hex(pair->seed().span()), v.seed);

        const auto message = from_hex(v.message);
        const auto signature = pair->sign(message);
        ASSERT_TRUE(signature.has_value()) << signature.error();
        EXPECT_EQ(to_hex(*signature), v.signature);

        const auto public_key = array_from_hex<32>(v.public_key);
        const auto expected = array_from_hex<64>(v.signature);
        EXPECT_TRUE(ed25519_verify(public_key, message, expected).has_value());
    }
}

// Uses the third vector, whose message is two bytes, so the flip loops run 512 signature bits, 16
// message bits and 256 key bits.
class Ed25519Refusal : public ::testing::Test {
protected:
    const Ed25519Vector& v = kEd25519Vectors[2];
    const Ed25519PublicKey public_key = array_from_hex<32>(v.public_key);
    const std::vector<std::uint8_t> message = from_hex(v.message);
    const Ed25519Signature signature = array_from_hex<64>(v.signature);

    // The signature and message flips must give exactly this error.
    static void expect_refused(const Status& verdict) {
        ASSERT_FALSE(verdict.has_value());
        EXPECT_EQ(verdict.error(), "ed25519 verify: signature does not match");
    }
};

TEST_F(Ed25519Refusal, AFlippedBitAnywhereIsRefused) {
    for (std::size_t bit = 0; bit < signature.size() * 8; ++bit) {
        auto altered = signature;
        altered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        SCOPED_TRACE("signature bit " + std::to_string(bit));
        expect_refused(ed25519_verify(public_key, message, altered));
    }
    for (std::size_t bit = 0; bit < message.size() * 8; ++bit) {
        auto altered = message;
        altered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        SCOPED_TRACE("message bit " + std::to_string(bit));
        expect_refused(ed25519_verify(public_key, altered, signature));
    }
    // For a flipped key only the failure is required, not a particular message.
    for (std::size_t bit = 0; bit < public_key.size() * 8; ++bit) {
        auto altered = public_key;
        altered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        SCOPED_TRACE("public key bit " + std::to_string(bit));
        // A flipped key may not even decode to a curve point; either way it must not verify.
        EXPECT_FALSE(ed25519_verify(altered, message, signature).has_value());
    }
}

// An empty message, and the message with one zero byte appended, must both fail against the
// original signature.
TEST_F(Ed25519Refusal, OtherMessagesAreRefused) {
    expect_refused(ed25519_verify(public_key, std::string_view(""), signature));
    auto longer = message;
    longer.push_back(0);
    expect_refused(ed25519_verify(public_key, longer, signature));
}

// SecretBytes(size) holds size bytes. Each size other than 32 is refused, with that size quoted in
// the error.
TEST(Ed25519, SeedsOfTheWrongSizeAreRefused) {
    for (std::size_t size : {0u, 31u, 33u, 64u}) {
        const auto pair = Ed25519KeyPair::from_seed(SecretBytes(size));
        ASSERT_FALSE(pair.has_value());
        EXPECT_EQ(pair.error(),
                  "ed25519 key from seed: seed must be 32 bytes, not " + std::to_string(size));
    }
}

// Two freshly generated pairs must have different public keys. A signature verifies only under the
// key of the pair that made it.
TEST(Ed25519, GeneratedPairsAreDistinctAndWork) {
    auto first = Ed25519KeyPair::generate();
    auto second = Ed25519KeyPair::generate();
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_NE(first->public_key(), second->public_key());

    const auto signature = first->sign(std::string_view("finish message"));
    ASSERT_TRUE(signature.has_value());
    EXPECT_TRUE(ed25519_verify(first->public_key(), std::string_view("finish message"), *signature)
                    .has_value());
    EXPECT_FALSE(
        ed25519_verify(second->public_key(), std::string_view("finish message"), *signature)
            .has_value());

    // A moved pair keeps working under its new owner.
    const Ed25519KeyPair moved = std::move(*first);
    // Compares two results: after the move, the new owner gives the same deterministic signature.
    EXPECT_EQ(moved.sign(std::string_view("finish message")), signature);
}

// Four threads each sign 50 times with one const pair. Each thread writes only its own counter, so
// the counters are not shared. The jthreads join when the inner block ends, before the counts are
// read.
TEST(Ed25519, OnePairSignsFromSeveralThreadsAtOnce) {
    const auto pair = Ed25519KeyPair::from_seed(SecretBytes(from_hex(kEd25519Vectors[1].seed)));
    ASSERT_TRUE(pair.has_value());
    const auto expected = array_from_hex<64>(kEd25519Vectors[1].signature);
    const auto message = from_hex(kEd25519Vectors[1].message);
    std::array<int, 4> matches{};
    {
        std::vector<std::jthread> threads;
        for (int& count : matches) {
            threads.emplace_back([&] {
                for (int i = 0; i < 50; ++i) count += pair->sign(message) == expected ? 1 : 0;
            });
        }
    }
    for (int count : matches) EXPECT_EQ(count, 50);
}

// ---- Randomness and comparison -----------------------------------------------------------------

TEST(Random, FillsBuffersWithFreshBytes) {
    // Two 32-byte fills matching by chance is vanishingly unlikely, so inequality shows that each
    // call draws new bytes. An empty span is accepted.
    std::array<std::uint8_t, 32> a{};
    std::array<std::uint8_t, 32> b{};
    ASSERT_TRUE(fill_random(a).has_value());
    ASSERT_TRUE(fill_random(b).has_value());
    EXPECT_NE(a, b);
    EXPECT_TRUE(fill_random(std::span<std::uint8_t>()).has_value());

    const auto secret = random_secret(32);
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(secret->size(), 32u);
    const auto n1 = random_nonce();
    const auto n2 = random_nonce();
    ASSERT_TRUE(n1.has_value() && n2.has_value());
    EXPECT_NE(*n1, *n2);
}

// The sizes must match as well as every byte. Two empty inputs are equal, and a prefix such as {1,
// 2} is not equal to {1, 2, 3}.
TEST(ConstantTimeEqual, ComparesSizeAndEveryByte) {
    const std::vector<std::uint8_t> abc = {1, 2, 3};
    EXPECT_TRUE(constant_time_equal(abc, std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_TRUE(constant_time_equal({}, {}));
    EXPECT_FALSE(constant_time_equal(abc, std::vector<std::uint8_t>{1, 2, 4}));
    EXPECT_FALSE(constant_time_equal(abc, std::vector<std::uint8_t>{0, 2, 3}));
    EXPECT_FALSE(constant_time_equal(abc, std::vector<std::uint8_t>{1, 2}));
    EXPECT_FALSE(constant_time_equal(abc, {}));
}

// ---- SecretBytes ------------------------------------------------------------------------------

static_assert(!std::is_copy_constructible_v<SecretBytes>);
// SecretBytes can only be moved: a copy has to be asked for through duplicate(), and a bare size
// does not convert to it implicitly.
static_assert(!std::is_copy_assignable_v<SecretBytes>);
static_assert(std::is_nothrow_move_constructible_v<SecretBytes>);
static_assert(std::is_nothrow_move_assignable_v<SecretBytes>);
static_assert(!std::is_convertible_v<std::size_t, SecretBytes>);

// Records every wipe the buffer reports: the size of the allocation and whether it was all zero
// at the moment, before it was freed.
class SecretBytesWipe : public ::testing::Test {
protected:
    // One reported wipe: the number of bytes wiped, and whether every one of them was zero when
    // the observer saw them.
    struct Wipe {
        std::size_t size;
        bool all_zero;
    };
    // Static because the observer is a plain function with no object to hold state; SetUp empties
    // it for each test.
    static inline std::vector<Wipe> wipes;

    static void observe(std::span<const std::uint8_t> wiped) {
        wipes.push_back({wiped.size(), std::all_of(wiped.begin(), wiped.end(),
                                                   [](std::uint8_t b) { return b == 0; })});
    }
    void SetUp() override {
        wipes.clear();
        secret_bytes_testing::set_wipe_observer(&observe);
    }
    void TearDown() override { secret_bytes_testing::set_wipe_observer(nullptr); }

    // Builds a secret by adopting a vector of size copies of value.
    static SecretBytes filled(std::size_t size, std::uint8_t value) {
        return SecretBytes(std::vector<std::uint8_t>(size, value));
    }
};

// Leaving the scope wipes the 32 bytes exactly once, and they are zero when reported.
TEST_F(SecretBytesWipe, DestructionWipesTheAllocation) {
    { const SecretBytes secret = filled(32, 0xAB); }
    ASSERT_EQ(wipes.size(), 1u);
    EXPECT_EQ(wipes[0].size, 32u);
    EXPECT_TRUE(wipes[0].all_zero);
}

// Move-assigning wipes only the target's old 16 bytes. The 24-byte buffer passes over with its
// pointer unchanged.
TEST_F(SecretBytesWipe, ReassignmentWipesTheOldBytesAndMovesTheNew) {
    SecretBytes target = filled(16, 0x11);
    SecretBytes source = filled(24, 0x22);
    const std::uint8_t* source_bytes = source.data();

    target = std::move(source);
    ASSERT_EQ(wipes.size(), 1u);
    EXPECT_EQ(wipes[0].size, 16u);
    EXPECT_TRUE(wipes[0].all_zero);
    // The bytes changed owner without a copy that would need its own wipe.
    EXPECT_EQ(target.data(), source_bytes);
    EXPECT_EQ(target.size(), 24u);
    EXPECT_EQ(target.span()[23], 0x22);
    EXPECT_TRUE(
        source.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
}

TEST_F(SecretBytesWipe, ClearWipesAndEmpties) {
    SecretBytes secret = filled(8, 0x5A);
    secret.clear();
    EXPECT_TRUE(secret.empty());
    ASSERT_EQ(wipes.size(), 1u);
    EXPECT_TRUE(wipes[0].all_zero);
    secret.clear();  // nothing left to wipe
    EXPECT_EQ(wipes.size(), 1u);
}

// 64 bytes are reserved and 40 are in use. The wipe covers at least the full capacity, so spare
// capacity is cleared as well; it may exceed 64, hence EXPECT_GE.
TEST_F(SecretBytesWipe, AdoptedVectorIsWipedToItsFullCapacity) {
    std::vector<std::uint8_t> decoded;
    decoded.reserve(64);
    decoded.assign(40, 0x77);
    { const SecretBytes secret(std::move(decoded)); }
    ASSERT_EQ(wipes.size(), 1u);
    EXPECT_GE(wipes[0].size, 64u);
    EXPECT_TRUE(wipes[0].all_zero);
}

// A 48-byte plaintext is sealed and one bit of the tag is flipped. wipes.clear() after sealing
// drops any wipes made while sealing, so only open's wipe is counted: its 48 decrypted bytes are
// zeroed even though the call fails.
TEST_F(SecretBytesWipe, FailedOpenWipesTheUnauthenticatedPlaintext) {
    const std::vector<std::uint8_t> key(32, 9);
    const AesGcmNonce nonce{};
    auto sealed = aes256_gcm_seal(key, nonce, std::vector<std::uint8_t>(48, 0x33), {}).value();
    sealed.back() ^= 1;
    wipes.clear();
    EXPECT_FALSE(aes256_gcm_open(key, nonce, sealed, {}).has_value());
    ASSERT_EQ(wipes.size(), 1u);
    EXPECT_EQ(wipes[0].size, 48u);
    EXPECT_TRUE(wipes[0].all_zero);
}

// duplicate makes a separate allocation, so writing into the original leaves the copy at 1, 2, 3.
TEST(SecretBytes, DuplicateIsAnIndependentCopy) {
    SecretBytes original = SecretBytes::copy_of(std::vector<std::uint8_t>{1, 2, 3});
    SecretBytes copy = original.duplicate();
    original.span()[0] = 9;
    EXPECT_EQ(to_vector(copy.span()), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_NE(copy.data(), original.data());
}

}  // namespace
}  // namespace tavro::crypto
