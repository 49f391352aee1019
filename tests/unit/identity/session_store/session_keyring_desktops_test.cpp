// Every session operation of the program against the real Secret Service as users' desktops have
// it: gnome-keyring on a private bus, reached through the desktop backend's libsecret store, with a
// password prompter that shows whatever it is asked and is never answered (as a prompt left on
// the screen). One desktop per test, in a process of its own; its operations run one after the
// other on one daemon, as in one run of the program, then the user sets the desktop right and the
// program starts again.
//
// Each operation is checked for its answer, whether it waited for a prompt (an operation that
// meets no prompt answers within the store's limit for one; one that meets a new prompt waits it
// out), the prompts the keyring showed, and the keyring daemon still serving the bus. Each desktop
// is checked for one key in one place (no key made beside the one the earlier run sealed its files
// under; a key file goes once the keyring holds its key), nothing sealed made unreadable, and
// nothing forgotten or signed out coming back at the next start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/diagnostics.h"
#include "base/files.h"
#include "cloud/cloud_service.h"
#include "commands/product_router.h"
#include "identity/cache/cache_store.h"
#include "identity/http/identity_client.h"
#include "identity/http/identity_session.h"
#include "identity/session_files/sealed_file.h"
#include "identity/session_files/session_key.h"
#include "identity/session_store/session_commands.h"
#include "identity/session_store/stored_session.h"
#include "platform/gtk/secret_store.h"
#include "support/private_keyring.h"
#include "support/road_fixture.h"
#include "support/silent_prompter.h"
#include "support/temp_dir.h"

