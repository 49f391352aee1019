// The session commands and identity_forget through the headless command road, with real files in a
// private data folder, a real SQLite cache and real HTTPS servers on 127.0.0.1 for the API and the
// identity service (the test's own tweak routes the built-in host names to them). A restart is a
// new App on the same data folder, whose credential store still holds the key (a keyring outlives
// the program).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/diagnostics.h"
#include "cloud/cloud_commands.h"
#include "cloud/cloud_service.h"
#include "cloud/ws_bridge_state.h"
#include "commands/product_router.h"
#include "config/service_hosts.h"
#include "identity/cache/cache_store.h"
#include "identity/http/identity_client.h"
#include "identity/http/identity_session.h"
#include "identity/session_files/sealed_file.h"
#include "identity/session_files/session_key.h"
#include "identity/session_store/session_commands.h"
#include "identity/session_store/stored_session.h"
#include "support/https_test_server.h"
#include "support/local_services.h"
#include "support/road_fixture.h"
#include "support/syscall_watch.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/wss_test_server.h"

namespace tavro::identity {
namespace {

namespace fs = std::filesystem;
using testing::HttpsTestServer;
using testing::RecordedRequest;
using testing::TestReply;

const std::string kApiHost(config::kApiHost);
const std::string kIdentityHost(config::kIdentityHost);
const std::string kNoSessionLine =
    "[session] restore: no session file (or undecryptable) \u2192 showing login\n";

std::string descriptor(std::string_view target, std::string_view method = "POST",
                       std::string_view path = "/pq/batch") {
    return R"({"target":")" + std::string(target) + R"(","method":")" + std::string(method) +
           R"(","path":")" + std::string(path) + "\"}";
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::vector<std::string> jar_pairs(const net::CookieJar& jar) {
    std::vector<std::string> out;
    for (const auto& cookie : jar.cookies()) out.push_back(cookie.name + "=" + cookie.value);
    return out;
}

// Stands a connection in the WebSocket bridge's slot, as start_ws leaves one; a sign-out must take
// it out (and retire it).
struct StandingConnection {
    std::optional<cloud::WsQueue::Receiver> receiver;

    explicit StandingConnection(cloud::CloudService& service) {
        auto [sender, queue] = cloud::WsQueue::create(cloud::kWsQueueCapacity);
        receiver.emplace(std::move(queue));
        auto slot = service.ws_bridge().slot()->lock();
        EXPECT_TRUE(slot.has_value());
        **slot = cloud::WsConnection{
            .sender = std::move(sender), .reader = {}, .writer = {}, .number = 7};
    }

    static bool stood(cloud::CloudService& service) {
        auto slot = service.ws_bridge().slot()->lock();
        return slot.has_value() && (*slot)->has_value();
    }
};

class SessionRoad : public testing::RoadFixture {
protected:
    SessionRoad() {
        cloud::register_cloud_commands(router_);
        register_session_commands(router_);
        register_identity_commands(router_);
    }

    void SetUp() override {
        api_ = std::make_unique<HttpsTestServer>(
            HttpsTestServer::Options{.certificate = ca_.issue({kApiHost})});
        identity_server_ = std::make_unique<HttpsTestServer>(
            HttpsTestServer::Options{.certificate = ca_.issue({kIdentityHost})});
        auto routes = std::make_shared<testing::LocalServices>(ca_.root_pem());
        routes->route(kApiHost, api_->port()).route(kIdentityHost, identity_server_->port());
        tweak_ = std::move(routes);
        // Each answer of either service sets a cookie of its own.
        api_->set_handler([](const RecordedRequest&) {
            return TestReply{.headers = {{"Set-Cookie", "sid=s1; Path=/; Secure; HttpOnly"}},
                             .body = "api"};
        });
        identity_server_->set_handler([](const RecordedRequest&) {
            return TestReply{.headers = {{"Set-Cookie", "idsid=i1; Path=/; Secure"}},
                             .body = "identity"};
        });
        launch();
    }

    // The program's start: the states the setup step registers, over the same data folder.
    void launch() {
        start(router_);
        platform_->folders().set_app_data_base(data_.path());
        if (stored_key_) {
            platform_->memory_credentials().set(kCredentialService, kSessionKeyAccount,
                                                *stored_key_, [](Status) {});
        }
        app_->manage(std::make_shared<SessionStore>("inc.qorv.tavro"));
        service_ =
            std::make_shared<cloud::CloudService>(tweak_, cloud::WsOptions{.tweak = ws_tweak_});
        cloud::startup_cloud_init(app_->runtime(), *service_);
        app_->manage(service_);
        identity_ = IdentityState::create(tweak_).value();
        app_->manage(identity_);
        app_->manage<cloud::IdentityLink>(identity_);
        cache_ = CacheStore::open([this]() -> Result<fs::path> { return folder(); }).value();
        app_->manage(cache_);
        connection_ = std::make_unique<StandingConnection>(*service_);
    }

    // The program ends and starts again; the keyring keeps its credential.
    void restart() {
        stored_key_ = platform_->memory_credentials().peek(kCredentialService, kSessionKeyAccount);
        app_->shutdown();
        app_.reset();
        launch();
    }

