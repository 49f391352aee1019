// The session key against the real Secret Service: gnome-keyring on a private session bus, reached
// through the desktop backend's libsecret store, and checked from outside with secret-tool.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/diagnostics.h"
#include "identity/session_files/session_key.h"
#include "platform/gtk/secret_store.h"
#include "runtime/async_runtime.h"
#include "runtime/platform_system.h"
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

// The real store, with the text of every store it was asked for kept (what the key routine tried
// to put into the keyring, which the keyring itself never shows when the store fails).
class RecordingStore final : public platform::CredentialStore {
public:
    explicit RecordingStore(platform::CredentialStore& real) : real_(real) {}

    void get(std::string_view service, std::string_view account,
             std::move_only_function<void(GetAnswer)> done) override {
        real_.get(service, account, std::move(done));
    }
    void set(std::string_view service, std::string_view account, std::string_view secret,
             std::move_only_function<void(Status)> done) override {
        {
            std::lock_guard lock(mutex_);
            set_texts_.emplace_back(secret);
        }
        real_.set(service, account, secret, std::move(done));
    }
    void remove(std::string_view service, std::string_view account,
                std::move_only_function<void(Status)> done) override {
        real_.remove(service, account, std::move(done));
    }
    [[nodiscard]] std::optional<std::string> unfinished_store(
        std::string_view service, std::string_view account) const override {
        return real_.unfinished_store(service, account);
    }

    [[nodiscard]] std::vector<std::string> set_texts() const {
        std::lock_guard lock(mutex_);
        return set_texts_;
    }

private:
    platform::CredentialStore& real_;
    mutable std::mutex mutex_;
    std::vector<std::string> set_texts_;
};

class SessionKeyKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        keyring_ =
            testing::PrivateKeyring::start(temp_.path() / "desktop", why, login(), on_request());
        if (keyring_ == nullptr) GTEST_SKIP() << "no private keyring: " << why;
        store_ = std::make_unique<platform_gtk::SecretServiceStore>();
    }

    // Whatever a test did, the user's keyring daemon is still there, unless the test ended it.
    void TearDown() override {
        if (keyring_ == nullptr || keyring_->stopped()) return;
        EXPECT_TRUE(keyring_->serving()) << "the keyring daemon no longer serves the bus";
    }

    // The keyring the daemon starts with.
    virtual testing::PrivateKeyring::Login login() const {
        return testing::PrivateKeyring::Login::Unlocked;
    }
    // Whether the bus starts a keyring daemon itself for a request that finds none.
    virtual testing::PrivateKeyring::OnRequest on_request() const {
        return testing::PrivateKeyring::OnRequest::NotStarted;
    }

    // The store again, waiting as long as `limits` say.
    void limit_store(platform_gtk::SecretStoreLimits limits) {
        store_.reset();
        store_ = std::make_unique<platform_gtk::SecretServiceStore>(limits);
    }

    fs::path folder() const { return temp_.path() / "data" / "inc.qorv.tavro"; }
    fs::path key_file() const { return folder() / "session.key"; }

    Result<SecretBytes> load(platform::CredentialStore& store) {
        KeyHomes homes{&store, [f = folder()]() -> Result<fs::path> { return f; }};
        return runtime_.block_on(load_or_create_key(std::move(homes), kAccount, "session.key"));
    }
    Result<SecretBytes> load() { return load(*store_); }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    testing::TempDir temp_;
    std::unique_ptr<testing::PrivateKeyring> keyring_;
    // The desktop's prompter, when a test plays one: it stays until the test is over, as a prompt
    // the keyring shows stays on the screen.
    std::unique_ptr<testing::SilentPrompter> prompter_;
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
    prompter_ = testing::SilentPrompter::start(&why);
    ASSERT_NE(prompter_, nullptr) << why;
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
    const auto calls = prompter_->calls();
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
    limit_store({.call = std::chrono::seconds(1), .unprompted = std::chrono::seconds(1)});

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