namespace tavro::identity {
namespace {

namespace fs = std::filesystem;
using testing::PrivateKeyring;

const std::string kService(kCredentialService);
const std::string kAccount(kSessionKeyAccount);
// The key the earlier run sealed its files under.
const std::string kKey = "earlier run's key, 32 bytes long";
// How long the store waits for a prompt that nobody answers. An operation that meets no new prompt
// answers well within it; one that meets a new prompt answers when it has passed.
constexpr std::chrono::seconds kPromptWait{3};

std::string bytes_text(const SecretBytes& key) {
    return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Where the earlier run left the key.
enum class KeyHome : std::uint8_t {
    Keyring,         // the keyring's item
    File,            // session.key, the keyring being of no use then
    KeyringAndFile,  // both, the same key: a store that completed after its time-out
};

// How the desktop comes into its state, after the earlier run's key and files are in place.
enum class Enter : std::uint8_t {
    AsStarted,             // the daemon as it started
    ServiceGone,           // the daemon ends: no Secret Service on the bus
    Locked,                // the login keyring is locked
    PromptLeftOpen,        // locked, and a read meets its unlock prompt, which stays unanswered
    UnlockedUnderPrompt,   // that, then the user unlocks the keyring another way
    RestartedUnderPrompt,  // that, then the daemon ends and comes back (locked, the prompt gone)
    // Locked; the first read meets the unlock prompt, and while it waits the daemon ends and comes
    // back unlocked (the session restarting it): that read reads again from the new daemon.
    RestartedUnderTheFirstRead,
};

// What the user does afterwards to set their keyring right.
enum class SetRight : std::uint8_t {
    Nothing,
    StartService,
    CreateKeyring,
    Unlock,
};

struct Desktop {
    const char* name;
    PrivateKeyring::Login login;
    KeyHome key_home;
    Enter enter;
    // The key cannot be had while the operations run (an item in a keyring that stays locked).
    bool key_locked_away;
    // The first operation that reads the key meets a prompt of its own, and waits it out.
    bool first_read_meets_a_prompt;
    // Prompts the keyring has shown once the operations are over.
    int prompts;
    SetRight set_right;
};

const Desktop kDesktops[] = {
    {"NoService", PrivateKeyring::Login::Unlocked, KeyHome::File, Enter::ServiceGone, false, false,
     0, SetRight::StartService},
    {"NoDefaultKeyring", PrivateKeyring::Login::NoKeyring, KeyHome::File, Enter::AsStarted, false,
     false, 0, SetRight::CreateKeyring},
    {"LockedWithoutItem", PrivateKeyring::Login::Unlocked, KeyHome::File, Enter::Locked, false,
     false, 0, SetRight::Unlock},
    {"LockedWithItemAndUnansweredPrompt", PrivateKeyring::Login::Unlocked, KeyHome::Keyring,
     Enter::PromptLeftOpen, true, false, 1, SetRight::Unlock},
    {"UnlockedAnotherWayMidRun", PrivateKeyring::Login::Unlocked, KeyHome::Keyring,
     Enter::UnlockedUnderPrompt, false, false, 1, SetRight::Nothing},
    {"DaemonRestartedMidPrompt", PrivateKeyring::Login::Unlocked, KeyHome::Keyring,
     Enter::RestartedUnderPrompt, true, true, 2, SetRight::Unlock},
    {"DaemonRestartedUnderTheFirstRead", PrivateKeyring::Login::Unlocked, KeyHome::Keyring,
     Enter::RestartedUnderTheFirstRead, false, true, 1, SetRight::Nothing},
    {"Unlocked", PrivateKeyring::Login::Unlocked, KeyHome::KeyringAndFile, Enter::AsStarted, false,
     false, 0, SetRight::Nothing},
};

void PrintTo(const Desktop& desktop, std::ostream* out) {
    *out << desktop.name;
}

// What one operation did.
struct Cell {
    std::string answer;
    std::chrono::milliseconds took{0};
    int new_prompts = 0;
};

class SessionKeyringDesktops : public testing::RoadFixture,
                               public ::testing::WithParamInterface<Desktop> {
protected:
    SessionKeyringDesktops() {
        register_session_commands(router_);
        register_identity_commands(router_);
    }

    void SetUp() override {
        std::string why;
        keyring_ = PrivateKeyring::start(temp_.path() / "desktop", why, GetParam().login);
        if (keyring_ == nullptr) GTEST_SKIP() << "no private keyring: " << why;
        prompter_ = testing::SilentPrompter::start(&why);
        ASSERT_NE(prompter_, nullptr) << why;
        launch();
    }

    void TearDown() override {
        if (HasFailure()) {
            std::lock_guard lock(lines_mutex_);
            for (const std::string& line : lines_) std::cout << "  program: " << line;
        }
        RoadFixture::TearDown();
        app_.reset();
        store_.reset();
    }

    // The program's start: a store of its own (a new process), the states the setup step
    // registers, over the same data folder.
    void launch() {
        store_ = std::make_unique<platform_gtk::SecretServiceStore>(
            platform_gtk::SecretStoreLimits{.call = kPromptWait});
        start(router_, {},
              {.app_data_base = temp_.path() / "data",
               .downloads = std::nullopt,
               .credentials = store_.get()});
        app_->manage(std::make_shared<SessionStore>("inc.qorv.tavro"));
        service_ = std::make_shared<cloud::CloudService>();
        cloud::startup_cloud_init(app_->runtime(), *service_);
        app_->manage(service_);
        identity_ = IdentityState::create().value();
        app_->manage(identity_);
        app_->manage<cloud::IdentityLink>(identity_);
        app_->manage(CacheStore::open([this]() -> Result<fs::path> { return folder(); }).value());
    }

    void restart() {
        app_->shutdown();
        app_.reset();
        store_.reset();
        launch();
    }

    fs::path folder() const { return temp_.path() / "data" / "inc.qorv.tavro"; }
    fs::path file(std::string_view name) const { return folder() / name; }
    fs::path key_file() const { return file(kSessionKeyFileName); }

    SessionFilePair under_the_key(std::string_view name) const {
        return SessionFilePair{file(name), SecretBytes::copy_of(bytes_of(kKey))};
    }
    // The plaintext of a session file sealed under the earlier run's key; nullopt when it does not
    // open under it (or is not there).
    std::optional<std::string> open_under_the_key(std::string_view name) const {
        auto plaintext = open_sealed_file(under_the_key(name));
        if (!plaintext) return std::nullopt;
        return bytes_text(*plaintext);
    }
    std::optional<StoredSession> stored_session() const {
        return read_stored_session(under_the_key(kSessionJsonFileName));
    }

    // What the earlier run left: its key, and the session files sealed under it.
    void leave_the_earlier_run() {
        const KeyHome home = GetParam().key_home;
        if (home != KeyHome::File) {
            ASSERT_TRUE(keyring_->store(kService, kAccount, base64::encode(kKey)));
        }
        ASSERT_TRUE(files::create_private_dir(folder()).has_value());
        if (home != KeyHome::Keyring) testing::write_file(key_file(), kKey);
        ASSERT_TRUE(
            write_stored_session(under_the_key(kSessionJsonFileName),
                                 StoredSession{.cookie = "sid=s0", .jwt = "t0", .api_url = ""}));
        ASSERT_TRUE(
            seal_and_write_file(under_the_key(kIdentitySessionFileName), bytes_of("idsid=i0")));
    }

    int prompts() const {
        const auto calls = prompter_->calls();
        return static_cast<int>(std::count(calls.begin(), calls.end(), "BeginPrompting"));
    }
    // Waits for the keyring's `count`th prompt to be on the screen (two prompter calls each); the
    // limit is a guard against a keyring that never asks.
    void wait_for_prompt(int count) {
        ASSERT_TRUE(prompter_->wait_for_calls(2 * static_cast<std::size_t>(count),
                                              std::chrono::seconds(60)))
            << "the keyring never showed prompt " << count;
    }

    // A read that meets the locked keyring's unlock prompt, left unanswered: the prompt stays on
    // the screen.
    void leave_a_prompt_open() {
        EXPECT_EQ(call("restore_session"), R"(ok:{"status":"none"})");
        wait_for_prompt(1);
    }

    void enter(Enter how) {
        std::string why;
        switch (how) {
            case Enter::AsStarted:
                break;
            case Enter::ServiceGone:
                keyring_->stop_keyring();
                break;
            case Enter::Locked:
            case Enter::RestartedUnderTheFirstRead:
                ASSERT_TRUE(keyring_->lock());
                break;
            case Enter::PromptLeftOpen:
                ASSERT_TRUE(keyring_->lock());
                leave_a_prompt_open();
                break;
            case Enter::UnlockedUnderPrompt:
                ASSERT_TRUE(keyring_->lock());
                leave_a_prompt_open();
                ASSERT_TRUE(keyring_->unlock());
                break;
            case Enter::RestartedUnderPrompt:
                ASSERT_TRUE(keyring_->lock());
                leave_a_prompt_open();
                ASSERT_TRUE(keyring_->restart_keyring(PrivateKeyring::Restarted::Locked, why))
                    << why;
                break;
        }
    }

    void set_right(SetRight how) {
        std::string why;
        switch (how) {
            case SetRight::Nothing:
                break;
            case SetRight::StartService:
                ASSERT_TRUE(keyring_->restart_keyring(PrivateKeyring::Restarted::Unlocked, why))
                    << why;
                break;
            case SetRight::CreateKeyring:
                ASSERT_TRUE(keyring_->create_default_keyring());
                break;
            case SetRight::Unlock:
                ASSERT_TRUE(keyring_->unlock());
                break;
        }
    }

    // Runs one operation and notes what it did.
    Cell run(const std::function<std::string()>& operation) {
        const int prompts_before = prompts();
        const auto started = std::chrono::steady_clock::now();
        Cell cell;
        cell.answer = operation();
        cell.took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        cell.new_prompts = prompts() - prompts_before;
        return cell;
    }

    // The checks every operation meets: whether it waited for a prompt of its own, and the daemon
    // still serving.
    void expect_cell(const Cell& cell, const std::string& answer, bool meets_a_prompt) {
        EXPECT_EQ(cell.answer, answer);
        std::cout << "  " << cell.took.count() << " ms\n";
        if (meets_a_prompt) {
            EXPECT_GE(cell.took, kPromptWait) << "answered before its prompt's wait was over";
            wait_for_prompt(prompts_shown_ + 1);
            EXPECT_EQ(prompts() - prompts_shown_, 1) << "one prompt, on the daemon there now";
        } else {
            EXPECT_LT(cell.took, kPromptWait) << "waited for a prompt nobody answers";
            EXPECT_EQ(cell.new_prompts, 0) << "the keyring showed a prompt";
        }
        prompts_shown_ = prompts();
        if (!keyring_->stopped()) {
            EXPECT_TRUE(keyring_->serving()) << "the keyring daemon no longer serves the bus";
        }
    }

    // The identity service changed its cookie in an identity request: the save that follows it.
    std::string identity_request_changes_its_cookie() {
        auto client = app_->runtime().block_on(identity_->current_client());
        std::optional<std::string> before = identity_cookie_header(*client);
        restore_identity_cookies(*client, "idsid=i1");
        app_->runtime().block_on(identity_->save_identity_session(app_, client, before));
        return "saved";
    }

    std::vector<std::string> identity_jar() {
        std::shared_ptr<const IdentityClient> client =
            app_->runtime().block_on(identity_->load_identity_session(app_));
        std::vector<std::string> pairs;
        for (const auto& cookie : client->client->cookie_jar()->cookies()) {
            pairs.push_back(cookie.name + "=" + cookie.value);
        }
        return pairs;
    }

    commands::ProductRouter router_;
    testing::TempDir temp_;
    std::unique_ptr<PrivateKeyring> keyring_;
    std::unique_ptr<testing::SilentPrompter> prompter_;
    std::unique_ptr<platform_gtk::SecretServiceStore> store_;
    std::shared_ptr<cloud::CloudService> service_;
    std::shared_ptr<IdentityState> identity_;
    int prompts_shown_ = 0;
    std::mutex lines_mutex_;
    std::vector<std::string> lines_;
    // The program's lines, shown when the test fails.
    ScopedDiagWriter capture_{[this](std::string_view line) {
        std::lock_guard lock(lines_mutex_);
        lines_.emplace_back(line);
    }};
};

TEST_P(SessionKeyringDesktops, EveryOperationAnswersAndKeepsOneKeyInOnePlace) {
    const Desktop& desktop = GetParam();
    const bool locked_away = desktop.key_locked_away;
    const std::string locked_error =
        R"(error:"keyring get: credential store: the item is in a locked keyring whose unlock )"
        R"(prompt has not been answered yet")";
    leave_the_earlier_run();
    enter(desktop.enter);
    prompts_shown_ = prompts();

