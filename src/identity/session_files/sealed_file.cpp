/*
 * Seals session plaintexts into files and opens them again, using the AES-GCM calls of
 * base/crypto.h, with the nonce stored at the head of each file image. seal_session_bytes draws
 * the nonce and passes it to seal_with_nonce. seal_and_write_file adds the atomic write on top of
 * that. open_sealed_file reads the file with a size cap and passes the bytes to open_sealed_bytes.
 * session_files asks session_file_and_key for each of the three names in turn, so their key
 * routines run one after another and never overlap.
 */
#include "identity/session_files/sealed_file.h"

#include <algorithm>
#include <utility>

#include "base/files.h"

namespace tavro::identity {

namespace {

constexpr std::string_view kEncryptFailedText = "encrypt session";

}  // namespace

Result<std::vector<std::uint8_t>> seal_with_nonce(std::span<const std::uint8_t> key,
                                                  const crypto::AesGcmNonce& nonce,
                                                  std::span<const std::uint8_t> plaintext) {
    // The size check runs before sealing, so an oversized plaintext gets the same "encrypt
    // session" error as a failed seal.
    if (plaintext.size() > kMaxSealedPlaintext) return fail(std::string(kEncryptFailedText));
    auto sealed = crypto::aes256_gcm_seal(key, nonce, plaintext, {});
    if (!sealed) return fail(std::string(kEncryptFailedText));
    std::vector<std::uint8_t> image;
    // For a 100-byte plaintext, sealed holds 116 bytes (ciphertext plus tag), so the image is 12 +
    // 116 = 128 bytes.
    image.reserve(nonce.size() + sealed->size());
    image.insert(image.end(), nonce.begin(), nonce.end());
    image.insert(image.end(), sealed->begin(), sealed->end());
    return image;
}

Result<std::vector<std::uint8_t>> seal_session_bytes(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> plaintext) {
    // Without a random nonce nothing is written: a fixed or repeated nonce would give the key away.
    auto nonce = crypto::random_nonce();
    if (!nonce) return fail(std::string(kEncryptFailedText));
    return seal_with_nonce(key, *nonce, plaintext);
}

std::optional<SecretBytes> open_sealed_bytes(std::span<const std::uint8_t> key,
                                             std::span<const std::uint8_t> image) {
    // A nonce and a tag at least; anything shorter cannot be one of ours.
    if (image.size() < kSealedFileOverhead) return std::nullopt;
    crypto::AesGcmNonce nonce{};
    // The length check above makes sure these nonce bytes exist; the rest of the image, ciphertext
    // and trailing tag together, is opened as one span.
    std::copy_n(image.begin(), nonce.size(), nonce.begin());
    auto opened = crypto::aes256_gcm_open(key, nonce, image.subspan(nonce.size()), {});
    if (!opened) return std::nullopt;
    return std::move(*opened);
}

std::optional<SecretBytes> open_sealed_file(const SessionFilePair& pair) {
    // The cap is the largest image a write can produce, so a bigger file is refused without being
    // read whole; only regular files are read.
    auto read = files::read_file_bytes(pair.path, kMaxSealedPlaintext + kSealedFileOverhead,
                                       files::FileKinds::RegularOnly);
    if (!read) return std::nullopt;
    return open_sealed_bytes(pair.key.span(), *read);
}

Status seal_and_write_file(const SessionFilePair& pair, std::span<const std::uint8_t> plaintext) {
    // TAVRO_TRY passes the "encrypt session" error on unchanged.
    const auto image = TAVRO_TRY(seal_session_bytes(pair.key.span(), plaintext));
    const std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
    if (auto written = files::write_atomic(pair.path, bytes); !written) {
        return fail(with_context("write session", written.error()));
    }
    return {};
}

Awaitable<Result<SessionFiles>> session_files(App& app) {
    // Each request runs the whole key routine; a failure drops (and wipes) the pairs before it.
    auto session_json = co_await session_file_and_key(app, std::string(kSessionJsonFileName));
    if (!session_json) co_return fail(std::move(session_json).error());
    auto identity_session =
        co_await session_file_and_key(app, std::string(kIdentitySessionFileName));
    if (!identity_session) co_return fail(std::move(identity_session).error());
    auto logout_pending = co_await session_file_and_key(app, std::string(kLogoutPendingFileName));
    if (!logout_pending) co_return fail(std::move(logout_pending).error());
    co_return SessionFiles{std::move(*session_json), std::move(*identity_session),
                           std::move(*logout_pending)};
}

Status remove_session_file_temporaries(const std::filesystem::path& folder,
                                       std::span<const std::string_view> names) {
    // A default Status is success. The first failing removal replaces it and is then kept, because
    // the condition is false from then on; later names are still tried.
    Status first_failure;
    for (const std::string_view name : names) {
        Status removed = files::remove_write_atomic_temporaries(folder, name);
        if (!removed && first_failure) first_failure = std::move(removed);
    }
    return first_failure;
}

void remove_session_leftovers(App& app) {
    auto folder = app_data_dir(app);
    if (!folder) return;
    // The key file's name is added because its writes also go through write_atomic and can leave
    // temporaries.
    constexpr std::array<std::string_view, 4> kWrittenThroughTemporaries = {
        kSessionJsonFileName, kIdentitySessionFileName, kLogoutPendingFileName,
        kSessionKeyFileName};
    // What stays is harmless to the start and is tried again at the next one.
    (void)remove_session_file_temporaries(*folder, kWrittenThroughTemporaries);  // next start
}

}  // namespace tavro::identity