// A store never unlocks or creates a keyring, so it never shows a prompt it might then cancel (a
// dismissed unlock prompt aborts gnome-keyring 42, and every other program of the desktop loses
// its Secret Service). The user's desktop here has a locked default keyring, or none at all, and a
// prompter that would show whatever it is asked: the key stays in the key file, the same key at
// every call, until the user unlocks or makes their keyring; the next call then moves that key in.
struct UsersKeyring {
    const char* name;
    testing::PrivateKeyring::Login login;
    bool lock;                // the login keyring is locked before the first call
    const char* store_error;  // the store's error while the keyring stays as it is
    bool (testing::PrivateKeyring::*set_right)() const;  // what the user does about it
};

const UsersKeyring kUsersKeyrings[] = {
    {"LockedDefaultKeyring", testing::PrivateKeyring::Login::Unlocked, true,
     "the default keyring is locked", &testing::PrivateKeyring::unlock},
    {"NoDefaultKeyring", testing::PrivateKeyring::Login::NoKeyring, false, "no default keyring",
     &testing::PrivateKeyring::create_default_keyring},
};

void PrintTo(const UsersKeyring& desktop, std::ostream* out) {
    *out << desktop.name;
}

class SessionKeyUsersKeyring : public SessionKeyKeyring,
                               public ::testing::WithParamInterface<UsersKeyring> {
protected:
    testing::PrivateKeyring::Login login() const override { return GetParam().login; }
};

TEST_P(SessionKeyUsersKeyring, AStoreAsksNothingAndTheKeyWaitsInTheFileForTheUsersKeyring) {
    const UsersKeyring& desktop = GetParam();
    if (desktop.lock) {
        ASSERT_TRUE(keyring_->lock());
    }
    std::string why;
    prompter_ = testing::SilentPrompter::start(&why);
    ASSERT_NE(prompter_, nullptr) << why;
    const std::string fallback_line =
        "[device_key] keychain unavailable for session-store-key (keyring set: credential store: " +
        std::string(desktop.store_error) + "); using file-backed key\n";

    const auto started = std::chrono::steady_clock::now();
    auto first = load();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(first.has_value()) << first.error();
    // Reported, not asserted: the line above says the store was refused, not cut off by a clock.
    std::cout << "first call answered after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_EQ(lines(), std::vector<std::string>{fallback_line});
    EXPECT_EQ(testing::read_file(key_file()), bytes_text(*first));
    EXPECT_TRUE(prompter_->calls().empty()) << "the prompter was asked: " << prompter_->calls()[0];
    EXPECT_TRUE(keyring_->serving());

    auto second = load();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(bytes_text(*second), bytes_text(*first)) << "the key file's key, the same one";
    EXPECT_EQ(lines(), (std::vector<std::string>{fallback_line, fallback_line}));

    // The user unlocks (or makes) their keyring themselves: the next call moves the same key in.
    ASSERT_TRUE(((*keyring_).*desktop.set_right)());
    auto moved = load();
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(bytes_text(*moved), bytes_text(*first));
    EXPECT_EQ(keyring_->lookup(kService, kAccount), base64::encode(first->span()));
    EXPECT_FALSE(fs::exists(key_file())) << "the keyring read the key back, so the file went";
    EXPECT_EQ(lines().size(), 2u) << ::testing::PrintToString(lines());
    EXPECT_TRUE(prompter_->calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Desktops, SessionKeyUsersKeyring, ::testing::ValuesIn(kUsersKeyrings),
                         [](const auto& info) { return std::string(info.param.name); });

// A store that fails leaves in the key file the very key it was given, the new one included: were
// the store to complete after all, the keyring and the file would hold the same key.
TEST_F(SessionKeyKeyring, AStoreThatFailsLeavesTheKeyItWasGivenInTheFile) {
    ASSERT_TRUE(keyring_->lock());
    for (const bool migration : {false, true}) {
        SCOPED_TRACE(migration ? "a key file to move" : "a new key");
        fs::remove_all(folder());
        if (migration) testing::write_file(key_file(), std::string(32, 'M'));
        RecordingStore recording(*store_);

        auto key = load(recording);
        ASSERT_TRUE(key.has_value()) << key.error();
        ASSERT_EQ(recording.set_texts().size(), 1u);
        EXPECT_EQ(base64::encode(key->span()), recording.set_texts()[0]);
        EXPECT_EQ(testing::read_file(key_file()), bytes_text(*key));
        if (migration) {
            EXPECT_EQ(bytes_text(*key), std::string(32, 'M'));
        }
        EXPECT_EQ(lines().back(),
                  "[device_key] keychain unavailable for session-store-key (keyring set: "
                  "credential store: the default keyring is locked); using file-backed key\n");
    }
}

// Holds back the first item that this process asks the keyring to create until the keyring has
// been locked: the default keyring, unlocked when the store checked it, is locked when the item
// comes, so the store meets the unlock prompt. (The hold is on GLib's worker thread, which sends
// the process's messages in order; the lock goes by another connection, and its reply comes first.)
class LockBeforeTheItem {
public:
    explicit LockBeforeTheItem(const testing::PrivateKeyring& keyring) : keyring_(keyring) {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        filter_ = g_dbus_connection_add_filter(bus_, &LockBeforeTheItem::filter, this, nullptr);
    }
    ~LockBeforeTheItem() {
        g_dbus_connection_remove_filter(bus_, filter_);
        g_object_unref(bus_);
    }
    LockBeforeTheItem(const LockBeforeTheItem&) = delete;
    LockBeforeTheItem& operator=(const LockBeforeTheItem&) = delete;

    [[nodiscard]] bool locked() const { return locked_.load(); }

private:
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                gpointer self_pointer) {
        auto* self = static_cast<LockBeforeTheItem*>(self_pointer);
        if (!incoming && g_strcmp0(g_dbus_message_get_member(message), "CreateItem") == 0 &&
            !self->tried_.exchange(true)) {
            self->locked_.store(self->keyring_.lock());
        }
        return message;
    }

    const testing::PrivateKeyring& keyring_;
    GDBusConnection* bus_ = nullptr;
    guint filter_ = 0;
    std::atomic<bool> tried_ = false;
    std::atomic<bool> locked_ = false;
};