    // A WebSocket server on the API host, the upgrade as `upgrade` says, for the next launch.
    void serve_websocket(testing::WssTestServer::Upgrade upgrade) {
        ws_server_ = std::make_unique<testing::WssTestServer>(testing::WssTestServer::Options{
            .certificate = ca_.issue({kApiHost}), .upgrade = upgrade});
        auto routes = std::make_shared<testing::LocalServices>(ca_.root_pem());
        routes->route(kApiHost, ws_server_->port());
        ws_tweak_ = std::move(routes);
        app_->shutdown();
        app_.reset();
        launch();
    }

    // The WebSocket status events the page received so far.
    std::vector<std::string> ws_status_events() {
        platform_->loop().run_until_idle();
        std::vector<std::string> out;
        for (const auto& event : page().delivered_events()) {
            if (event.event == "tavro://ws-status") out.push_back(event.json_payload);
        }
        return out;
    }

    fs::path folder() const { return data_.path() / "inc.qorv.tavro"; }
    fs::path file(std::string_view name) const { return folder() / name; }

    std::string bytes_call(const std::string& request) {
        return wait_reply(
            page().page_invoke_bytes("cloud_api_bytes", {1, 2, 3}, {{"tavro-request", request}}));
    }

    std::shared_ptr<const cloud::AppService> cloud_client() {
        return app_->runtime().block_on(service_->current_client());
    }
    std::shared_ptr<const IdentityClient> identity_client() {
        return app_->runtime().block_on(identity_->current_client());
    }

    SessionFilePair pair_for(std::string_view name) {
        return app_->runtime().block_on(session_file_and_key(*app_, std::string(name))).value();
    }
    std::optional<StoredSession> stored_session() {
        return read_stored_session(pair_for(kSessionJsonFileName));
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(lines_mutex_);
        return lines_;
    }
    void clear_lines() {
        std::lock_guard lock(lines_mutex_);
        lines_.clear();
    }

    commands::ProductRouter router_;
    testing::TempDir data_;
    testing::TestCa ca_;
    std::unique_ptr<HttpsTestServer> api_;
    std::unique_ptr<HttpsTestServer> identity_server_;
    std::shared_ptr<const net::TransferTweak> tweak_;
    std::unique_ptr<testing::WssTestServer> ws_server_;
    std::shared_ptr<const net::WsTweak> ws_tweak_;
    std::optional<std::string> stored_key_;
    std::shared_ptr<cloud::CloudService> service_;
    std::shared_ptr<IdentityState> identity_;
    std::shared_ptr<CacheStore> cache_;
    std::unique_ptr<StandingConnection> connection_;
    std::mutex lines_mutex_;
    std::vector<std::string> lines_;
    ScopedDiagWriter capture_{[this](std::string_view line) {
        std::lock_guard lock(lines_mutex_);
        lines_.emplace_back(line);
    }};
};

// --- Persist and restore ---

TEST_F(SessionRoad, APersistedSessionIsRestoredAfterARestart) {
    ASSERT_TRUE(bytes_call(descriptor("api")).starts_with("bytes:"));
    EXPECT_EQ(call("persist_session", R"({"jwt":"jwt-1"})"), "ok:null");
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(file("session.json")), 0600u);
    EXPECT_FALSE(fs::exists(file("session.key"))) << "the key lives in the credential store";
    const std::string sealed = testing::read_file(file("session.json"));
    EXPECT_EQ(sealed.find("s1"), std::string::npos) << "nothing of the session in the clear";
    EXPECT_EQ(sealed.find("jwt-1"), std::string::npos);

