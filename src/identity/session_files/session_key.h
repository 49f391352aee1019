// The session key: the 32-byte key under which every session file is sealed, kept in the desktop's
// credential store (the Secret Service), with the key file "session.key" in the application data
// folder as the fallback and as the old home a key is moved out of.
//
// The key is never cached: every session-file operation runs the whole routine again
// (`session_file_and_key`), so a credential removed or replaced outside the program takes effect at
// the next operation. The routine, `load_or_create_key`:
//
//   Phase A, the credential store (the first failure ends it and starts phase B with its text):
//     A1. Resolve the application data folder (created nowhere in this phase).
//     A2. Read the credential (service "inc.qorv.tavro", account "session-store-key"). A credential
//         that is there but locked away ends the routine with its "keyring get: {}" error and the
//         line "[device_key] keychain holds {account} in a locked keyring; no key is used or made":
//         neither phase B nor a new key, which would leave everything sealed under the real key
//         unreadable for good.
//     A3. A credential: its text must be standard padded base64 of exactly 32 bytes ("key decode:
//         {}", "stored key has wrong length"); then it is the key. A key file that holds the very
//         same key is removed (a store that completed after its time-out, once the user answered
//         its prompt, left it behind); any other key file is left as it is.
//     A4. No credential: the key of a store of this process that has not ended (cut off by its
//         time-out while the keyring waits on the user, who may still let it complete: any other
//         key would be replaced under the files sealed with it), else the key file's 32 bytes (a
//         migration), else 32 new random bytes.
//     A5. Store the key's base64 text as the credential ("keyring set: {}"). The store asks no
//         one anything: with no default keyring, or a locked one, it fails at once (the store's
//         "no default keyring" / "the default keyring is locked"), and phase B keeps the key in
//         the key file until the user creates or unlocks their keyring; the first call after
//         that moves the same key in (A4's migration, A7's read-back).
//     A6. A key that the key file does not hold is returned; no file is written.
//     A7. A key the key file holds (a migration) is read back: the same text removes the key file;
//         anything else writes "[device_key] keychain did not read back the migrated key; keeping
//         the file". The key is returned either way.
//   Phase B, the key file:
//     B0. "[device_key] keychain unavailable for {account} ({reason}); using file-backed key".
//     B1. Resolve the folder again (its bare text on failure). B2. Create it (its bare text).
//     B3. The key file's 32 bytes, when it holds exactly 32.
//     B4. Otherwise the key that A5 failed to store, else the key of a store of this process
//         that has not ended, else 32 new random bytes, becomes the whole key file ("write key:
//         {}"): a store cut off by its time-out may still complete, and the keyring then holds
//         this same key, never another.
//
// A damaged credential is never repaired: phase B takes over for good. Files this routine writes
// are private (0600), the folder it makes 0700; the key file is replaced in one rename, so a crash
// never leaves a short key behind. Every buffer that held the key or its text is wiped.
//
// Concurrency: the routine itself takes no lock; `SessionStore::session_key` runs one routine at a
// time per application, so first uses that overlap create one key, never two. The routine awaits
// the credential store (which bounds every call with its own time-out) and does its small file
// work directly on the calling task.
//
// Errors ("context: cause"): `session_file_and_key` fails with "app_data_dir: {}", "mkdir: {}", or
// the routine's own failures: a locked credential ("keyring get: {}"), phase B's (the bare folder
// texts, "write key: {}"). Other phase-A failures are never errors, only the line of step B0. No
// line carries key material.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/secret_bytes.h"
#include "runtime/app.h"
#include "runtime/async_mutex.h"
#include "runtime/awaitable.h"
#include "runtime/platform_system.h"

namespace tavro::identity {

// The credential's service: the application identifier, a constant, never read from the
// configuration.
inline constexpr std::string_view kCredentialService = "inc.qorv.tavro";
inline constexpr std::string_view kSessionKeyAccount = "session-store-key";
inline constexpr std::string_view kSessionKeyFileName = "session.key";
inline constexpr std::size_t kSessionKeySize = 32;

// A session file's full path and the key it is sealed under; the key is wiped when the pair goes.
struct SessionFilePair {
    std::filesystem::path path;
    SecretBytes key;
};

// Where the routine keeps the key: the credential store, and the folder of the key file.
struct KeyHomes {
    platform::CredentialStore* credentials = nullptr;
    std::function<Result<std::filesystem::path>()> app_data_dir;
};

// The credential's text, nullopt when the store reports that there is none, or the store's error
// (its kind kept) with the message "keyring get: {store's text}".
[[nodiscard]] Awaitable<Result<std::optional<std::string>, platform::CredentialError>>
credential_read(platform::CredentialStore& store, std::string account);

// Creates or replaces the credential; "keyring set: {store's text}" on failure.
[[nodiscard]] Awaitable<Status> credential_write(platform::CredentialStore& store,
                                                 std::string account, std::string secret);

// The key file's bytes when it is a readable regular file of exactly 32 bytes; otherwise nullopt
// (missing, unreadable and any other length alike). Blocking.
[[nodiscard]] std::optional<SecretBytes> read_legacy_key_file(const std::filesystem::path& path);

// The routine of the header comment.
[[nodiscard]] Awaitable<Result<SecretBytes>> load_or_create_key(KeyHomes homes, std::string account,
                                                                std::string key_file_name);

// The session store's managed state: the identifier that names the application data folder, and
// the locks that order the session files' users. One per application, registered by the setup
// step; any thread.
class SessionStore {
public:
    explicit SessionStore(std::string identifier) : identifier_(std::move(identifier)) {}
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    [[nodiscard]] const std::string& identifier() const { return identifier_; }

    // `load_or_create_key` with the session key's names, one routine at a time.
    [[nodiscard]] Awaitable<Result<SecretBytes>> session_key(KeyHomes homes);

    // Held by every writer and remover of "session.json" for its whole read-modify-write, so a
    // persist and a sign-out never interleave their file work.
    [[nodiscard]] Awaitable<AsyncMutexGuard> lock_session_file() { return session_file_.lock(); }
    // How many wait for that lock at this moment (what a test of an ordering waits for).
    [[nodiscard]] std::size_t session_file_waiters() const { return session_file_.waiting(); }

private:
    std::string identifier_;
    AsyncMutex key_creation_;
    AsyncMutex session_file_;
};

// The application data folder: the desktop's base folder joined with the registered identifier.
// The desktop's text, or "the application identifier is not registered".
[[nodiscard]] Result<std::filesystem::path> app_data_dir(App& app);

// The key's homes in this application: its platform's credential store and `app_data_dir`. Valid
// while `app` lives.
[[nodiscard]] KeyHomes key_homes(App& app);

// Steps 1 and 2 of `session_file_and_key`: the application data folder, made with its parents
// (new folders 0700); "app_data_dir: {}" or "mkdir: {}".
[[nodiscard]] Result<std::filesystem::path> session_folder(App& app);

// The file `file_name` in the application data folder with the session key:
//   1. resolve the folder ("app_data_dir: {}");
//   2. create it with its parents, new folders 0700 ("mkdir: {}");
//   3. join the name;
//   4. the session key (`SessionStore::session_key`), its error unchanged.
// The folder and the key are therefore made even when the caller needs only the path.
[[nodiscard]] Awaitable<Result<SessionFilePair>> session_file_and_key(App& app,
                                                                      std::string file_name);

}  // namespace tavro::identity