// A keyring locked between the store's check and the store: libsecret unlocks it, and the keyring
// shows its password prompt. The store's time-out leaves that prompt open for the user, never
// dismissed, and the key the store was given waits in the key file; later calls find the keyring
// locked and ask nothing more.
TEST_F(SessionKeyKeyring, AKeyringLockedUnderAStoreKeepsItsPromptOpen) {
    std::string why;
    prompter_ = testing::SilentPrompter::start(&why);
    ASSERT_NE(prompter_, nullptr) << why;
    // The store waits this long for the prompt that nobody answers; the first call's answer.
    limit_store({.call = std::chrono::seconds(2)});
    RecordingStore recording(*store_);
    LockBeforeTheItem lock_under_the_store(*keyring_);

    auto key = load(recording);
    ASSERT_TRUE(key.has_value()) << key.error();
    // The password prompt is on the screen (the prompter was asked to show it), and stays there.
    ASSERT_TRUE(prompter_->wait_for_calls(2, std::chrono::seconds(60)));
    ASSERT_TRUE(lock_under_the_store.locked()) << "the prompt is not the store's";
    ASSERT_EQ(recording.set_texts().size(), 1u);
    EXPECT_EQ(base64::encode(key->span()), recording.set_texts()[0]);
    EXPECT_EQ(testing::read_file(key_file()), bytes_text(*key));
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "[device_key] keychain unavailable for session-store-key (keyring "
                           "set: credential store: no answer within 2 s (a locked keyring may be "
                           "waiting for its password)); using file-backed key\n"});
    EXPECT_TRUE(keyring_->serving()) << "the keyring daemon died on its prompt";
    auto calls = prompter_->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "StopPrompting"), 0);

    auto again = load();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(bytes_text(*again), bytes_text(*key));
    EXPECT_EQ(lines().back(),
              "[device_key] keychain unavailable for session-store-key (keyring set: credential "
              "store: the default keyring is locked); using file-backed key\n");
    calls = prompter_->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "BeginPrompting"), 1) << "a second prompt";
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "StopPrompting"), 0);
}

