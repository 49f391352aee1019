// Sealed session files: the three small files in the application data folder that carry a session
// across restarts, each sealed with AES-256-GCM under the session key (session_key.h).
//
// Format (nothing else: no magic, version or length):
//   bytes 0..11   the nonce, 12 fresh random bytes for every write
//   then          the AES-256-GCM ciphertext of the plaintext (as long as the plaintext)
//   last 16       the GCM tag; the associated data is empty
// so a file is 28 bytes longer than its plaintext, and two writes of one plaintext differ.
//
// Opening never fails: a missing or unreadable file, one shorter than a nonce and a tag, a wrong
// key, any altered byte and a truncation all read as absent, with no line and no change on disk.
// Writing replaces the file in one rename (a private temporary, flushed, renamed over the file), so
// a crash leaves the previous file or the new one; the file has mode 0600.
//
// The file operations block on the file system: call them from the blocking pool. `session_files`
// is a coroutine on the asynchronous runtime. Errors: "encrypt session" when the plaintext cannot be
// sealed (larger than kMaxSealedPlaintext, or no random nonce), "write session: {}" when the file
// cannot be written; `session_files` passes the key routine's error on unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/errors.h"
#include "base/secret_bytes.h"
#include "identity/session_files/session_key.h"
#include "runtime/app.h"
#include "runtime/awaitable.h"

namespace tavro::identity {

inline constexpr std::string_view kSessionJsonFileName = "session.json";
inline constexpr std::string_view kIdentitySessionFileName = "identity-session.bin";
inline constexpr std::string_view kLogoutPendingFileName = "identity-logout-pending.bin";
// The three, in the order of `session_files`.
inline constexpr std::array<std::string_view, 3> kSessionFileNames = {
    kSessionJsonFileName, kIdentitySessionFileName, kLogoutPendingFileName};

inline constexpr std::size_t kSealedFileOverhead =
    crypto::kAesGcmNonceSize + crypto::kAesGcmTagSize;
// The largest plaintext sealed (the page's own calls are capped below it); a file larger than this
// plus the overhead is not one of ours and is not read.
inline constexpr std::size_t kMaxSealedPlaintext = std::size_t{64} << 20;

// The file image of `plaintext` under `key` with `nonce`. Only tests choose the nonce.
[[nodiscard]] Result<std::vector<std::uint8_t>> seal_with_nonce(
    std::span<const std::uint8_t> key, const crypto::AesGcmNonce& nonce,
    std::span<const std::uint8_t> plaintext);

// The file image under a fresh random nonce; "encrypt session" when it cannot be made.
[[nodiscard]] Result<std::vector<std::uint8_t>> seal_session_bytes(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext);

// The plaintext of a file image, or nullopt for anything that does not open under `key`.
[[nodiscard]] std::optional<SecretBytes> open_sealed_bytes(std::span<const std::uint8_t> key,
                                                           std::span<const std::uint8_t> image);

// Reads and opens the pair's file; nullopt whenever it does not open. Blocking.
[[nodiscard]] std::optional<SecretBytes> open_sealed_file(const SessionFilePair& pair);

// Seals `plaintext` and replaces the pair's file with it. Blocking.
[[nodiscard]] Status seal_and_write_file(const SessionFilePair& pair,
                                         std::span<const std::uint8_t> plaintext);

// The three session files, each with the key its own request of `session_file_and_key` gave, in
// the order "session.json", "identity-session.bin", "identity-logout-pending.bin". On a failure the
// pairs made so far are dropped (their keys wiped) and the error is passed on.
struct SessionFiles {
    SessionFilePair session_json;
    SessionFilePair identity_session;
    SessionFilePair logout_pending;
};
[[nodiscard]] Awaitable<Result<SessionFiles>> session_files(App& app);

// A write cut short between its temporary and its rename (the process ended) leaves the temporary,
// a sealed copy under a key that is still good. This removes those of the files named `names` from
// `folder`: only names a write of these files makes, each failure passed over and the first one
// answered. Call it only while no writer of those files can run. Blocking.
[[nodiscard]] Status remove_session_file_temporaries(const std::filesystem::path& folder,
                                                     std::span<const std::string_view> names);

// At start-up, before any command runs: the temporaries that an earlier run left of the three
// session files and of the key file "session.key", removed from the application data folder. A
// folder that cannot be had, or a file that cannot be removed, is left as it is. Blocking (a small
// folder, read once on the main thread).
void remove_session_leftovers(App& app);

}  // namespace tavro::identity