    restart();
    EXPECT_EQ(call("restore_session"), R"(ok:{"status":"ok","token":"jwt-1"})");
    // The restored cookie goes out with the next request.
    const std::size_t before = api_->requests().size();
    ASSERT_TRUE(bytes_call(descriptor("api")).starts_with("bytes:"));
    ASSERT_EQ(api_->requests().size(), before + 1);
    EXPECT_EQ(api_->requests().back().header("cookie"), "sid=s1");
    EXPECT_TRUE(identity_->session_loaded());
    EXPECT_TRUE(lines().empty()) << lines().front();
}

// The services set their session cookies with the "__Host-" and "__Secure-" prefixes; the jar kept
// them, so a restore puts them back as they were kept, for the cloud and the identity service.
TEST_F(SessionRoad, PrefixedCookiesComeBackAfterARestart) {
    api_->set_handler([](const RecordedRequest&) {
        return TestReply{.headers = {{"Set-Cookie", "__Host-sid=abc; Path=/; Secure; HttpOnly"},
                                     {"Set-Cookie", "__Secure-t=1; Path=/; Secure"},
                                     {"Set-Cookie", "plain=2; Path=/"}}};
    });
    identity_server_->set_handler([](const RecordedRequest&) {
        return TestReply{.headers = {{"Set-Cookie", "__Host-idsid=i1; Path=/; Secure"}}};
    });
    ASSERT_TRUE(bytes_call(descriptor("api")).starts_with("bytes:"));
    ASSERT_TRUE(bytes_call(descriptor("identity")).starts_with("bytes:"));
    EXPECT_EQ(call("persist_session", R"({"jwt":"t"})"), "ok:null");

    restart();
    api_->set_handler([](const RecordedRequest&) { return TestReply{}; });
    identity_server_->set_handler([](const RecordedRequest&) { return TestReply{}; });
    EXPECT_EQ(call("restore_session"), R"(ok:{"status":"ok","token":"t"})");
    ASSERT_TRUE(bytes_call(descriptor("api")).starts_with("bytes:"));
    EXPECT_EQ(api_->requests().back().header("cookie"), "__Host-sid=abc; __Secure-t=1; plain=2");
    ASSERT_TRUE(bytes_call(descriptor("identity")).starts_with("bytes:"));
    EXPECT_EQ(identity_server_->requests().back().header("cookie"), "__Host-idsid=i1");
}

TEST_F(SessionRoad, NoSessionFileAnswersNoneAndTouchesNothing) {
    EXPECT_EQ(call("set_mode", R"({"mode":"none","config":{}})"), "ok:null");
    EXPECT_EQ(call("restore_session"), R"(ok:{"status":"none"})");
    EXPECT_EQ(lines(), std::vector<std::string>{kNoSessionLine});
    EXPECT_EQ(call("get_current_mode"), R"(ok:"\"none\"")");
    EXPECT_FALSE(identity_->session_loaded()) << "the identity session is not loaded";
    EXPECT_FALSE(fs::exists(file("session.json"))) << "restore never writes";
}

TEST_F(SessionRoad, AFileUnderAnotherKeyReadsAsNone) {
    EXPECT_EQ(call("persist_session", R"({"jwt":"jwt-1"})"), "ok:null");
    // The credential is lost: a new key is made and the old file no longer opens.
    stored_key_.reset();
    app_->shutdown();
    app_.reset();
    launch();
    EXPECT_EQ(call("restore_session"), R"(ok:{"status":"none"})");
    EXPECT_EQ(lines(), std::vector<std::string>{kNoSessionLine});
    EXPECT_TRUE(fs::exists(file("session.json"))) << "a file that does not open is left alone";
}

TEST_F(SessionRoad, RestoreSetsCloudModeUpOnlyWhenThereIsNoClient) {
    struct Case {
        std::string api_url;     // stored
        bool client_before;      // a client in force when restore runs
        std::string mode_setup;  // the set_mode call made first, if any
        std::string answer;
        std::string line;  // the one line expected, if any
    };
    const std::vector<Case> cases = {
        {"https://api.tavro.im", false, "", R"(ok:{"status":"ok","token":"t"})", ""},
        {"", false, "", R"(ok:{"status":"ok","token":"t"})", ""},
        {"https://tavro.im", false, "", R"(ok:{"status":"ok","token":"t"})", ""},
        {"https://example.com", false, "",
         R"(error:"api_url https://example.com is not a Tavro API origin")", ""},
        {"https://api.tavro.im", true,
         R"({"mode":"cloud","config":{"api_url":"https://tavro.im"}})", R"(ok:{"status":"none"})",
         "[session] restore: stored session is for https://api.tavro.im but the client points at "
         "https://tavro.im \u2192 not loaded\n"},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.api_url + (one.client_before ? " with a client" : " without a client"));
        EXPECT_EQ(
            call("set_mode", one.client_before ? one.mode_setup : R"({"mode":"none","config":{}})"),
            "ok:null");
        auto written = write_stored_session(pair_for(kSessionJsonFileName),
                                            StoredSession{"sid=s9", "t", one.api_url, false});
        ASSERT_TRUE(written.has_value()) << written.error();
        const auto before = cloud_client();
        clear_lines();
        EXPECT_EQ(call("restore_session"), one.answer);
        EXPECT_EQ(lines(), one.line.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{one.line});
        const auto after = cloud_client();
        if (one.client_before) {
            EXPECT_EQ(after, before) << "a client in force stays";
            EXPECT_TRUE(jar_pairs(*after->jar).empty());
        } else if (one.answer.starts_with("ok:")) {
            ASSERT_NE(after, nullptr);
            EXPECT_EQ(jar_pairs(*after->jar), std::vector<std::string>{"sid=s9"});
            EXPECT_EQ(after->api_url.origin(),
                      one.api_url.empty() ? "https://api.tavro.im" : one.api_url);
        } else {
            EXPECT_EQ(after, nullptr) << "a refused origin sets nothing up";
        }
    }
}

TEST_F(SessionRoad, PersistNeedsACloudClientAndReplacesAPendingMark) {
    EXPECT_EQ(call("set_mode", R"({"mode":"none","config":{}})"), "ok:null");
    EXPECT_EQ(call("persist_session", R"({"jwt":"t"})"), R"(error:"Cloud mode not initialized")");
    EXPECT_FALSE(fs::exists(file("session.json")));
    EXPECT_FALSE(
        platform_->memory_credentials().peek(kCredentialService, kSessionKeyAccount).has_value())
        << "no key is made either";
    EXPECT_EQ(call("persist_session", "{}"),
              "error:\"invalid args `jwt` for command `persist_session`: command persist_session "
              "missing required key jwt\"");

    EXPECT_EQ(call("set_mode", R"({"mode":"cloud","config":{}})"), "ok:null");
    EXPECT_EQ(call("persist_session", R"({"jwt":""})"), "ok:null");
    EXPECT_EQ(call("clear_session", R"({"pending":true})"), "ok:null");
    EXPECT_TRUE(stored_session()->logout_pending);
    EXPECT_EQ(call("persist_session", R"({"jwt":"again"})"), "ok:null");
    const auto stored = stored_session();
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(stored->logout_pending);
    EXPECT_EQ(stored->cookie, "") << "the jar held no cookie";
    EXPECT_EQ(stored->api_url, "https://api.tavro.im");
    clear_lines();
    EXPECT_EQ(call("restore_session"), R"(ok:{"status":"none"})");
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "[session] restore: stored cookie empty \u2192 showing login\n"});
}

// --- The identity cookies ---

