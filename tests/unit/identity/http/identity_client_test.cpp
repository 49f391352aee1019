// The identity client and its stored cookies without a network: the origin checks and their
// messages, a reset, the one load per state (and the callers that wait for it), and what a save
// writes, against real sealed files in a private data folder.
#include "identity/http/identity_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "identity/session_files/sealed_file.h"
#include "identity/session_files/session_key.h"
#include "platform/headless/headless_platform.h"
#include "support/temp_dir.h"

namespace tavro::identity {
namespace {

namespace fs = std::filesystem;

// Lists the jar's cookies as name=value, in the order the jar returns them.
std::vector<std::string> jar_pairs(const IdentityClient& client) {
    std::vector<std::string> out;
    for (const auto& cookie : client.client->cookie_jar()->cookies()) {
        out.push_back(cookie.name + "=" + cookie.value);
    }
    return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    // This views the string's own bytes without a copy, so the text must outlive the span.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(IdentityOrigin, OnlyAnHttpsOriginMakesAClient) {
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
        std::string origin;
    };
    // A refusal starts with this text and ends with the URL as given and a closing bracket.
    const std::string must = "identity url must be an https origin (got ";
    const std::vector<Case> cases = {
        {"https://id.tavro.im", "", "https://id.tavro.im"},
        {"https://id.tavro.im:8443/", "", "https://id.tavro.im:8443"},
        {"http://localhost:8080", "", "http://localhost:8080"},
        {"http://127.0.0.1", "", "http://127.0.0.1"},
        {"http://[::1]:9", "", "http://[::1]:9"},
        {"http://id.tavro.im", must + "http://id.tavro.im)", ""},
        {"http://127.0.0.2", must + "http://127.0.0.2)", ""},
        {"https://id.tavro.im/auth", must + "https://id.tavro.im/auth)", ""},
        {"https://id.tavro.im/?", must + "https://id.tavro.im/?)", ""},
        {"https://id.tavro.im#top", must + "https://id.tavro.im#top)", ""},
        {"https://user@id.tavro.im", must + "https://user@id.tavro.im)", ""},
        {"https://:secret@id.tavro.im", must + "https://:secret@id.tavro.im)", ""},
        {"wss://id.tavro.im", must + "wss://id.tavro.im)", ""},
        {"no scheme", "identity url: ", ""},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.text);
        auto client = open_identity_client_for(one.text);
        if (one.error.empty()) {
            ASSERT_TRUE(client.has_value()) << client.error();
            EXPECT_EQ((*client)->origin_ascii, one.origin);
            EXPECT_EQ((*client)->origin_url.pathname(), "/");
            EXPECT_TRUE(jar_pairs(**client).empty());
            // Every accepted client follows no redirects and allows 20 seconds to connect and 40
            // in all, with no separate read limit.
            const auto& settings = (*client)->client->settings();
            EXPECT_EQ(settings.redirects, net::RedirectPolicy::None);
            EXPECT_EQ(settings.connect_timeout, std::chrono::milliseconds(20000));
            EXPECT_EQ(settings.total_timeout, std::chrono::milliseconds(40000));
            EXPECT_FALSE(settings.read_timeout.has_value());
        } else {
            ASSERT_FALSE(client.has_value());
            EXPECT_TRUE(client.error().starts_with(one.error)) << client.error();
        }
    }
    // Without an argument the built-in origin is used.
    auto built_in = open_identity_client();
    ASSERT_TRUE(built_in.has_value());
    EXPECT_EQ((*built_in)->origin_ascii, "https://id.tavro.im");
}

