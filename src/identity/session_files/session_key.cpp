#include "identity/session_files/session_key.h"

#include <openssl/crypto.h>

#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/diagnostics.h"
#include "base/files.h"

namespace tavro::identity {

namespace {

// A key file is never larger than this; anything bigger is not a key file and is not read whole.
constexpr std::size_t kKeyFileReadCap = 64;

// Overwrites a text's whole allocation before it is released.
void wipe_text(std::string& text) {
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// A text that is wiped when it goes: the credential's text and the key's base64.
class SecretText {
public:
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { wipe_text(text_); }

    [[nodiscard]] const std::string& text() const { return text_; }

private:
    std::string text_;
};

// A3: the credential's text as a key, or the reason phase B starts with.
Result<SecretBytes> decode_stored_key(const std::string& text) {
    auto decoded = base64::decode(text);
    if (!decoded) return fail(with_context("key decode", decoded.error()));
    SecretBytes key(std::move(*decoded));
    if (key.size() != kSessionKeySize) return fail("stored key has wrong length");
    return key;
}

// The key of a store of this process that has not ended (cut off by its time-out while the keyring
// waits on the user), when its text is a key: it may still land in the keyring at any moment, so no
// other key may take its place.
std::optional<SecretBytes> unfinished_key(const KeyHomes& homes, const std::string& account) {
    std::optional<std::string> text =
        homes.credentials->unfinished_store(kCredentialService, account);
    if (!text) return std::nullopt;
    const SecretText held(std::move(*text));
    auto key = decode_stored_key(held.text());
    if (!key) return std::nullopt;
    return std::move(*key);
}

// Whether the key file holds exactly `key`.
bool key_file_holds(const std::filesystem::path& key_file, const SecretBytes& key) {
    std::optional<SecretBytes> file_key = read_legacy_key_file(key_file);
    return file_key && CRYPTO_memcmp(file_key->data(), key.data(), kSessionKeySize) == 0;
}

// Phase B, the file-backed fallback, after the line of step B0. `unstored` is the key that phase A
// made or moved and failed to store, if it got that far: a store that failed by its time-out may
// still complete later, so B4 writes that key (or, short of one, the key of a store still running)
// rather than another one, and the keyring and the file never hold two keys.
Result<SecretBytes> file_backed_key(const KeyHomes& homes, const std::string& account,
                                    const std::string& key_file_name, std::string_view reason,
                                    std::optional<SecretBytes> unstored = std::nullopt) {
    // B0. The one line that says phase A gave up; the reason is an error text, never key material.
    diag_line(DiagTag::DeviceKey, "keychain unavailable for " + account + " (" +
                                      std::string(reason) + "); using file-backed key");
    // B1. The folder, its bare text on failure.
    std::filesystem::path folder = TAVRO_TRY(homes.app_data_dir());
    // B2. Made with its parents, new folders private.
    TAVRO_TRY(files::create_private_dir(folder));
    const std::filesystem::path key_file = folder / key_file_name;
    // B3. The key file's key.
    if (auto existing = read_legacy_key_file(key_file)) return std::move(*existing);
    // B4. Phase A's unstored key, else the key of a store still running, else a new one, becomes
    //     the whole file, replaced in one rename (mode 0600); on failure the key goes (wiped) with
    //     the error.
    if (!unstored) unstored = unfinished_key(homes, account);
    SecretBytes key;
    if (unstored) {
        key = std::move(*unstored);
    } else {
        key = TAVRO_TRY(crypto::random_secret(kSessionKeySize));
    }
    const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
    if (auto written = files::write_atomic(key_file, bytes); !written) {
        return fail(with_context("write key", written.error()));
    }
    return key;
}

}  // namespace

Awaitable<Result<std::optional<std::string>, platform::CredentialError>> credential_read(
    platform::CredentialStore& store, std::string account) {
    using Answer = platform::CredentialStore::GetAnswer;
    auto start = [&store, &account](std::move_only_function<void(Answer)> done) {
        store.get(kCredentialService, account, std::move(done));
    };
    Answer answer = co_await await_callback<Answer>(std::move(start));
    if (!answer) {
        platform::CredentialError error = std::move(answer).error();
        error.message = with_context("keyring get", error.message);
        co_return std::unexpected(std::move(error));
    }
    co_return std::move(*answer);
}

Awaitable<Status> credential_write(platform::CredentialStore& store, std::string account,
                                   std::string secret) {
    auto start = [&store, &account, &secret](std::move_only_function<void(Status)> done) {
        store.set(kCredentialService, account, secret, std::move(done));
    };
    Status stored = co_await await_callback<Status>(std::move(start));
    wipe_text(secret);
    if (!stored) co_return fail(with_context("keyring set", stored.error()));
    co_return Status{};
}

std::optional<SecretBytes> read_legacy_key_file(const std::filesystem::path& path) {
    // Regular files only: a pipe planted under the name cannot hold the caller.
    auto read = files::read_file_bytes(path, kKeyFileReadCap, files::FileKinds::RegularOnly);
    if (!read) return std::nullopt;
    // Adopted at once, so whatever was read is wiped whatever its length.
    SecretBytes bytes(std::move(*read));
    if (bytes.size() != kSessionKeySize) return std::nullopt;
    return bytes;
}

Awaitable<Result<SecretBytes>> load_or_create_key(KeyHomes homes, std::string account,
                                                  std::string key_file_name) {
    // A1. The folder of the key file; phase A never creates it.
    auto folder = homes.app_data_dir();
    if (!folder) co_return file_backed_key(homes, account, key_file_name, folder.error());
    const std::filesystem::path key_file = *folder / key_file_name;

    // A2. The credential. One that is there but locked is not absent: no other key may take its
    //     place, in the store or in a file.
    auto stored = co_await credential_read(*homes.credentials, account);
    if (!stored && stored.error().kind == platform::CredentialError::Kind::Locked) {
        diag_line(DiagTag::DeviceKey,
                  "keychain holds " + account + " in a locked keyring; no key is used or made");
        co_return fail(std::move(stored.error().message));
    }
    if (!stored) co_return file_backed_key(homes, account, key_file_name, stored.error().message);

    // A3. A credential wins over the file. A file that holds the same key is a copy the keyring
    //     has made needless (a store that completed after its time-out, the user having answered
    //     its prompt late) and goes; any other file stays as it is.
    if (*stored) {
        const SecretText text(std::move(**stored));
        auto key = decode_stored_key(text.text());
        if (!key) co_return file_backed_key(homes, account, key_file_name, key.error());
        if (key_file_holds(key_file, *key)) {
            (void)files::remove_file(key_file, files::IfMissing::Succeed);  // harmless if left
        }
        co_return std::move(*key);
    }

    // A4. No credential: the key of a store of this process still running, else the old key file's
    //     key (a migration), else a new key.
    std::optional<SecretBytes> known = unfinished_key(homes, account);
    if (!known) known = read_legacy_key_file(key_file);
    SecretBytes key;
    if (known) {
        key = std::move(*known);
    } else {
        auto fresh = crypto::random_secret(kSessionKeySize);
        if (!fresh) co_return file_backed_key(homes, account, key_file_name, fresh.error());
        key = std::move(*fresh);
    }
    const bool is_migration = key_file_holds(key_file, key);

    // A5. Stored as the credential's base64 text. A store that fails hands its key to phase B.
    const SecretText encoded(base64::encode(key.span()));
    Status written = co_await credential_write(*homes.credentials, account, encoded.text());
    if (!written) {
        co_return file_backed_key(homes, account, key_file_name, written.error(), std::move(key));
    }

    // A6. A key the key file does not hold needs nothing more.
    if (!is_migration) co_return key;

    // A7. The file goes only when the store gives back exactly what was written.
    auto read_back = co_await credential_read(*homes.credentials, account);
    bool matches = false;
    if (read_back && *read_back) {
        const SecretText back(std::move(**read_back));
        matches = back.text() == encoded.text();
    }
    if (matches) {
        (void)files::remove_file(key_file, files::IfMissing::Succeed);  // a leftover is harmless
    } else {
        diag_line(DiagTag::DeviceKey,
                  "keychain did not read back the migrated key; keeping the file");
    }
    co_return key;
}

Awaitable<Result<SecretBytes>> SessionStore::session_key(KeyHomes homes) {
    AsyncMutexGuard one_at_a_time = co_await key_creation_.lock();
    auto key = co_await load_or_create_key(std::move(homes), std::string(kSessionKeyAccount),
                                           std::string(kSessionKeyFileName));
    co_return key;
}

Result<std::filesystem::path> app_data_dir(App& app) {
    auto store = app.try_state<SessionStore>();
    if (store == nullptr) return fail("the application identifier is not registered");
    auto base = TAVRO_TRY(app.platform().known_folders().app_data_base());
    return base / store->identifier();
}

KeyHomes key_homes(App& app) {
    return KeyHomes{&app.platform().credentials(), [&app] { return app_data_dir(app); }};
}

Result<std::filesystem::path> session_folder(App& app) {
    // 1. The folder.
    auto folder = app_data_dir(app);
    if (!folder) return fail(with_context("app_data_dir", folder.error()));
    // 2. Made with its parents.
    if (auto made = files::create_private_dir(*folder); !made) {
        return fail(with_context("mkdir", made.error()));
    }
    return std::move(*folder);
}

Awaitable<Result<SessionFilePair>> session_file_and_key(App& app, std::string file_name) {
    // 1-2. The folder, made.
    auto folder = session_folder(app);
    if (!folder) co_return fail(std::move(folder).error());
    // 3. The file's path.
    std::filesystem::path path = *folder / file_name;
    // 4. The key; the state is there, `app_data_dir` has just found it.
    auto store = app.try_state<SessionStore>();
    auto key = co_await store->session_key(key_homes(app));
    if (!key) co_return fail(std::move(key).error());
    co_return SessionFilePair{std::move(path), std::move(*key)};
}

}  // namespace tavro::identity