TEST_F(SessionRoad, IdentityCookiesSurviveARestart) {
    ASSERT_TRUE(bytes_call(descriptor("identity")).starts_with("bytes:"));
    EXPECT_EQ(identity_server_->requests().back().header("cookie"), std::nullopt);
    EXPECT_EQ(mode_of(file("identity-session.bin")), 0600u);
    const std::string sealed = testing::read_file(file("identity-session.bin"));
    EXPECT_EQ(sealed.find("i1"), std::string::npos);

    restart();
    ASSERT_TRUE(bytes_call(descriptor("identity")).starts_with("bytes:"));
    EXPECT_EQ(identity_server_->requests().back().header("cookie"), "idsid=i1");

    // The service ends its session: the file goes with the last cookie.
    identity_server_->set_handler([](const RecordedRequest&) {
        return TestReply{.headers = {{"Set-Cookie", "idsid=; Path=/; Max-Age=0"}}};
    });
    ASSERT_TRUE(bytes_call(descriptor("identity")).starts_with("bytes:"));
    EXPECT_FALSE(fs::exists(file("identity-session.bin")));
}

TEST_F(SessionRoad, ARedirectOfTheIdentityServiceIsTheAnswer) {
    identity_server_->set_handler([](const RecordedRequest&) {
        return TestReply{.status = 302, .headers = {{"Location", "https://elsewhere.example/"}}};
    });
    const std::string reply = bytes_call(descriptor("identity"));
    ASSERT_TRUE(reply.starts_with("bytes:"));
    EXPECT_NE(reply.find(R"("status":302)"), std::string::npos) << reply;
    EXPECT_EQ(identity_server_->requests().size(), 1u);
}

TEST_F(SessionRoad, IdentityForgetRemovesBothFilesAndStartsAnEmptyJar) {
    ASSERT_TRUE(bytes_call(descriptor("identity")).starts_with("bytes:"));
    EXPECT_EQ(call("persist_session", R"({"jwt":"t"})"), "ok:null");
    EXPECT_EQ(call("clear_session", R"({"pending":true})"), "ok:null");
    ASSERT_TRUE(fs::exists(file("identity-logout-pending.bin")));
    const auto old_client = identity_client();

    EXPECT_EQ(call("identity_forget"), "ok:null");
    EXPECT_FALSE(fs::exists(file("identity-session.bin")));
    EXPECT_FALSE(fs::exists(file("identity-logout-pending.bin")));
    EXPECT_TRUE(fs::exists(file("session.json"))) << "the cloud session is not its business";
    EXPECT_NE(identity_client(), old_client);
    EXPECT_TRUE(jar_pairs(*identity_client()->client->cookie_jar()).empty());
    ASSERT_TRUE(bytes_call(descriptor("identity")).starts_with("bytes:"));
    EXPECT_EQ(identity_server_->requests().back().header("cookie"), std::nullopt);

    // Nothing left to remove is no error either.
    EXPECT_EQ(call("identity_forget"), "ok:null");
}

// --- Sign-out ---

struct SignOutCase {
    std::string args;
    bool pending;
    bool files;
    bool client;
};

std::string describe(const SignOutCase& c) {
    return c.args + (c.files ? " with files" : " without files") +
           (c.client ? " with a client" : " without a client");
}

TEST_F(SessionRoad, SignOutDoesWhatItsArgumentSays) {
    std::vector<SignOutCase> cases;
    for (const auto& [args, pending] :
         std::vector<std::pair<std::string, bool>>{{"{}", false},
                                                   {R"({"pending":null})", false},
                                                   {R"({"pending":false})", false},
                                                   {R"({"pending":true})", true}}) {
        for (const bool files : {false, true}) {
            for (const bool client : {false, true}) cases.push_back({args, pending, files, client});
        }
    }
    for (const SignOutCase& one : cases) {
        SCOPED_TRACE(describe(one));
        // A clean start for each case.
        app_->shutdown();
        app_.reset();
        std::error_code ignored;
        fs::remove_all(folder(), ignored);
        stored_key_.reset();
        launch();

        // The session as the case has it: cookies in both jars, the files, a cache row.
        ASSERT_TRUE(bytes_call(descriptor("api")).starts_with("bytes:"));
        if (one.files) {
            ASSERT_TRUE(bytes_call(descriptor("identity")).starts_with("bytes:"));
            EXPECT_EQ(call("persist_session", R"({"jwt":"jwt-9"})"), "ok:null");
        } else {
            identity_client()->client->cookie_jar()->store(identity_client()->origin_url,
                                                           "idsid=mem");
        }
        const auto old_cloud = cloud_client();
        if (!one.client) {
            EXPECT_EQ(call("set_mode", R"({"mode":"none","config":{}})"), "ok:null");
        }
        ASSERT_TRUE(cache_->put("p", "/x", std::vector<std::uint8_t>{1}, 1).has_value());
        const auto old_identity = identity_client();

        EXPECT_EQ(call("clear_session", one.args), "ok:null");

        EXPECT_FALSE(StandingConnection::stood(*service_)) << "the WebSocket was not stopped";
        EXPECT_EQ(cache_->get("p", "/x").value(), std::nullopt);
        if (one.pending) {
            EXPECT_TRUE(fs::exists(file("identity-logout-pending.bin")));
            EXPECT_EQ(fs::exists(file("session.json")), one.files) << "never created";
            if (one.files) {
                EXPECT_TRUE(stored_session()->logout_pending);
                EXPECT_EQ(stored_session()->jwt, "jwt-9");
            }
            EXPECT_EQ(identity_client(), old_identity);
            EXPECT_FALSE(jar_pairs(*identity_client()->client->cookie_jar()).empty());
            if (one.client) {
                EXPECT_EQ(cloud_client(), old_cloud);
                EXPECT_EQ(jar_pairs(*cloud_client()->jar), std::vector<std::string>{"sid=s1"});
            }
        } else {
            for (const auto* name :
                 {"session.json", "identity-session.bin", "identity-logout-pending.bin"}) {
                EXPECT_FALSE(fs::exists(file(name))) << name;
            }
            EXPECT_NE(identity_client(), old_identity);
            EXPECT_TRUE(jar_pairs(*identity_client()->client->cookie_jar()).empty());
            if (one.client) {
                const auto fresh = cloud_client();
                ASSERT_NE(fresh, nullptr);
                EXPECT_NE(fresh, old_cloud);
                EXPECT_EQ(fresh->api_url.href(), old_cloud->api_url.href());
                EXPECT_TRUE(jar_pairs(*fresh->jar).empty());
                EXPECT_EQ(call("get_current_mode"), R"(ok:"\"cloud\"")");
            } else {
                EXPECT_EQ(cloud_client(), nullptr) << "no client is made";
                EXPECT_EQ(call("get_current_mode"), R"(ok:"\"none\"")");
            }
        }
        // What the next start finds.
        if (one.client || one.pending) {
            const std::string restored = call("restore_session");
            if (one.pending && one.files) {
                EXPECT_EQ(restored, R"(ok:{"status":"pending","token":"jwt-9"})");
            } else {
                EXPECT_EQ(restored, R"(ok:{"status":"none"})");
            }
        }
    }
}