TEST(IdentityCookies, OnlyPiecesWithAnEqualsSignAreRestored) {
    auto client = open_identity_client().value();
    // Pieces are split on ';'. The empty piece and "c", which has no '=', are dropped. Spaces and
    // tabs around the name and value are trimmed, so " \t d = 4 " becomes d=4.
    restore_identity_cookies(*client, "a=1;;b=2;c; \t d = 4 ");
    EXPECT_EQ(jar_pairs(*client), (std::vector<std::string>{"a=1", "b=2", "d=4"}));
    // The header joins the cookies in jar order with "; ".
    EXPECT_EQ(identity_cookie_header(*client), "a=1; b=2; d=4");
    // A byte above 0x7E makes the whole header none.
    client->client->cookie_jar()->store(client->origin_url, "e=\xC3\xA9");
    EXPECT_EQ(identity_cookie_header(*client), std::nullopt);
}

class IdentityStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a headless app whose data folder is a fresh temp dir, a SessionStore, and
        // a new IdentityState that has loaded nothing.
        auto headless = platform_headless::make_headless_app(
            {.app_data_base = temp_.path(), .downloads = std::nullopt});
        app_ = headless.app;
        // The sealed session file lives in a folder named by this identifier, which is where
        // stored_file looks.
        app_->manage(std::make_shared<SessionStore>("inc.qorv.tavro"));
        state_ = IdentityState::create().value();
    }
    void TearDown() override { app_->shutdown(); }

    template <class T>
    T run(Awaitable<T> task) {
        return app_->runtime().block_on(std::move(task));
    }
    fs::path stored_file() const {
        return temp_.path() / "inc.qorv.tavro" / "identity-session.bin";
    }
    SessionFilePair pair() {
        // Resolves the session file and its key through the app, so files written here are ones
        // the state can open.
        return run(session_file_and_key(*app_, std::string(kIdentitySessionFileName))).value();
    }
    void store_header(std::string_view text) {
        ASSERT_TRUE(seal_and_write_file(pair(), bytes_of(text)).has_value());
    }
    std::optional<std::string> stored_header() {
        auto opened = open_sealed_file(pair());
        // Gives nullopt when the file is missing or does not open under the key.
        if (!opened) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(opened->data()), opened->size());
    }
    std::shared_ptr<const IdentityClient> load() {
        // The state loads only once; after the first load, each call returns that same client.
        return run(state_->load_identity_session(app_));
    }
    void save(std::shared_ptr<const IdentityClient> client, std::optional<std::string> before) {
        run(state_->save_identity_session(app_, std::move(client), std::move(before)));
    }

    testing::TempDir temp_;
    AppHandle app_;
    std::shared_ptr<IdentityState> state_;
};

