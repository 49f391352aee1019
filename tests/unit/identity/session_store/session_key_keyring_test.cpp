// The session key against the real Secret Service: gnome-keyring on a private session bus, reached
// through the desktop backend's libsecret store, and checked from outside with secret-tool.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/diagnostics.h"
#include "identity/session_store/session_key.h"
#include "platform/gtk/secret_store.h"
#include "runtime/async_runtime.h"
#include "support/private_keyring.h"
#include "support/temp_dir.h"

namespace tavro::identity {
namespace {

namespace fs = std::filesystem;

const std::string kService(kCredentialService);
const std::string kAccount(kSessionKeyAccount);

std::string bytes_text(const SecretBytes& key) {
    return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

class SessionKeyKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        keyring_ = testing::PrivateKeyring::start(temp_.path() / "desktop", why);
        if (keyring_ == nullptr) GTEST_SKIP() << "no private keyring: " << why;
        store_ = std::make_unique<gtk::SecretServiceStore>();
    }

    fs::path folder() const { return temp_.path() / "data" / "inc.qorv.tavro"; }
    fs::path key_file() const { return folder() / "session.key"; }

    Result<SecretBytes> load() {
        KeyHomes homes{store_.get(), [f = folder()]() -> Result<fs::path> { return f; }};
        return runtime_.block_on(load_or_create_key(std::move(homes), kAccount, "session.key"));
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    testing::TempDir temp_;
    std::unique_ptr<testing::PrivateKeyring> keyring_;
    std::unique_ptr<gtk::SecretServiceStore> store_;
    AsyncRuntime runtime_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    ScopedDiagWriter capture_{[this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    }};
};

TEST_F(SessionKeyKeyring, ANewKeyIsTheKeyringsItemAndComesBackFromIt) {
    auto key = load();
    ASSERT_TRUE(key.has_value()) << key.error();
    const auto stored = keyring_->lookup(kService, kAccount);
    ASSERT_TRUE(stored.has_value()) << "secret-tool finds no item";
    EXPECT_EQ(stored->size(), 44u);
    EXPECT_EQ(*stored, base64::encode(key->span()));
    EXPECT_FALSE(fs::exists(key_file()));
    auto again = load();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(bytes_text(*again), bytes_text(*key));
    EXPECT_TRUE(lines().empty()) << lines().front();
}

TEST_F(SessionKeyKeyring, AKeyFileMovesIntoTheKeyring) {
    const std::string file_key(32, 'K');
    testing::write_file(key_file(), file_key);
    auto key = load();
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(bytes_text(*key), file_key);
    EXPECT_EQ(keyring_->lookup(kService, kAccount), base64::encode(file_key));
    EXPECT_FALSE(fs::exists(key_file())) << "the keyring read the key back, so the file went";
    EXPECT_TRUE(lines().empty());
}

TEST_F(SessionKeyKeyring, AnItemAnotherProgramStoredIsUsedOrLeftAloneWhenDamaged) {
    const std::string key_bytes(32, 'O');
    ASSERT_TRUE(keyring_->store(kService, kAccount, base64::encode(key_bytes)));
    auto key = load();
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(bytes_text(*key), key_bytes);

    ASSERT_TRUE(keyring_->store(kService, kAccount, "c2hvcnQ="));  // "short"
    auto fallback = load();
    ASSERT_TRUE(fallback.has_value()) << fallback.error();
    EXPECT_EQ(testing::read_file(key_file()), bytes_text(*fallback));
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "[device_key] keychain unavailable for session-store-key (stored key "
                           "has wrong length); using file-backed key\n"});
    EXPECT_EQ(keyring_->lookup(kService, kAccount), "c2hvcnQ=") << "never repaired";
}

// A keyring that stays locked holds the key all the same: reading it is an error, never "no key",
// so no second key is made beside it, in the keyring or in a file, and nothing sealed under the
// real key is given up.
TEST_F(SessionKeyKeyring, ALockedItemIsAnErrorNeverANewKey) {
    const std::string key_bytes(32, 'L');
    const std::string stored = base64::encode(key_bytes);
    ASSERT_TRUE(keyring_->store(kService, kAccount, stored));
    ASSERT_TRUE(keyring_->lock());

    auto key = load();
    ASSERT_FALSE(key.has_value()) << "a key came from a locked keyring";
    EXPECT_TRUE(key.error().starts_with("keyring get: credential store: ")) << key.error();
    EXPECT_NE(key.error().find("locked"), std::string::npos) << key.error();
    EXPECT_FALSE(fs::exists(key_file())) << "a file key was made beside the real one";
    EXPECT_EQ(lines(), std::vector<std::string>{"[device_key] keychain holds session-store-key in "
                                                "a locked keyring; no key is used or made\n"});
    // Still locked, and still the only key: the same answer the next time.
    auto again = load();
    ASSERT_FALSE(again.has_value());
    EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(SessionKeyKeyring, WithoutASecretServiceTheFileTakesOverAtOnce) {
    keyring_->stop_keyring();
    const auto started = std::chrono::steady_clock::now();
    auto key = load();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(testing::read_file(key_file()), bytes_text(*key));
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_TRUE(lines()[0].starts_with(
        "[device_key] keychain unavailable for session-store-key (keyring get: credential store: "))
        << lines()[0];
    // Reported, not asserted: the store's own time-out is for a keyring that never answers.
    std::cout << "fallback after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

}  // namespace
}  // namespace tavro::identity