TEST_F(SessionRoad, ASignOutWithAnArgumentOfAnotherTypeDoesNothing) {
    EXPECT_EQ(call("persist_session", R"({"jwt":"t"})"), "ok:null");
    ASSERT_TRUE(cache_->put("p", "/x", std::vector<std::uint8_t>{1}, 1).has_value());
    const std::string reply = call("clear_session", R"({"pending":"true"})");
    EXPECT_TRUE(reply.starts_with("error:\"invalid args `pending` for command `clear_session`: "))
        << reply;
    EXPECT_TRUE(StandingConnection::stood(*service_));
    EXPECT_TRUE(fs::exists(file("session.json")));
    EXPECT_TRUE(cache_->get("p", "/x").value().has_value());
}

TEST_F(SessionRoad, AFirstSignOutMakesTheKeyBeforeRemovingAnything) {
    EXPECT_FALSE(
        platform_->memory_credentials().peek(kCredentialService, kSessionKeyAccount).has_value());
    EXPECT_EQ(call("clear_session"), "ok:null");
    EXPECT_TRUE(
        platform_->memory_credentials().peek(kCredentialService, kSessionKeyAccount).has_value());
}

TEST_F(SessionRoad, ASignOutThatCannotFindItsFilesEndsBeforeAnythingElse) {
    testing::write_file(data_.path() / "plain", "x");
    platform_->folders().set_app_data_base(data_.path() / "plain");
    ASSERT_TRUE(cache_->put("p", "/x", std::vector<std::uint8_t>{1}, 1).has_value());
    const std::string reply = call("clear_session");
    EXPECT_TRUE(reply.starts_with("error:\"mkdir: create folder ")) << reply;
    EXPECT_TRUE(StandingConnection::stood(*service_));
    EXPECT_TRUE(cache_->get("p", "/x").value().has_value());
}

// A desktop that logs in by itself leaves the login keyring locked until the user answers its unlock
// prompt, so the session key cannot be had. A complete sign-out needs only the files' paths: the
// user asked to be signed out, and is, also once the keyring is unlocked and the program starts
// again. A pending sign-out must seal its mark under the key, so it ends with the keyring's error
// before doing anything.
TEST_F(SessionRoad, ASignOutWhileTheKeyringStaysLockedStillSignsOut) {
    const std::string locked = "credential store: the item is in a locked keyring";
    struct Case {
        std::string args;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"{}", "ok:null"},
        {R"({"pending":false})", "ok:null"},
        {R"({"pending":true})", "error:\"keyring get: " + locked + "\""},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.args);
        app_->shutdown();
        app_.reset();
        std::error_code ignored;
        fs::remove_all(folder(), ignored);
        stored_key_.reset();
        launch();
        // Signed in: cookies in both jars, both files, a cache row. Then the keyring locks.
        ASSERT_TRUE(bytes_call(descriptor("api")).starts_with("bytes:"));
        ASSERT_TRUE(bytes_call(descriptor("identity")).starts_with("bytes:"));
        ASSERT_EQ(call("persist_session", R"({"jwt":"jwt-1"})"), "ok:null");
        ASSERT_TRUE(cache_->put("p", "/x", std::vector<std::uint8_t>{1}, 1).has_value());
        const auto old_cloud = cloud_client();
        const auto old_identity = identity_client();
        platform_->memory_credentials().lock_calls(locked);
        clear_lines();

        EXPECT_EQ(call("clear_session", one.args), one.answer);

        const std::string locked_line =
            "[device_key] keychain holds session-store-key in a locked keyring; no key is used or "
            "made\n";
        if (one.answer != "ok:null") {
            EXPECT_EQ(lines(), std::vector<std::string>{locked_line});
            EXPECT_TRUE(StandingConnection::stood(*service_));
            EXPECT_TRUE(cache_->get("p", "/x").value().has_value());
            EXPECT_TRUE(fs::exists(file("session.json")));
            EXPECT_EQ(cloud_client(), old_cloud);
            EXPECT_EQ(identity_client(), old_identity);
            continue;
        }
        EXPECT_EQ(
            lines(),
            (std::vector<std::string>{
                locked_line, "[session] sign-out without the session key (keyring get: " + locked +
                                 "); the session files are removed all the same\n"}));
        EXPECT_FALSE(StandingConnection::stood(*service_)) << "the WebSocket was not stopped";
        EXPECT_EQ(cache_->get("p", "/x").value(), std::nullopt);
        for (const auto* name : {"session.json", "identity-session.bin"}) {
            EXPECT_FALSE(fs::exists(file(name))) << name;
        }
        ASSERT_NE(cloud_client(), old_cloud);
        EXPECT_TRUE(jar_pairs(*cloud_client()->jar).empty());
        EXPECT_NE(identity_client(), old_identity);
        EXPECT_TRUE(jar_pairs(*identity_client()->client->cookie_jar()).empty());
        EXPECT_FALSE(fs::exists(file("session.key"))) << "no second key";

        // The user unlocks the keyring and starts the program again: still signed out.
        restart();
        EXPECT_EQ(call("restore_session"), R"(ok:{"status":"none"})");
        ASSERT_TRUE(bytes_call(descriptor("identity")).starts_with("bytes:"));
        EXPECT_EQ(identity_server_->requests().back().header("cookie"), std::nullopt);
    }
}