// A store left waiting on its unlock prompt puts its key into the keyring whenever the user answers.
// Until then every call that finds no item takes that very key, also when the key file could not
// be written as the store was cut off (a full disk): a key of its own would seal the next session,
// and the store landing later would leave it unreadable.
TEST_F(SessionKeyKeyring, AStoreLeftOnItsPromptGivesItsKeyToTheCallsAfterIt) {
    std::string why;
    prompter_ = testing::SilentPrompter::start(&why);
    ASSERT_NE(prompter_, nullptr) << why;
    limit_store({.call = std::chrono::seconds(2)});
    RecordingStore recording(*store_);
    LockBeforeTheItem lock_under_the_store(*keyring_);
    fs::create_directories(key_file());  // the key file cannot be written

    auto first = load(recording);
    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(first.error().starts_with("write key: ")) << first.error();
    ASSERT_TRUE(prompter_->wait_for_calls(2, std::chrono::seconds(60)));
    ASSERT_TRUE(lock_under_the_store.locked()) << "the prompt is not the store's";
    ASSERT_EQ(recording.set_texts().size(), 1u);
    fs::remove(key_file());

    auto second = load(recording);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(base64::encode(second->span()), recording.set_texts()[0])
        << "another key than the one the open prompt may still store";
    EXPECT_EQ(testing::read_file(key_file()), bytes_text(*second));
    const auto calls = prompter_->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "BeginPrompting"), 1) << "a second prompt";
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "StopPrompting"), 0);
}

// Holds the first message of a kind that this process sends once the hold is made, on GLib's
// worker thread, which sends the process's messages in order: nothing of the process reaches the
// bus until the test lets it go. A read stops there while the test changes the daemon under it.
class HoldTheMessage {
public:
    // `member` of a call to the Secret Service, or the bus's GetNameOwner for its name.
    explicit HoldTheMessage(std::string member) : member_(std::move(member)) {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        filter_ = g_dbus_connection_add_filter(bus_, &HoldTheMessage::filter, this, nullptr);
    }
    ~HoldTheMessage() {
        let_go();
        g_dbus_connection_remove_filter(bus_, filter_);
        g_object_unref(bus_);
    }
    HoldTheMessage(const HoldTheMessage&) = delete;
    HoldTheMessage& operator=(const HoldTheMessage&) = delete;

    // Waits until the message is held; the limit is a guard against a read that never sends it.
    [[nodiscard]] bool wait_until_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return held_; });
    }
    void let_go() {
        std::lock_guard lock(mutex_);
        go_ = true;
        changed_.notify_all();
    }

private:
    [[nodiscard]] bool is_it(GDBusMessage* message) const {
        if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
            g_strcmp0(g_dbus_message_get_member(message), member_.c_str()) != 0) {
            return false;
        }
        if (member_ != "GetNameOwner") return true;
        GVariant* body = g_dbus_message_get_body(message);
        const gchar* name = nullptr;
        if (body != nullptr) g_variant_get(body, "(&s)", &name);
        return g_strcmp0(name, "org.freedesktop.secrets") == 0;
    }

    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                gpointer self_pointer) {
        auto* self = static_cast<HoldTheMessage*>(self_pointer);
        if (incoming || !self->is_it(message)) return message;
        std::unique_lock lock(self->mutex_);
        if (self->held_) return message;
        self->held_ = true;
        self->changed_.notify_all();
        self->changed_.wait(lock, [self] { return self->go_; });
        return message;
    }

    std::string member_;
    GDBusConnection* bus_ = nullptr;
    guint filter_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool go_ = false;
};

