// The session key's two homes against a credential store with injected faults (failing reads and
// writes, a store that does not read back what it was given, late answers) and real files: which
// home wins, when a key file moves into the store, what phase B writes, and the lines it prints.
#include "identity/session_files/session_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/diagnostics.h"
#include "platform/headless/headless_platform.h"
#include "runtime/async_runtime.h"
#include "support/fake_credential_store.h"
#include "support/temp_dir.h"

namespace tavro::identity {
namespace {

namespace fs = std::filesystem;
using testing::FakeCredentialStore;
using testing::TempDir;

const std::string kAccount(kSessionKeyAccount);
const std::string kUnavailablePrefix = "[device_key] keychain unavailable for session-store-key (";
const std::string kUnavailableSuffix = "); using file-backed key\n";
const std::string kMismatchLine =
    "[device_key] keychain did not read back the migrated key; keeping the file\n";

std::string bytes_text(const SecretBytes& key) {
    return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

std::string key_of(char fill, std::size_t size = kSessionKeySize) {
    return std::string(size, fill);
}

std::string b64(std::string_view bytes) {
    return base64::encode(bytes);
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class SessionKeyTest : public ::testing::Test {
protected:
    fs::path folder() const { return temp_.path() / "data" / "inc.qorv.tavro"; }
    fs::path key_file() const { return folder() / "session.key"; }

    KeyHomes homes() {
        return KeyHomes{&store_, [folder = folder()]() -> Result<fs::path> { return folder; }};
    }

    Result<SecretBytes> load(KeyHomes homes) {
        return runtime_.block_on(load_or_create_key(std::move(homes), kAccount, "session.key"));
    }
    Result<SecretBytes> load() { return load(homes()); }

    void write_key_file(std::string_view bytes) { testing::write_file(key_file(), bytes); }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    TempDir temp_;
    FakeCredentialStore store_;
    AsyncRuntime runtime_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    ScopedDiagWriter capture_{[this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    }};
};

TEST_F(SessionKeyTest, AValidCredentialWinsAndAKeyFileBesideItStaysUntouched) {
    store_.put(kAccount, b64(key_of('a')));
    write_key_file(key_of('b'));
    auto key = load();
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(bytes_text(*key), key_of('a'));
    EXPECT_EQ(testing::read_file(key_file()), key_of('b'));
    EXPECT_EQ(store_.sets(), 0);
    EXPECT_TRUE(lines().empty());
    for (const std::string& service : store_.services()) EXPECT_EQ(service, "inc.qorv.tavro");
}

TEST_F(SessionKeyTest, ANewKeyGoesIntoTheStoreOnlyAndIsFoundThereNextTime) {
    auto first = load();
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_EQ(first->size(), kSessionKeySize);
    const auto stored = store_.peek(kAccount);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size(), 44u);
    EXPECT_EQ(stored->back(), '=');
    EXPECT_EQ(*stored, b64(bytes_text(*first)));
    EXPECT_FALSE(fs::exists(key_file()));
    EXPECT_FALSE(fs::exists(folder())) << "phase A never makes the folder";

    auto second = load();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(bytes_text(*second), bytes_text(*first));
    EXPECT_EQ(store_.sets(), 1);
    EXPECT_TRUE(lines().empty());
}

TEST_F(SessionKeyTest, AKeyFileMovesIntoTheStoreWhenItReadsBack) {
    write_key_file(key_of('k'));
    auto key = load();
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(bytes_text(*key), key_of('k'));
    EXPECT_EQ(store_.peek(kAccount), b64(key_of('k')));
    EXPECT_FALSE(fs::exists(key_file()));
    EXPECT_TRUE(lines().empty());
}

TEST_F(SessionKeyTest, AKeyFileOfAnyOtherLengthCountsAsAbsent) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
        SCOPED_TRACE(size);
        // A fresh store each round: no credential.
        FakeCredentialStore fresh;
        write_key_file(key_of('f', size));
        auto key = load(KeyHomes{&fresh, [f = folder()]() -> Result<fs::path> { return f; }});
        ASSERT_TRUE(key.has_value()) << key.error();
        EXPECT_NE(bytes_text(*key), key_of('f'));
        EXPECT_EQ(fresh.peek(kAccount), b64(bytes_text(*key)));
        EXPECT_EQ(testing::read_file(key_file()), key_of('f', size)) << "the file stays as it was";
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(SessionKeyTest, ADamagedCredentialIsNeverRepairedAndTheFileTakesOver) {
    struct Case {
        std::string stored;
        std::string reason_start;
        bool file_present;
    };
    const std::string unpadded = b64(key_of('u')).substr(0, 43);
    const std::vector<Case> cases = {
        {unpadded, "key decode: invalid base64", true},
        {unpadded, "key decode: invalid base64", false},
        {b64(key_of('s', 16)), "stored key has wrong length", true},
        {b64(key_of('s', 16)), "stored key has wrong length", false},
        {"not base64 at all", "key decode: invalid base64", false},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.stored + (one.file_present ? " with a file" : " without a file"));
        std::error_code ignored;
        fs::remove_all(folder(), ignored);
        if (one.file_present) write_key_file(key_of('F'));
        store_.put(kAccount, one.stored);
        const std::size_t before = lines().size();

        auto key = load();
        ASSERT_TRUE(key.has_value()) << key.error();
        if (one.file_present) {
            EXPECT_EQ(bytes_text(*key), key_of('F'));
        }
        // Either way the key is the file's now; a file the routine wrote is private.
        EXPECT_EQ(testing::read_file(key_file()), bytes_text(*key));
        if (!one.file_present) {
            EXPECT_EQ(mode_of(key_file()), 0600u);
        }
        EXPECT_EQ(store_.peek(kAccount), one.stored) << "the credential is not changed";
        const auto now = lines();
        ASSERT_EQ(now.size(), before + 1);
        EXPECT_TRUE(now.back().starts_with(kUnavailablePrefix + one.reason_start)) << now.back();
        EXPECT_TRUE(now.back().ends_with(kUnavailableSuffix)) << now.back();

        auto again = load();
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(bytes_text(*again), bytes_text(*key)) << "the file keeps serving the key";
    }
}

TEST_F(SessionKeyTest, AnUnavailableStoreUsesTheFileUntilTheStoreWorksAgain) {
    store_.fail_gets("credential store: Could not connect: No such file or directory");
    auto first = load();
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(lines(),
              std::vector<std::string>{kUnavailablePrefix +
                                       "keyring get: credential store: Could not connect: No such "
                                       "file or directory" +
                                       kUnavailableSuffix});
    EXPECT_EQ(testing::read_file(key_file()), bytes_text(*first));
    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_EQ(mode_of(folder()), 0700u);

    auto second = load();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(bytes_text(*second), bytes_text(*first));

    // The store is back, with no credential: the file's key moves in and the file goes.
    store_.fail_gets(std::nullopt);
    auto third = load();
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(bytes_text(*third), bytes_text(*first));
    EXPECT_EQ(store_.peek(kAccount), b64(bytes_text(*first)));
    EXPECT_FALSE(fs::exists(key_file()));
}

// A credential locked away is there all the same: the routine ends with the store's error and
// neither uses the key file beside it nor makes a key, in the store or in a file.
TEST_F(SessionKeyTest, ALockedCredentialEndsTheRoutineWithoutAnyOtherKey) {
    const std::string locked = "credential store: the item is in a locked keyring";
    for (const bool key_file_beside : {false, true}) {
        SCOPED_TRACE(key_file_beside ? "with a key file" : "without a key file");
        fs::remove_all(folder());
        if (key_file_beside) write_key_file(key_of('f'));
        store_.put(kAccount, b64(key_of('c')));
        store_.lock_gets(locked);
        {
            std::lock_guard lock(mutex_);
            lines_.clear();
        }
        auto key = load();
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error(), "keyring get: " + locked);
        EXPECT_EQ(lines(),
                  std::vector<std::string>{"[device_key] keychain holds session-store-key "
                                           "in a locked keyring; no key is used or made\n"});
        EXPECT_EQ(store_.sets(), 0);
        EXPECT_EQ(store_.peek(kAccount), b64(key_of('c')));
        EXPECT_EQ(fs::exists(key_file()), key_file_beside);
        if (key_file_beside) {
            EXPECT_EQ(testing::read_file(key_file()), key_of('f'));
        }

        store_.lock_gets(std::nullopt);
        auto unlocked = load();
        ASSERT_TRUE(unlocked.has_value());
        EXPECT_EQ(bytes_text(*unlocked), key_of('c'));
    }
}

// A store that fails may still complete later (one cut off by its time-out, its prompt answered
// afterwards): the key file then holds the very key the store was given, the file's own for a
// migration and the new key for a first use, so the keyring and the file never hold two keys.
TEST_F(SessionKeyTest, AFailedStoreLeavesTheKeyItWasGivenInTheFile) {
    for (const bool migration : {true, false}) {
        SCOPED_TRACE(migration ? "a key file to move" : "a new key");
        fs::remove_all(folder());
        {
            std::lock_guard lock(mutex_);
            lines_.clear();
        }
        FakeCredentialStore store;
        store.fail_sets("credential store: the default keyring is locked");
        if (migration) write_key_file(key_of('m'));

        auto key = load(KeyHomes{&store, [f = folder()]() -> Result<fs::path> { return f; }});
        ASSERT_TRUE(key.has_value()) << key.error();
        ASSERT_EQ(store.set_texts().size(), 1u);
        const std::string given = store.set_texts()[0];
        EXPECT_EQ(b64(bytes_text(*key)), given) << "the key returned is the one the store got";
        EXPECT_EQ(testing::read_file(key_file()), bytes_text(*key));
        if (migration) {
            EXPECT_EQ(bytes_text(*key), key_of('m'));
        }
        EXPECT_EQ(lines(), std::vector<std::string>{kUnavailablePrefix +
                                                    "keyring set: credential store: the default "
                                                    "keyring is locked" +
                                                    kUnavailableSuffix});
        EXPECT_FALSE(store.peek(kAccount).has_value());
    }
}

TEST_F(SessionKeyTest, AStoreThatDoesNotReadBackTheMigratedKeyKeepsTheFileUntilItDoes) {
    write_key_file(key_of('r'));
    store_.read_back_as(b64(key_of('x')));
    auto key = load();
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(bytes_text(*key), key_of('r'));
    EXPECT_EQ(lines(), std::vector<std::string>{kMismatchLine});
    EXPECT_EQ(testing::read_file(key_file()), key_of('r'));

    // Later calls take the credential; once it reads as the file's key, the file is a needless copy
    // and goes.
    store_.read_back_as(std::nullopt);
    auto later = load();
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(bytes_text(*later), key_of('r'));
    EXPECT_FALSE(fs::exists(key_file()));
    EXPECT_EQ(lines().size(), 1u);
}

// A store cut off by its time-out completes once the user answers its prompt, so the keyring holds
// the key that waited in the key file meanwhile: the next read finds the same key in both and the
// file goes, leaving the key in one place. A file holding another key is not this one's copy and
// stays as it is.
TEST_F(SessionKeyTest, AKeyFileHoldingTheCredentialsKeyGoesAndAnyOtherStays) {
    store_.put(kAccount, b64(key_of('s')));
    for (const char file_fill : {'s', 'o'}) {
        SCOPED_TRACE(file_fill == 's' ? "the same key" : "another key");
        write_key_file(key_of(file_fill));
        auto key = load();
        ASSERT_TRUE(key.has_value()) << key.error();
        EXPECT_EQ(bytes_text(*key), key_of('s'));
        EXPECT_EQ(fs::exists(key_file()), file_fill != 's');
        EXPECT_EQ(store_.sets(), 0);
        EXPECT_TRUE(lines().empty());
    }
    EXPECT_EQ(testing::read_file(key_file()), key_of('o'));
}

// While a store of this process has not ended (cut off by its time-out, the keyring waiting on its
// unlock prompt), its key may land in the keyring at any moment: every later call that finds no
// credential takes that key, whether the store works or not, and so does a file written meanwhile.
// Even when the first call could not write the key file (a full disk), the key of the next
// session is the one that lands.
TEST_F(SessionKeyTest, AStoreStillRunningGivesItsKeyToEveryLaterCall) {
    const std::string timeout =
        "credential store: no answer within 10 s (a locked keyring may be waiting for its "
        "password)";
    store_.leave_sets_unfinished(timeout);
    fs::create_directories(key_file());  // the file cannot be written
    auto first = load();
    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(first.error().starts_with("write key: ")) << first.error();
    ASSERT_EQ(store_.set_texts().size(), 1u);
    const std::string pending = store_.set_texts()[0];
    fs::remove(key_file());

    // The disk has room again; the store works, then it cannot even be read.
    store_.fail_sets("credential store: the default keyring is locked");
    auto second = load();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(b64(bytes_text(*second)), pending) << "a second key beside the one about to land";
    EXPECT_EQ(testing::read_file(key_file()), bytes_text(*second));
    fs::remove(key_file());
    store_.fail_gets("no bus");
    auto third = load();
    ASSERT_TRUE(third.has_value()) << third.error();
    EXPECT_EQ(b64(bytes_text(*third)), pending);
    EXPECT_EQ(testing::read_file(key_file()), bytes_text(*third));

    // The user answers the first prompt: the key lands, and the file is its copy.
    store_.fail_gets(std::nullopt);
    store_.fail_sets(std::nullopt);
    store_.finish_sets(true);
    auto landed = load();
    ASSERT_TRUE(landed.has_value()) << landed.error();
    EXPECT_EQ(b64(bytes_text(*landed)), pending);
    EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(SessionKeyTest, PhaseBFailsOnlyWithTheFolderTextsOrWriteKey) {
    store_.fail_gets("no bus");
    {
        SCOPED_TRACE("no application data folder");
        auto key = load(KeyHomes{&store_, []() -> Result<fs::path> {
                                     return fail("known folder not configured: application data");
                                 }});
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error(), "known folder not configured: application data");
        EXPECT_EQ(lines().back(), kUnavailablePrefix +
                                      "known folder not configured: application data" +
                                      kUnavailableSuffix);
    }
    {
        SCOPED_TRACE("a plain file where the folder belongs");
        testing::write_file(temp_.path() / "plain", "x");
        auto key = load(KeyHomes{
            &store_,
            [p = temp_.path() / "plain" / "inc.qorv.tavro"]() -> Result<fs::path> { return p; }});
        ASSERT_FALSE(key.has_value());
        EXPECT_TRUE(key.error().starts_with("create folder ")) << key.error();
    }
    {
        SCOPED_TRACE("a folder where the key file belongs");
        fs::create_directories(key_file());
        auto key = load();
        ASSERT_FALSE(key.has_value());
        EXPECT_TRUE(key.error().starts_with("write key: ")) << key.error();
    }
}

// One caller of the serialised routine; what it got goes into `keys`.
struct KeyCallers {
    std::mutex mutex;
    std::vector<std::string> keys;
    std::atomic<int> finished = 0;
};

Awaitable<void> take_session_key(SessionStore* store, KeyHomes homes, KeyCallers* callers) {
    auto key = co_await store->session_key(std::move(homes));
    {
        std::lock_guard lock(callers->mutex);
        callers->keys.push_back(key ? bytes_text(*key) : "error: " + key.error());
    }
    callers->finished.fetch_add(1);
}

TEST_F(SessionKeyTest, OverlappingFirstUsesMakeOneKey) {
    // Late answers, as the Secret Service gives them: every caller is in flight at once.
    store_.answer_after(std::chrono::milliseconds(30));
    SessionStore session_store("inc.qorv.tavro");
    constexpr int kCallers = 8;
    KeyCallers callers;
    for (int i = 0; i < kCallers; ++i) {
        runtime_.spawn("session key caller", take_session_key(&session_store, homes(), &callers));
    }
    while (callers.finished.load() < kCallers) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(callers.keys.size(), static_cast<std::size_t>(kCallers));
    for (const std::string& key : callers.keys) EXPECT_EQ(key, callers.keys.front());
    EXPECT_EQ(store_.sets(), 1);
}

// --- The entry point every session-file operation takes ---

class SessionFileAndKeyTest : public ::testing::Test {
protected:
    void start(std::optional<fs::path> base, bool register_store = true) {
        auto headless = platform_headless::make_headless_app(
            {.app_data_base = std::move(base), .downloads = std::nullopt});
        app_ = headless.app;
        platform_ = headless.platform;
        if (register_store) app_->manage(std::make_shared<SessionStore>("inc.qorv.tavro"));
    }
    void TearDown() override {
        if (app_) app_->shutdown();
    }
    Result<SessionFilePair> call(std::string name) {
        return app_->runtime().block_on(session_file_and_key(*app_, std::move(name)));
    }