// An identity request that is still under way when the user signs out ends on the old client; its
// cookies must not come back into the file the sign-out removed.
TEST_F(SessionRoad, ARequestThatOutlivesASignOutNeverRevivesItsSession) {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    std::atomic<bool> arrived = false;
    identity_server_->set_handler([&](const RecordedRequest&) {
        arrived = true;
        std::unique_lock lock(mutex);
        released_cv.wait(lock, [&] { return released; });
        return TestReply{.headers = {{"Set-Cookie", "idsid=late; Path=/; Secure"}}};
    });
    auto slow = page().page_invoke_bytes("cloud_api_bytes", {},
                                         {{"tavro-request", descriptor("identity")}});
    platform_->loop().run_until([&] { return arrived.load(); }, std::chrono::seconds(60));
    ASSERT_TRUE(arrived.load());

    EXPECT_EQ(call("clear_session"), "ok:null");
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    released_cv.notify_all();
    ASSERT_TRUE(wait_reply(slow).starts_with("bytes:"));
    // The save of the finished request has run by the time its answer came back.
    EXPECT_FALSE(fs::exists(file("identity-session.bin")));
    restart();
    identity_server_->set_handler([](const RecordedRequest&) { return TestReply{}; });
    ASSERT_TRUE(bytes_call(descriptor("identity")).starts_with("bytes:"));
    EXPECT_EQ(identity_server_->requests().back().header("cookie"), std::nullopt);
}

// A document window restores while the main window signs out. Whichever comes first, the signed-out
// cookie never ends up in the client in force, and no session file is left. The restore sets out
// a varied head start after the sign-out (or before it), and the head start follows the restore's
// answers so that the rounds stay where the restore reads the file just as the sign-out removes
// it: one that still read the session moves the next restore later, one that found none earlier.
TEST_F(SessionRoad, ARestoreRacingASignOutNeverBringsTheSignedOutCookieBack) {
    struct Case {
        std::string name;
        std::string mode;  // set before each round
    };
    const std::vector<Case> cases = {
        {"cloud mode on", R"({"mode":"cloud","config":{}})"},
        {"cloud mode off", R"({"mode":"none","config":{}})"},
    };
    const auto store_session = [this] {
        return write_stored_session(pair_for(kSessionJsonFileName),
                                    StoredSession{"sid=old", "t", "", false})
            .has_value();
    };
    // How long a sign-out takes here, only to choose the steps of the head start.
    std::chrono::steady_clock::duration sign_out_length{};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(store_session());
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(call("clear_session"), "ok:null");
        sign_out_length = std::max(sign_out_length, std::chrono::steady_clock::now() - started);
    }
    const auto step = sign_out_length / 16;

    constexpr int kRounds = 250;
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        int leaks = 0;
        int read_first = 0;
        auto head_start = sign_out_length / 2;  // negative: the restore sets out first
        for (int round = 0; round < kRounds; ++round) {
            ASSERT_EQ(call("set_mode", one.mode), "ok:null");
            ASSERT_TRUE(store_session());
            // A little spread around the boundary, so that no two neighbouring rounds are alike.
            const auto wait = head_start + step * ((round % 5) - 2) / 4;
            const bool restore_first = wait.count() < 0;
            auto first = invoke(restore_first ? "restore_session" : "clear_session");
            std::this_thread::sleep_for(restore_first ? -wait : wait);
            auto second = invoke(restore_first ? "clear_session" : "restore_session");
            const std::string restored = wait_reply(restore_first ? first : second);
            const std::string signed_out = wait_reply(restore_first ? second : first);
            ASSERT_TRUE(restored.starts_with("ok:")) << restored;
            ASSERT_EQ(signed_out, "ok:null");
            const auto client = cloud_client();
            const bool cookie_back =
                client != nullptr && client->jar->cookie_header(client->api_url).has_value();
            if (cookie_back || fs::exists(file("session.json"))) ++leaks;
            // The restore still found the session: the next one sets out later, else earlier.
            const bool found = restored != R"(ok:{"status":"none"})";
            read_first += found ? 1 : 0;
            head_start += found ? step : -step;
        }
        EXPECT_EQ(leaks, 0) << "of " << kRounds << " rounds";
        // The rounds straddled the removal: some restores read the session, some came too late.
        EXPECT_GT(read_first, 0);
        EXPECT_LT(read_first, kRounds);
    }
}