    {
        SCOPED_TRACE("read: restore_session");
        std::thread restart_under_it;
        if (desktop.enter == Enter::RestartedUnderTheFirstRead) {
            restart_under_it = std::thread([this] {
                wait_for_prompt(1);
                std::string why;
                EXPECT_TRUE(keyring_->restart_keyring(PrivateKeyring::Restarted::Unlocked, why))
                    << why;
            });
        }
        const Cell cell = run([&] { return call("restore_session"); });
        if (restart_under_it.joinable()) restart_under_it.join();
        expect_cell(cell,
                    locked_away ? R"(ok:{"status":"none"})" : R"(ok:{"status":"ok","token":"t0"})",
                    desktop.first_read_meets_a_prompt);
        if (!locked_away) {
            EXPECT_EQ(identity_jar(), std::vector<std::string>{"idsid=i0"});
        }
    }
    {
        SCOPED_TRACE("write: the identity cookies saved after a request");
        const Cell cell = run([&] { return identity_request_changes_its_cookie(); });
        expect_cell(cell, "saved", false);
        EXPECT_EQ(open_under_the_key(kIdentitySessionFileName),
                  locked_away ? "idsid=i0" : "idsid=i1");
    }
    {
        SCOPED_TRACE("persist_session");
        const Cell cell = run([&] { return call("persist_session", R"({"jwt":"t1"})"); });
        expect_cell(cell, locked_away ? locked_error : "ok:null", false);
        const auto stored = stored_session();
        ASSERT_TRUE(stored.has_value()) << "session.json no longer opens under the earlier key";
        EXPECT_EQ(stored->jwt, locked_away ? "t0" : "t1");
    }
    {
        SCOPED_TRACE("a pending sign-out");
        const Cell cell = run([&] { return call("clear_session", R"({"pending":true})"); });
        expect_cell(cell, locked_away ? locked_error : "ok:null", false);
        const auto stored = stored_session();
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->logout_pending, !locked_away);
        EXPECT_EQ(open_under_the_key(kLogoutPendingFileName),
                  locked_away ? std::nullopt : std::optional<std::string>("1"));
    }
    {
        SCOPED_TRACE("a complete sign-out");
        const Cell cell = run([&] { return call("clear_session"); });
        expect_cell(cell, "ok:null", false);
        for (const std::string_view name : kSessionFileNames) {
            EXPECT_FALSE(fs::exists(file(name))) << name << " outlives the sign-out";
        }
    }
    {
        SCOPED_TRACE("identity_forget");
        // Identity cookies an earlier run kept (the sign-out above took this run's with it).
        ASSERT_TRUE(
            seal_and_write_file(under_the_key(kIdentitySessionFileName), bytes_of("idsid=i0")));
        ASSERT_TRUE(seal_and_write_file(under_the_key(kLogoutPendingFileName), bytes_of("1")));
        const Cell cell = run([&] { return call("identity_forget"); });
        expect_cell(cell, "ok:null", false);
        EXPECT_FALSE(fs::exists(file(kIdentitySessionFileName))) << "the forgotten cookies stay";
        EXPECT_FALSE(fs::exists(file(kLogoutPendingFileName)));
        EXPECT_TRUE(identity_jar().empty());
    }
    EXPECT_EQ(prompts(), desktop.prompts);