TEST_F(IdentityStateTest, TheStoredCookiesAreReadOnceIntoTheFirstClient) {
    store_header("a=1; b=2");
    auto first = load();
    EXPECT_EQ(jar_pairs(*first), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_TRUE(state_->session_loaded());
    store_header("c=3");
    auto second = load();
    // The second load returns the very same client, and the rewritten file is ignored.
    EXPECT_EQ(second, first);
    EXPECT_EQ(jar_pairs(*second), (std::vector<std::string>{"a=1", "b=2"})) << "not read again";
}

// One caller of the load; what its client's jar held when it got it.
struct LoadCallers {
    // Guards jar_sizes, since the spawned tasks may run on several runtime threads.
    std::mutex mutex;
    std::vector<std::size_t> jar_sizes;
    // This is atomic so the test thread can poll it while the tasks finish.
    std::atomic<int> finished = 0;
};

Awaitable<void> load_and_look(std::shared_ptr<IdentityState> state, AppHandle app,
                              LoadCallers* callers) {
    auto client = co_await state->load_identity_session(app);
    {
        std::lock_guard lock(callers->mutex);
        callers->jar_sizes.push_back(client->client->cookie_jar()->size());
    }
    callers->finished.fetch_add(1);
}

TEST_F(IdentityStateTest, CallersThatComeDuringTheLoadWaitForIt) {
    store_header("a=1; b=2");
    constexpr int kCallers = 16;
    LoadCallers callers;
    for (int i = 0; i < kCallers; ++i) {
        // The tasks are spawned back to back, so several of them can ask while the first load is
        // still reading the file.
        app_->runtime().spawn("identity load", load_and_look(state_, app_, &callers));
    }
    // The test thread polls every 2 ms until every task has recorded its size, since the spawned
    // tasks are not awaited here.
    while (callers.finished.load() < kCallers)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Every caller saw both stored cookies, so none got the client before the file had been read
    // into it.
    for (const std::size_t size : callers.jar_sizes) EXPECT_EQ(size, 2u);
}

TEST_F(IdentityStateTest, AResetBeforeAnyLoadMeansNoLoadAtAll) {
    store_header("a=1");
    // The cookie set on this client shows whether anything carries over the reset.
    const auto before = run(state_->current_client());
    before->client->cookie_jar()->store(before->origin_url, "old=1");
    // The reset marks the session as loaded, so the stored "a=1" is never read into any client.
    ASSERT_TRUE(run(state_->reset_identity_client()).has_value());
    EXPECT_TRUE(state_->session_loaded());
    auto client = load();
    EXPECT_NE(client, before);
    EXPECT_TRUE(jar_pairs(*client).empty()) << "no cookie carried over, none loaded";
    EXPECT_EQ(jar_pairs(*before), std::vector<std::string>{"old=1"}) << "its holders keep it";
}

TEST_F(IdentityStateTest, AFileThatDoesNotOpenOrIsNotTextEndsTheOneLoad) {
    // There are two rounds. In one the file is not sealed at all; in the other it holds a sealed
    // header whose bytes are not UTF-8, which the empty content marks.
    for (const std::string& content :
         {std::string("garbage that is no sealed file"), std::string()}) {
        SCOPED_TRACE(content.empty() ? "not UTF-8" : "not sealed");
        // A new state each round gives each round its own single load.
        state_ = IdentityState::create().value();
        if (content.empty()) {
            store_header("a=\xFF\xFE");
        } else {
            testing::write_file(stored_file(), content);
        }
        EXPECT_TRUE(jar_pairs(*load()).empty());
        // A failed load neither deletes nor rewrites the file.
        EXPECT_TRUE(fs::exists(stored_file())) << "left where it is";
        store_header("a=1");
        // The load has already happened, so the valid header written afterwards is ignored.
        EXPECT_TRUE(jar_pairs(*load()).empty()) << "not tried again by this state";
    }
}

TEST_F(IdentityStateTest, ASaveWritesOnlyWhatChangedAndFollowsTheJar) {
    // save compares the jar's header now with the one passed as before. It writes or deletes the
    // file only when the two differ.
    auto client = load();
    auto jar = client->client->cookie_jar();
    // Unchanged (none and none): nothing is written, no folder is needed.
    save(client, std::nullopt);
    EXPECT_FALSE(fs::exists(stored_file()));
    // A new cookie: written.
    jar->store(client->origin_url, "s=1");
    save(client, std::nullopt);
    EXPECT_EQ(stored_header(), "s=1");
    // The same header before and after: the file is not touched, even when it says otherwise.
    store_header("stale=0");
    // The comparison uses the before argument, not the file, so the stale content stays.
    save(client, "s=1");
    EXPECT_EQ(stored_header(), "stale=0");
    // The header turns unusable (a byte above 0x7E): the file goes, nothing unprintable is stored.
    jar->store(client->origin_url, "s=\xC3\xA9");
    // The header is now unusable while before was "s=1", so they differ and the file is removed.
    save(client, "s=1");
    EXPECT_FALSE(fs::exists(stored_file()));
}

TEST_F(IdentityStateTest, AReplacedClientNeverSaves) {
    auto old_client = load();
    old_client->client->cookie_jar()->store(old_client->origin_url, "late=1");
    // After the reset the old client is no longer the current one, so saving it writes nothing,
    // even though its jar changed.
    ASSERT_TRUE(run(state_->reset_identity_client()).has_value());
    save(old_client, std::nullopt);
    EXPECT_FALSE(fs::exists(stored_file()));
}

}  // namespace
}  // namespace tavro::identity