// The page persists its session while a complete sign-out is under way. Whichever takes the
// session-file lock first, no "session.json" is left afterwards: a persist that came first writes
// and the sign-out removes, and one that waits behind the sign-out finds its client replaced and
// writes nothing, never the signed-out token next to the fresh client's empty jar. The sign-out is
// held at the identity-file lock (taken after the session-file lock) until the persist has either
// answered or queued for the session-file lock; the persist sets out a varied head start after the
// sign-out, following the outcomes so that the rounds stay on both sides of the moment the
// sign-out takes the session-file lock.
TEST_F(SessionRoad, APersistOverlappingASignOutLeavesNoSessionFile) {
    auto store = app_->try_state<SessionStore>();
    ASSERT_NE(store, nullptr);
    // How long a sign-out takes to reach its locks here, only to choose the steps of the head
    // start.
    std::chrono::steady_clock::duration sign_out_length{};
    for (int i = 0; i < 3; ++i) {
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(call("clear_session"), "ok:null");
        sign_out_length = std::max(sign_out_length, std::chrono::steady_clock::now() - started);
    }
    const auto step = sign_out_length / 16;

    constexpr int kRounds = 300;
    int leaks = 0;
    int persisted_first = 0;
    auto head_start = sign_out_length / 4;
    for (int round = 0; round < kRounds; ++round) {
        const auto client = cloud_client();
        ASSERT_NE(client, nullptr);
        client->jar->store(client->api_url, "sid=s1; Path=/; Secure");
        std::optional<AsyncMutexGuard> identity_files =
            app_->runtime().block_on([](std::shared_ptr<IdentityState> identity)
                                         -> Awaitable<std::optional<AsyncMutexGuard>> {
                co_return co_await identity->lock_identity_files();
            }(identity_));
        auto sign_out = invoke("clear_session");
        std::this_thread::sleep_for(head_start + step * ((round % 5) - 2) / 4);
        auto persist = invoke("persist_session", R"({"jwt":"jwt-)" + std::to_string(round) + "\"}");
        // Until the persist has answered (it came first) or waits behind the sign-out.
        platform_->loop().run_until(
            [&] { return persist->answered() || store->session_file_waiters() > 0; },
            std::chrono::seconds(60));
        const bool first = persist->answered();
        identity_files.reset();
        ASSERT_EQ(wait_reply(persist), "ok:null");
        ASSERT_EQ(wait_reply(sign_out), "ok:null");
        if (fs::exists(file("session.json"))) ++leaks;
        persisted_first += first ? 1 : 0;
        head_start += first ? step : -step;
        if (head_start.count() < 0) head_start = {};
    }
    EXPECT_EQ(leaks, 0) << "of " << kRounds << " rounds";
    // The rounds straddled the sign-out's taking of the lock.
    EXPECT_GT(persisted_first, 0);
    EXPECT_LT(persisted_first, kRounds);
}