// The moment of a read at which the keyring daemon changes under it.
enum class Moment : std::uint8_t {
    BeforeTheOwnerQuery,    // the read has begun; its question of who owns the name is held
    BeforeTheLookup,        // the owner has answered; the lookup's first request is held
    DuringTheUnlockPrompt,  // the lookup waits on the locked keyring's prompt, never answered
    DuringGetSecrets,       // the lookup asked the daemon for the secret, and it stopped there
};

// Who owns the Secret Service's name after the change.
enum class NewDaemon : std::uint8_t {
    Unlocked,  // a daemon started again on the same keyring, unlocked (the user's next login)
    Locked,    // one started again, its keyring read back locked (a crash the session restarts)
    Gone,      // nobody: the daemon ended and is not started again
    // nobody, until the bus starts one for a request (its keyring read back locked), as a
    // desktop's bus does for a name it can start
    StartedOnRequest,
};

struct DaemonChange {
    const char* name;
    Moment moment;
    NewDaemon after;
    // The read waits out an unlock prompt that nobody answers: the old daemon's, or the new one's.
    bool waits_a_prompt;
    // It waits for a daemon to take the name, the old one having gone while the read ran.
    bool waits_for_a_daemon;
    // The prompts the keyring shows during the read.
    int prompts;
};

const DaemonChange kDaemonChanges[] = {
    {"BeforeTheOwnerQueryUnlocked", Moment::BeforeTheOwnerQuery, NewDaemon::Unlocked, false, false,
     0},
    // A read that begins on a locked keyring: its lookup asks for the password.
    {"BeforeTheOwnerQueryLocked", Moment::BeforeTheOwnerQuery, NewDaemon::Locked, true, false, 1},
    // A read that begins with no Secret Service: the file at once.
    {"BeforeTheOwnerQueryGone", Moment::BeforeTheOwnerQuery, NewDaemon::Gone, false, false, 0},
    {"BeforeTheLookupUnlocked", Moment::BeforeTheLookup, NewDaemon::Unlocked, false, false, 0},
    {"BeforeTheLookupLocked", Moment::BeforeTheLookup, NewDaemon::Locked, true, false, 1},
    {"BeforeTheLookupGone", Moment::BeforeTheLookup, NewDaemon::Gone, false, true, 0},
    {"DuringTheUnlockPromptUnlocked", Moment::DuringTheUnlockPrompt, NewDaemon::Unlocked, true,
     false, 1},
    {"DuringTheUnlockPromptLocked", Moment::DuringTheUnlockPrompt, NewDaemon::Locked, true, false,
     1},
    {"DuringTheUnlockPromptGone", Moment::DuringTheUnlockPrompt, NewDaemon::Gone, true, true, 1},
    {"DuringGetSecretsUnlocked", Moment::DuringGetSecrets, NewDaemon::Unlocked, false, false, 0},
    {"DuringGetSecretsLocked", Moment::DuringGetSecrets, NewDaemon::Locked, true, false, 1},
    {"DuringGetSecretsGone", Moment::DuringGetSecrets, NewDaemon::Gone, false, true, 0},
    {"BeforeTheOwnerQueryStartedOnRequest", Moment::BeforeTheOwnerQuery,
     NewDaemon::StartedOnRequest, true, false, 1},
    {"BeforeTheLookupStartedOnRequest", Moment::BeforeTheLookup, NewDaemon::StartedOnRequest, true,
     false, 1},
    {"DuringTheUnlockPromptStartedOnRequest", Moment::DuringTheUnlockPrompt,
     NewDaemon::StartedOnRequest, true, false, 1},
    {"DuringGetSecretsStartedOnRequest", Moment::DuringGetSecrets, NewDaemon::StartedOnRequest,
     true, false, 1},
};

void PrintTo(const DaemonChange& change, std::ostream* out) {
    *out << change.name;
}