    // No key was made beside the earlier run's: the key file holds it, or the keyring alone does.
    EXPECT_EQ(fs::exists(key_file()), desktop.key_home == KeyHome::File)
        << "a key file beside the keyring's key";
    if (fs::exists(key_file())) {
        EXPECT_EQ(testing::read_file(key_file()), kKey);
    }

    // The user sets their keyring right, and the program starts again: the key is the earlier
    // run's, in the keyring alone, and nothing forgotten or signed out comes back.
    set_right(desktop.set_right);
    restart();
    prompts_shown_ = prompts();
    {
        SCOPED_TRACE("the next start's read");
        const Cell cell = run([&] { return call("restore_session"); });
        expect_cell(cell, R"(ok:{"status":"none"})", false);
        EXPECT_TRUE(identity_jar().empty()) << "a forgotten identity cookie came back";
    }
    auto key =
        app_->runtime().block_on(session_file_and_key(*app_, std::string(kSessionJsonFileName)));
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(bytes_text(key->key), kKey) << "another key took the earlier run's place";
    EXPECT_EQ(keyring_->lookup(kService, kAccount), base64::encode(kKey));
    EXPECT_FALSE(fs::exists(key_file())) << "the key is in two places";
}

INSTANTIATE_TEST_SUITE_P(Desktops, SessionKeyringDesktops, ::testing::ValuesIn(kDesktops),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavro::identity