// A start_ws still opening its socket when the connection is stopped (stop_ws, cloud mode off, or
// either sign-out) must not authenticate or store that socket afterwards: it was opened with a
// session that is over, and nothing would stop it any more.
TEST_F(SessionRoad, AStartStillConnectingWhenTheConnectionIsStoppedNeverStoresIt) {
    serve_websocket(testing::WssTestServer::Upgrade::Hold);
    struct Case {
        std::string command;
        std::string args;
    };
    const std::vector<Case> cases = {
        {"stop_ws", "{}"},
        {"set_mode", R"({"mode":"none","config":{}})"},
        {"clear_session", "{}"},
        {"clear_session", R"({"pending":true})"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& one = cases[i];
        SCOPED_TRACE(one.command + " " + one.args);
        ASSERT_EQ(call("set_mode", R"({"mode":"cloud","config":{}})"), "ok:null");
        auto start = invoke("start_ws", R"({"sid":"s1","auth":"a"})");
        auto held = ws_server_->wait_session(i);
        ASSERT_NE(held, nullptr) << "the upgrade request never came";

        EXPECT_EQ(call(one.command, one.args), "ok:null");
        held->release_upgrade();

        EXPECT_EQ(wait_reply(start), R"(error:"ws: stopped while connecting")");
        EXPECT_FALSE(StandingConnection::stood(*service_)) << "the socket was stored";
        EXPECT_TRUE(held->wait_ended()) << "the socket was left open";
        // The socket was opened with the cookie of a session that may be over: the page's auth
        // text never goes out on it.
        for (const auto& message : held->received()) {
            EXPECT_NE(message.kind, testing::WsReceived::Kind::Text)
                << "the auth text went out: " << message.payload;
        }
        EXPECT_TRUE(ws_status_events().empty()) << ws_status_events().front();
    }
    // A start after the stop connects as usual.
    ws_server_->set_upgrade(testing::WssTestServer::Upgrade::Accept);
    ASSERT_EQ(call("set_mode", R"({"mode":"cloud","config":{}})"), "ok:null");
    EXPECT_EQ(call("start_ws", R"({"sid":"s1","auth":"a"})"), "ok:null");
    EXPECT_TRUE(StandingConnection::stood(*service_));
}

// A sealed copy of the session left by a persist that was cut short (the process ended between
// writing the temporary and renaming it) is still readable with the key, which a sign-out keeps.
// The sign-out removes every temporary of the session files, and nothing else.
TEST_F(SessionRoad, ASignOutLeavesNoSealedCopyOfTheSessionBehind) {
    const std::vector<std::string> ours = {
        ".session.json.4242.0.0123456789abcdef.tmp",
        ".session.json.4243.17.00000000deadbeef.tmp",
        ".identity-session.bin.77.5.0123456789abcdef.tmp",
        ".identity-logout-pending.bin.3.1.0123456789abcdef.tmp",
    };
    const std::vector<std::string> theirs = {
        ".session.json.tmp",
        "session.json.4242.0.0123456789abcdef.tmp",
        ".session.json.4242.0.0123456789abcdef.tmp.bak",
        "..window-state.json.12.0.0123456789abcdef.tmp",
        ".cache.db.1.0.0123456789abcdef.tmp",
    };
    EXPECT_EQ(call("persist_session", R"({"jwt":"t"})"), "ok:null");
    for (const auto& name : ours) testing::write_file(file(name), "sealed");
    for (const auto& name : theirs) testing::write_file(file(name), "kept");
    // A pending sign-out keeps the session, and with it whatever is on its way to the file.
    EXPECT_EQ(call("clear_session", R"({"pending":true})"), "ok:null");
    EXPECT_TRUE(fs::exists(file(ours[0])));

    EXPECT_EQ(call("clear_session"), "ok:null");
    for (const auto& name : ours) EXPECT_FALSE(fs::exists(file(name))) << name;
    for (const auto& name : theirs) EXPECT_EQ(testing::read_file(file(name)), "kept") << name;

    // identity_forget removes the identity cookies' own temporaries, not the cloud session's.
    testing::write_file(file(ours[0]), "sealed");
    testing::write_file(file(ours[2]), "sealed");
    EXPECT_EQ(call("identity_forget"), "ok:null");
    EXPECT_TRUE(fs::exists(file(ours[0])));
    EXPECT_FALSE(fs::exists(file(ours[2])));
}

// A removal lasts through a power cut only once the folder holding the name is flushed; until
// then a sign-out could come back after a restart.
TEST_F(SessionRoad, TheRemovalsOfASignOutAreFlushedToTheDisk) {
    std::string why;
    testing::SyscallWatch* watch = testing::SyscallWatch::instance(why);
    if (watch == nullptr) GTEST_SKIP() << "no syscall watch: " << why;
    struct Case {
        std::string command;
        std::vector<std::string> removed;
    };
    const std::vector<Case> cases = {
        {"clear_session", {"session.json", "identity-session.bin", "identity-logout-pending.bin"}},
        {"identity_forget", {"identity-session.bin", "identity-logout-pending.bin"}},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.command);
        EXPECT_EQ(call("persist_session", R"({"jwt":"t"})"), "ok:null");
        ASSERT_TRUE(bytes_call(descriptor("identity")).starts_with("bytes:"));
        EXPECT_EQ(call("clear_session", R"({"pending":true})"), "ok:null");
        watch->start_recording();
        EXPECT_EQ(call(one.command), "ok:null");
        const auto calls = watch->events();
        std::size_t last_removal = calls.size();
        std::vector<std::string> removed;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].kind != testing::SyscallEvent::Kind::Remove) continue;
            const fs::path path(calls[i].path);
            // The cache's own journal comes and goes in the same folder.
            if (path.parent_path() != folder() || path.filename().string().starts_with("cache.db"))
                continue;
            removed.push_back(path.filename());
            last_removal = i;
        }
        EXPECT_EQ(removed, one.removed);
        ASSERT_LT(last_removal, calls.size());
        bool flushed = false;
        for (std::size_t i = last_removal + 1; i < calls.size(); ++i) {
            flushed = flushed || (calls[i].kind == testing::SyscallEvent::Kind::Sync &&
                                  calls[i].folder && fs::path(calls[i].path) == folder());
        }
        EXPECT_TRUE(flushed) << "the folder was not flushed after the last removal";
    }
}

// What reaches the page names a file by where it lies in the data folder, never by the user's
// home path.
TEST_F(SessionRoad, ErrorTextsNameTheirFilesWithinTheDataFolder) {
    struct Case {
        std::string command;
        std::string args;
        std::string in_the_way;  // a folder at this name
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"persist_session", R"({"jwt":"t"})", "session.json",
         R"(error:"write session: rename over session.json: Is a directory")"},
        {"clear_session", R"({"pending":true})", "identity-logout-pending.bin",
         R"(error:"write session: rename over identity-logout-pending.bin: Is a directory")"},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.command);
        fs::create_directories(file(one.in_the_way) / "inside");
        EXPECT_EQ(call(one.command, one.args), one.answer);
        fs::remove_all(file(one.in_the_way));
    }
    // The data folder itself cannot be made.
    testing::write_file(data_.path() / "plain", "x");
    platform_->folders().set_app_data_base(data_.path() / "plain");
    EXPECT_EQ(call("persist_session", R"({"jwt":"t"})"),
              R"(error:"mkdir: create folder inc.qorv.tavro: Not a directory")");
}

}  // namespace
}  // namespace tavro::identity
