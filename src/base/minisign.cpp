/*
 * Reads minisign public keys and signature files into fixed-size structs, verifies signatures with
 * Ed25519 and writes both forms back out. Decoding splits the text into just the lines it needs,
 * strictly base64-decodes each binary line to an exact length and takes the algorithm bytes, key
 * id and key or signature from fixed offsets. Verification compares key ids first, then picks what
 * was signed: the message itself for legacy signatures, its BLAKE2b-512 digest otherwise. It then
 * checks both the main signature and the global signature over the signature bytes and trusted
 * comment. The encoders lay out the same bytes in reverse.
 */
#include "base/minisign.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/base64.h"

namespace tavro::minisign {
namespace {

constexpr std::string_view kKeyContext = "minisign public key";
constexpr std::string_view kSignatureContext = "minisign signature";
constexpr std::string_view kVerifyContext = "minisign verify";
constexpr std::size_t kSignatureLines = 4;

// Views the text's bytes without copying; the span is valid only while the text is.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The first `count` lines of `text`, each without its LF or CRLF; fewer when the text has fewer.
// A text that ends in a line break has no empty line after it.
std::vector<std::string_view> first_lines(std::string_view text, std::size_t count) {
    std::vector<std::string_view> lines;
    // Empty text gives no lines at all.
    while (!text.empty() && lines.size() < count) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Strips a CR so CRLF files decode the same as LF files.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // Without this break, end + 1 would wrap npos to 0 and the loop would reread the same last
        // line.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The algorithm named by the two leading bytes: "Ed" or "ED"; nothing else.
std::optional<SignatureAlgorithm> algorithm_of(std::uint8_t first, std::uint8_t second) {
    if (first != 'E') return std::nullopt;
    if (second == 'd') return SignatureAlgorithm::Legacy;
    if (second == 'D') return SignatureAlgorithm::Prehashed;
    return std::nullopt;
}

// Decodes strictly and demands an exact length. Both `context` and `what` are attached to any
// error, so the message names the line that failed.
Result<std::vector<std::uint8_t>> decode_exact(std::string_view context, std::string_view what,
                                               std::string_view text, std::size_t size) {
    auto bytes = base64::decode(text);
    if (!bytes) return fail(with_context(context, with_context(what, bytes.error())));
    if (bytes->size() != size) {
        return fail(with_context(context,
                                 std::string(what) + " is not " + std::to_string(size) + " bytes"));
    }
    return std::move(*bytes);
}

// Copies the first N bytes. Callers pass spans whose length decode_exact has fixed, so at least N
// bytes are always there.
template <std::size_t N>
std::array<std::uint8_t, N> take(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, N> out{};
    std::copy_n(bytes.begin(), N, out.begin());
    return out;
}

// Ed25519 over the signed bytes, then over the signature and the trusted comment.
Status verify_both(const PublicKey& key, const Signature& signature,
                   std::span<const std::uint8_t> signed_bytes) {
    if (!crypto::ed25519_verify(key.key, signed_bytes, signature.signature)) {
        return fail(with_context(kVerifyContext, "signature does not match"));
    }
    // The global message is the 64 signature bytes followed directly by the trusted comment bytes,
    // with no separator.
    std::vector<std::uint8_t> global;
    global.reserve(signature.signature.size() + signature.trusted_comment.size());
    global.insert(global.end(), signature.signature.begin(), signature.signature.end());
    const auto comment = bytes_of(signature.trusted_comment);
    global.insert(global.end(), comment.begin(), comment.end());
    if (!crypto::ed25519_verify(key.key, global, signature.global_signature)) {
        return fail(with_context(kVerifyContext, "global signature does not match"));
    }
    return {};
}

// Runs before any cryptography, so a wrong key gives an error that names both ids.
Status check_key_id(const PublicKey& key, const Signature& signature) {
    if (key.key_id != signature.key_id) {
        return fail(with_context(kVerifyContext, "signed by key " + key_id_text(signature.key_id) +
                                                     ", not " + key_id_text(key.key_id)));
    }
    return {};
}

}  // namespace

Result<PublicKey> decode_public_key(std::string_view base64_text) {
    const auto bytes = TAVRO_TRY(decode_exact(kKeyContext, "key", base64_text, kPublicKeyBytes));
    // The algorithm is only checked, not stored: a PublicKey does not record whether it read "Ed"
    // or "ED".
    if (!algorithm_of(bytes[0], bytes[1])) {
        return fail(with_context(kKeyContext, "unknown algorithm"));
    }
    const std::span<const std::uint8_t> view(bytes);
    // A 42-byte key: bytes 0-1 are the algorithm, 2-9 the key id and 10-41 the Ed25519 key.
    return PublicKey{
        .key_id = take<kKeyIdSize>(view.subspan(2)),
        .key = take<32>(view.subspan(2 + kKeyIdSize)),
    };
}

Result<PublicKey> decode_public_key_file(std::string_view text) {
    const auto lines = first_lines(text, 2);
    if (lines.size() < 2) return fail(with_context(kKeyContext, "fewer than two lines"));
    if (!lines[0].starts_with(kUntrustedCommentPrefix)) {
        return fail(with_context(kKeyContext, "line 1 is not an untrusted comment"));
    }
    return decode_public_key(lines[1]);
}

Result<Signature> decode_signature(std::string_view text) {
    const auto lines = first_lines(text, kSignatureLines);
    if (lines.size() < kSignatureLines) {
        return fail(with_context(kSignatureContext, "fewer than four lines"));
    }
    const auto signature_bytes =
        TAVRO_TRY(decode_exact(kSignatureContext, "line 2", lines[1], kSignatureBytes));
    const auto algorithm = algorithm_of(signature_bytes[0], signature_bytes[1]);
    if (!algorithm) return fail(with_context(kSignatureContext, "unknown algorithm"));
    if (!lines[2].starts_with(kTrustedCommentPrefix)) {
        return fail(with_context(kSignatureContext, "line 3 is not a trusted comment"));
    }
    const auto global = TAVRO_TRY(
        decode_exact(kSignatureContext, "line 4", lines[3], crypto::Ed25519Signature{}.size()));

    const std::span<const std::uint8_t> view(signature_bytes);
    return Signature{
        .untrusted_comment = std::string(lines[0]),
        .algorithm = *algorithm,
        .key_id = take<kKeyIdSize>(view.subspan(2)),
        .signature = take<64>(view.subspan(2 + kKeyIdSize)),
        .trusted_comment = std::string(lines[2].substr(kTrustedCommentPrefix.size())),
        .global_signature = take<64>(std::span<const std::uint8_t>(global)),
    };
}

Status verify(const PublicKey& key, const Signature& signature,
              std::span<const std::uint8_t> message, Accept accept) {
    TAVRO_TRY(check_key_id(key, signature));
    // Legacy signatures cover the raw message and pass only when the caller allows them.
    if (signature.algorithm == SignatureAlgorithm::Legacy) {
        if (accept != Accept::PrehashedOrLegacy) {
            return fail(with_context(kVerifyContext, "legacy signatures are not accepted"));
        }
        return verify_both(key, signature, message);
    }
    // Prehashed signatures are checked over the BLAKE2b-512 digest of the message; a hashing error
    // is wrapped with the verify context.
    const auto digest = TAVRO_TRY(context(kVerifyContext, crypto::blake2b512(message)));
    return verify_both(key, signature, digest);
}

Status verify_prehashed(const PublicKey& key, const Signature& signature,
                        const crypto::Blake2b512Digest& digest) {
    TAVRO_TRY(check_key_id(key, signature));
    // A legacy signature needs the whole message, so a digest alone cannot check it.
    if (signature.algorithm != SignatureAlgorithm::Prehashed) {
        return fail(with_context(kVerifyContext, "the signature is not prehashed"));
    }
    return verify_both(key, signature, digest);
}

std::string key_id_text(const KeyId& key_id) {
    std::string out;
    out.reserve(2 * key_id.size());
    // Written as the little-endian number it is: the last byte first.
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
        // Room for two digits plus the NUL that snprintf writes; only the two digits are appended.
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(*it));
        out.append(digits, 2);
    }
    return out;
}

std::string encode_public_key(const PublicKey& key) {
    // Always writes "Ed"; the algorithm read at decode time is not kept to change this.
    std::vector<std::uint8_t> bytes{'E', 'd'};
    bytes.insert(bytes.end(), key.key_id.begin(), key.key_id.end());
    bytes.insert(bytes.end(), key.key.begin(), key.key.end());
    return base64::encode(bytes);
}

std::string encode_signature(const Signature& signature) {
    std::vector<std::uint8_t> bytes{'E', signature.algorithm == SignatureAlgorithm::Prehashed
                                             ? std::uint8_t{'D'}
                                             : std::uint8_t{'d'}};
    bytes.insert(bytes.end(), signature.key_id.begin(), signature.key_id.end());
    bytes.insert(bytes.end(), signature.signature.begin(), signature.signature.end());
    std::string out;
    out.append(signature.untrusted_comment).append("\n");
    out.append(base64::encode(bytes)).append("\n");
    // The prefix is added back because decode_signature stripped it from the trusted comment.
    out.append(kTrustedCommentPrefix).append(signature.trusted_comment).append("\n");
    out.append(base64::encode(signature.global_signature)).append("\n");
    return out;
}

}  // namespace tavro::minisign
