// The session key against the real Secret Service: gnome-keyring on a private session bus, reached
// through the desktop backend's libsecret store, and checked from outside with secret-tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/diagnostics.h"
#include "identity/session_files/session_key.h"
#include "platform/gtk/secret_store.h"
#include "runtime/async_runtime.h"
#include "support/fake_bus_service.h"
#include "support/private_keyring.h"
#include "support/silent_prompter.h"
#include "support/temp_dir.h"

namespace tavro::identity {
namespace {

namespace fs = std::filesystem;

const std::string kService(kCredentialService);
const std::string kAccount(kSessionKeyAccount);

// The Secret Service's methods that a lookup and a search may call, so that each one is held
// rather than refused as unknown.
constexpr const char* kHungSecretService = R"(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg name="algorithm" type="s" direction="in"/>
      <arg name="input" type="v" direction="in"/>
      <arg name="output" type="v" direction="out"/>
      <arg name="result" type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/>
      <arg name="locked" type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/>
      <arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="GetSecrets">
      <arg name="items" type="ao" direction="in"/>
      <arg name="session" type="o" direction="in"/>
      <arg name="secrets" type="a{o(oayays)}" direction="out"/>
    </method>
    <method name="ReadAlias">
      <arg name="name" type="s" direction="in"/>
      <arg name="collection" type="o" direction="out"/>
    </method>
  </interface>
</node>)";

std::string bytes_text(const SecretBytes& key) {
    return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

class SessionKeyKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        keyring_ = testing::PrivateKeyring::start(temp_.path() / "desktop", why);
        if (keyring_ == nullptr) GTEST_SKIP() << "no private keyring: " << why;
        store_ = std::make_unique<platform_gtk::SecretServiceStore>();
    }

    // The store again, waiting as long as `limits` say.
    void limit_store(platform_gtk::SecretStoreLimits limits) {
        store_.reset();
        store_ = std::make_unique<platform_gtk::SecretServiceStore>(limits);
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
    std::unique_ptr<platform_gtk::SecretServiceStore> store_;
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

// The unlock prompt a locked keyring shows is left open: the user is away, or the prompt is hidden
// behind a window. The lookup's time runs out while the keyring still waits for the password, and
// the keyring, alive, still says that it holds the item: that is a locked key, not a store that
// cannot be used, so no key file takes the item's place. The prompt stays for the user, and reads
// while it is open make no second one.
TEST_F(SessionKeyKeyring, AnUnlockPromptLeftUnansweredIsAnErrorNeverANewKey) {
    const std::string key_bytes(32, 'P');
    ASSERT_TRUE(keyring_->store(kService, kAccount, base64::encode(key_bytes)));
    ASSERT_TRUE(keyring_->lock());
    std::string why;
    auto prompter = testing::SilentPrompter::start(&why);
    ASSERT_NE(prompter, nullptr) << why;
    const std::string locked_line =
        "[device_key] keychain holds session-store-key in a locked keyring; no key is used or "
        "made\n";

    for (const char* read : {"the first read, which meets the prompt", "a read while it is open"}) {
        SCOPED_TRACE(read);
        auto key = load();
        ASSERT_FALSE(key.has_value()) << "a key came from a keyring that stayed locked";
        EXPECT_TRUE(key.error().starts_with("keyring get: credential store: ")) << key.error();
        EXPECT_NE(key.error().find("locked"), std::string::npos) << key.error();
        EXPECT_FALSE(fs::exists(key_file())) << "a file key was made beside the real one";
        EXPECT_EQ(lines().back(), locked_line);
    }
    EXPECT_EQ(lines().size(), 2u);
    const auto calls = prompter->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "BeginPrompting"), 1)
        << "the keyring asked for the password once, and was never told to stop";
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "StopPrompting"), 0);
}

// A Secret Service that answers nothing at all (a hung daemon) is a store that cannot be used: the
// search after the cut-off lookup goes unanswered too, and the key file takes over.
TEST_F(SessionKeyKeyring, ASecretServiceThatAnswersNothingGivesWayToTheFile) {
    keyring_->stop_keyring();
    std::string why;
    auto hung = testing::FakeBusService::start(
        "org.freedesktop.secrets", "/org/freedesktop/secrets", kHungSecretService,
        [](const std::string&, GVariant*) -> GVariant* { return nullptr; }, &why);
    ASSERT_NE(hung, nullptr) << why;
    // Nothing will ever answer, so the limits only shorten the test.
    limit_store({.call = std::chrono::seconds(1), .search = std::chrono::seconds(1)});

    auto key = load();
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(testing::read_file(key_file()), bytes_text(*key));
    EXPECT_EQ(lines(),
              std::vector<std::string>{
                  "[device_key] keychain unavailable for session-store-key (keyring get: "
                  "credential store: no answer within 1 s (a locked keyring may be waiting for "
                  "its password)); using file-backed key\n"});
    EXPECT_GT(hung->held(), 0u) << "the service was never asked";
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