// How long the store waits for the prompt nobody answers.
constexpr std::chrono::seconds kPromptWait{3};
// How long it waits for a daemon to take the name once the read's daemon has gone: the rows where
// none comes wait it out; in the others the new daemon ends the wait, and the long limit is only a
// guard against one that never comes.
constexpr std::chrono::seconds kGoneDaemonWait{1};
constexpr std::chrono::seconds kNewDaemonPatience{60};

class SessionKeyDaemonChange : public SessionKeyKeyring,
                               public ::testing::WithParamInterface<DaemonChange> {
protected:
    testing::PrivateKeyring::OnRequest on_request() const override {
        return GetParam().after == NewDaemon::StartedOnRequest
                   ? testing::PrivateKeyring::OnRequest::Started
                   : testing::PrivateKeyring::OnRequest::NotStarted;
    }

    // The daemon ends (a crash, or the session's own restart) and what comes after it comes.
    void change_the_daemon() {
        std::string why;
        switch (GetParam().after) {
            case NewDaemon::Unlocked:
                ASSERT_TRUE(
                    keyring_->restart_keyring(testing::PrivateKeyring::Restarted::Unlocked, why))
                    << why;
                break;
            case NewDaemon::Locked:
                ASSERT_TRUE(
                    keyring_->restart_keyring(testing::PrivateKeyring::Restarted::Locked, why))
                    << why;
                break;
            case NewDaemon::Gone:
            case NewDaemon::StartedOnRequest:
                keyring_->stop_keyring();
                break;
        }
    }

    int prompts() const {
        const auto calls = prompter_->calls();
        return static_cast<int>(std::count(calls.begin(), calls.end(), "BeginPrompting"));
    }
};