    TempDir temp_;
    AppHandle app_;
    platform_headless::HeadlessPlatform* platform_ = nullptr;
};

TEST_F(SessionFileAndKeyTest, MakesThePrivateFolderAndTheKeyEvenForAPathOnly) {
    start(temp_.path() / "share");
    auto pair = call("session.json");
    ASSERT_TRUE(pair.has_value()) << pair.error();
    EXPECT_EQ(pair->path, temp_.path() / "share" / "inc.qorv.tavro" / "session.json");
    EXPECT_EQ(mode_of(temp_.path() / "share" / "inc.qorv.tavro"), 0700u);
    EXPECT_EQ(mode_of(temp_.path() / "share"), 0700u);
    auto stored = platform_->memory_credentials().peek("inc.qorv.tavro", "session-store-key");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, b64(bytes_text(pair->key)));
    // Every call reads the store again and finds the same key.
    auto again = call("identity-session.bin");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(bytes_text(again->key), bytes_text(pair->key));
}

TEST_F(SessionFileAndKeyTest, FailsWithTheFolderTexts) {
    {
        start(std::nullopt);
        auto pair = call("session.json");
        ASSERT_FALSE(pair.has_value());
        EXPECT_EQ(pair.error(), "app_data_dir: known folder not configured: application data");
        app_->shutdown();
    }
    {
        start(temp_.path(), false);
        auto pair = call("session.json");
        ASSERT_FALSE(pair.has_value());
        EXPECT_EQ(pair.error(), "app_data_dir: the application identifier is not registered");
        app_->shutdown();
    }
    {
        testing::write_file(temp_.path() / "plain", "x");
        start(temp_.path() / "plain");
        auto pair = call("session.json");
        ASSERT_FALSE(pair.has_value());
        EXPECT_TRUE(pair.error().starts_with("mkdir: create folder ")) << pair.error();
    }
}

}  // namespace
}  // namespace tavro::identity