// The keyring daemon changes while a read of the key is on its way: the read asks the daemon that
// owns the name once it has failed, and reads once more from a new one, within the bound it had,
// so the answer is the new daemon's (the key, or its keyring locked), never a second key; only a
// daemon that stays gone gives way to the key file.
TEST_P(SessionKeyDaemonChange, AReadAcrossTheChangeAnswersForTheDaemonThereNow) {
    const DaemonChange& change = GetParam();
    const std::string key_bytes(32, 'D');
    ASSERT_TRUE(keyring_->store(kService, kAccount, base64::encode(key_bytes)));
    std::string why;
    prompter_ = testing::SilentPrompter::start(&why);
    ASSERT_NE(prompter_, nullptr) << why;
    limit_store(
        {.call = kPromptWait,
         .unprompted = change.after == NewDaemon::Gone ? kGoneDaemonWait : kNewDaemonPatience});

    // An earlier read, which leaves libsecret connected to this daemon, with a session on it.
    auto earlier = load();
    ASSERT_TRUE(earlier.has_value()) << earlier.error();
    ASSERT_EQ(bytes_text(*earlier), key_bytes);
    if (change.moment == Moment::DuringTheUnlockPrompt) {
        ASSERT_TRUE(keyring_->lock());
    }

    // Made before the hold, so that a failed assertion lets the message go before it waits for
    // the read.
    std::future<Result<SecretBytes>> read;
    std::unique_ptr<HoldTheMessage> hold;
    switch (change.moment) {
        case Moment::BeforeTheOwnerQuery:
            hold = std::make_unique<HoldTheMessage>("GetNameOwner");
            break;
        case Moment::BeforeTheLookup:
            hold = std::make_unique<HoldTheMessage>("SearchItems");
            break;
        case Moment::DuringGetSecrets:
            hold = std::make_unique<HoldTheMessage>("GetSecrets");
            break;
        case Moment::DuringTheUnlockPrompt:
            break;
    }
    const int prompts_before = prompts();
    const auto started = std::chrono::steady_clock::now();
    read = std::async(std::launch::async, [this] { return load(); });

    if (hold != nullptr) {
        ASSERT_TRUE(hold->wait_until_held()) << "the read never came to its moment";
        if (change.moment == Moment::DuringGetSecrets) {
            // The request goes to the daemon, stopped where it is, which ends without answering.
            ASSERT_TRUE(keyring_->pause_keyring());
            hold->let_go();
        }
        change_the_daemon();
        hold->let_go();
    } else {
        // The prompt is on the screen: the lookup waits on it.
        ASSERT_TRUE(prompter_->wait_for_calls(2, std::chrono::seconds(60)));
        change_the_daemon();
    }
    auto key = read.get();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    std::cout << "answered after " << took.count() << " ms\n";

    switch (change.after) {
        case NewDaemon::Unlocked:
            ASSERT_TRUE(key.has_value()) << key.error();
            EXPECT_EQ(bytes_text(*key), key_bytes) << ::testing::PrintToString(lines());
            EXPECT_TRUE(lines().empty());
            break;
        case NewDaemon::Locked:
        case NewDaemon::StartedOnRequest:
            ASSERT_FALSE(key.has_value()) << ::testing::PrintToString(lines());
            EXPECT_NE(key.error().find("locked"), std::string::npos) << key.error();
            EXPECT_EQ(lines().back(),
                      "[device_key] keychain holds session-store-key in a locked keyring; no "
                      "key is used or made\n");
            break;
        case NewDaemon::Gone:
            ASSERT_TRUE(key.has_value()) << key.error();
            EXPECT_EQ(testing::read_file(key_file()), bytes_text(*key));
            ASSERT_EQ(lines().size(), 1u);
            EXPECT_TRUE(lines()[0].starts_with(
                "[device_key] keychain unavailable for session-store-key (keyring get: "))
                << lines()[0];
            break;
    }
    if (change.after != NewDaemon::Gone) {
        // One key in one place: the keyring's, unchanged, and no file beside it.
        EXPECT_FALSE(fs::exists(key_file())) << "a second key, in the key file";
        if (change.after != NewDaemon::Unlocked) {
            ASSERT_TRUE(keyring_->unlock());
        }
        EXPECT_EQ(keyring_->lookup(kService, kAccount), base64::encode(key_bytes));
    }
    if (change.waits_a_prompt) {
        EXPECT_GE(took, kPromptWait) << "answered before the prompt's wait was over";
    } else {
        EXPECT_LT(took, kPromptWait) << "waited for a prompt nobody answers";
    }
    if (change.waits_for_a_daemon) {
        EXPECT_GE(took, kGoneDaemonWait) << "gave up before a new daemon could come";
    }
    if (change.prompts > 0) {
        ASSERT_TRUE(
            prompter_->wait_for_calls(2 * static_cast<std::size_t>(prompts_before + change.prompts),
                                      std::chrono::seconds(60)));
    }
    EXPECT_EQ(prompts() - prompts_before, change.prompts);
    const auto calls = prompter_->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "StopPrompting"), 0) << "a prompt dismissed";
}

INSTANTIATE_TEST_SUITE_P(Moments, SessionKeyDaemonChange, ::testing::ValuesIn(kDaemonChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// libsecret's connection to the Secret Service is the process's, made by whichever store read
// first. A store whose first read comes after the daemon changed finds an owner that is no news to
// it; only the failure shows the connection to be the old daemon's (its proxy sends to a unique
// name that has gone, or the daemon knows nothing of its session), and the read is made once more
// on a new connection.
TEST_F(SessionKeyKeyring, AFailureThatNamesAnotherDaemonsConnectionReadsOnceMore) {
    const std::string key_bytes(32, 'N');
    ASSERT_TRUE(keyring_->store(kService, kAccount, base64::encode(key_bytes)));
    auto earlier = load();
    ASSERT_TRUE(earlier.has_value()) << earlier.error();
    std::string why;
    ASSERT_TRUE(keyring_->restart_keyring(testing::PrivateKeyring::Restarted::Unlocked, why))
        << why;
    limit_store({});  // a store of its own, which has read nothing yet

    auto key = load();
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(bytes_text(*key), key_bytes) << ::testing::PrintToString(lines());
    EXPECT_FALSE(fs::exists(key_file())) << "a second key, in the key file";
    EXPECT_TRUE(lines().empty());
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
