// The stored session's JSON both ways (the strict reader's forms and refusals, the writer's exact
// text), restore's answer, and the two steps that meet the cloud client's jar.
#include "identity/session_store/stored_session.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "support/temp_dir.h"

namespace tavro::identity {
namespace {

// One reader input and the session it should yield; because expect_same checks presence first, a
// case with no expected session passes only when the reader refuses the text too.
struct ReadCase {
    std::string text;
    std::optional<StoredSession> expected;  // nullopt: unusable
};

// Takes the four members in the aggregate's order (cookie, jwt, api_url, logout_pending) so each
// case fits on one line.
StoredSession session(std::string cookie, std::string jwt, std::string api_url, bool pending) {
    return StoredSession{std::move(cookie), std::move(jwt), std::move(api_url), pending};
}

// The ASSERT returns early when only one side holds a session, so the dereferences below never
// reach an empty optional; every failure is labelled with the input text.
void expect_same(const std::optional<StoredSession>& got, const std::optional<StoredSession>& want,
                 const std::string& text) {
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (!want) return;
    EXPECT_EQ(got->cookie, want->cookie) << text;
    EXPECT_EQ(got->jwt, want->jwt) << text;
    EXPECT_EQ(got->api_url, want->api_url) << text;
    EXPECT_EQ(got->logout_pending, want->logout_pending) << text;
}

// Two accepted forms. The first is an object whose three string members may come in any order,
// with surrounding whitespace, an optional boolean logout_pending, and unknown members ignored
// even when repeated. The second is an array of three strings with an optional fourth boolean.
// Empty strings count as values. A known name given twice is refused, and so is a value that is
// not valid JSON, even inside an ignored member.
TEST(StoredSessionText, TheReaderTakesTwoFormsAndRefusesEverythingElse) {
    const auto full = session("a=1", "t", "https://api.tavro.im", false);
    const auto pending = session("a=1", "t", "https://api.tavro.im", true);
    const std::vector<ReadCase> cases = {
        {R"({"cookie":"a=1","jwt":"t","api_url":"https://api.tavro.im"})", full},
        {R"({"api_url":"https://api.tavro.im","jwt":"t","cookie":"a=1"})", full},
        {" \t\r\n{\"cookie\":\"a=1\",\"jwt\":\"t\",\"api_url\":\"https://api.tavro.im\"}\n ", full},
        {R"({"cookie":"a=1","jwt":"t","api_url":"https://api.tavro.im","logout_pending":true})",
         pending},
        {R"({"cookie":"a=1","jwt":"t","api_url":"https://api.tavro.im","logout_pending":false})",
         full},
        {R"({"version":2,"cookie":"a=1","jwt":"t","x":[{}],"x":null,"api_url":"https://api.tavro.im"})",
         full},
        {R"({"cookie":"","jwt":"","api_url":""})", session("", "", "", false)},
        {R"(["a=1","t","https://api.tavro.im"])", full},
        {R"(["a=1","t","https://api.tavro.im",true])", pending},
        // Unusable: a name twice, a missing or mistyped member, other values, trailing bytes.
        {R"({"cookie":"a=1","cookie":"b=2","jwt":"t","api_url":""})", std::nullopt},
        {R"({"cookie":"a=1","jwt":"t","api_url":"","logout_pending":true,"logout_pending":true})",
         std::nullopt},
        {R"({"cookie":"a=1","api_url":"https://api.tavro.im"})", std::nullopt},
        {R"({"cookie":null,"jwt":"t","api_url":""})", std::nullopt},
        {R"({"cookie":"a=1","jwt":"t","api_url":"","logout_pending":null})", std::nullopt},
        {R"({"cookie":"a=1","jwt":"t","api_url":"","logout_pending":"true"})", std::nullopt},
        {R"({"cookie":"a=1","jwt":5,"api_url":""})", std::nullopt},
        {R"({"cookie":"a=1","jwt":"t","api_url":"","other":nul})", std::nullopt},
        {R"(["a=1","t"])", std::nullopt},
        {R"(["a=1","t","https://api.tavro.im",true,1])", std::nullopt},
        {R"(["a=1","t","https://api.tavro.im","true"])", std::nullopt},
        {R"("a=1")", std::nullopt},
        {"5", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"", std::nullopt},
        {R"({"cookie":"a=1","jwt":"t","api_url":""}x)", std::nullopt},
        {R"({"cookie":"a=1","jwt":"t","api_url":""} {})", std::nullopt},
        {"\xEF\xBB\xBF{\"cookie\":\"a=1\",\"jwt\":\"t\",\"api_url\":\"\"}", std::nullopt},
        {"{\"cookie\":\"a=\xFF\",\"jwt\":\"t\",\"api_url\":\"\"}", std::nullopt},
        {"{\"cookie\":\"a=1\",\"jwt\":\"t\",\"api_url\":\"\"", std::nullopt},
    };
    // Every case runs through the same comparison, so one bad case does not hide the others.
    for (const ReadCase& one : cases)
        expect_same(parse_stored_session(one.text), one.expected, one.text);
}

// Members are written as cookie, jwt, then api_url, with the quote in the token escaped and the
// non-ASCII character left as it is. logout_pending appears only when true. The loop checks that
// the reader accepts the writer's text for both flag values.
TEST(StoredSessionText, TheWriterKeepsRecordOrderAndLeavesFalseOut) {
    EXPECT_EQ(
        stored_session_text(session("a=1; b=2", "t\"ok\u00e9", "https://api.tavro.im", false)),
        "{\"cookie\":\"a=1; b=2\",\"jwt\":\"t\\\"ok\u00e9\",\"api_url\":\"https://api.tavro.im\"}");
    EXPECT_EQ(stored_session_text(session("", "", "https://tavro.im", true)),
              R"({"cookie":"","jwt":"","api_url":"https://tavro.im","logout_pending":true})");
    for (const bool flag : {false, true}) {
        const auto written = session("sid=x", "token", "http://localhost:8080", flag);
        expect_same(parse_stored_session(stored_session_text(written)), written, "round trip");
    }
}

// The token member follows the status for ok and pending, even when it is empty. For none it is
// dropped even if one was given.
TEST(RestoreAnswer, StatusComesFirstAndNoneHasNoToken) {
    EXPECT_EQ(restore_result_json({RestoreStatus::Ok, "jwt-1"}),
              R"({"status":"ok","token":"jwt-1"})");
    EXPECT_EQ(restore_result_json({RestoreStatus::Pending, ""}),
              R"({"status":"pending","token":""})");
    EXPECT_EQ(restore_result_json({RestoreStatus::None, "ignored"}), R"({"status":"none"})");
}

// Each test builds fresh clients, and lines_ collects every diagnostic line written while the
// fixture is alive.
class ApplyTest : public ::testing::Test {
protected:
    // The default origin ends in a slash. The tests below show the client reporting and storing it
    // without that slash.
    std::shared_ptr<const cloud::AppService> client(
        std::string_view origin = "https://api.tavro.im/") {
        return cloud::build_cloud_http_client(origin).value();
    }
    // Flattens the jar to name=value strings in the jar's own order, dropping attributes, so whole
    // lists can be compared.
    static std::vector<std::string> jar_pairs(const cloud::AppService& service) {
        std::vector<std::string> out;
        for (const auto& cookie : service.jar->cookies())
            out.push_back(cookie.name + "=" + cookie.value);
        return out;
    }

    std::vector<std::string> lines_;
    // Declared after lines_, so it is destroyed first and its callback never writes into a
    // destroyed vector.
    ScopedDiagWriter capture_{[this](std::string_view line) { lines_.emplace_back(line); }};
};

// Pieces are trimmed, and empty pieces and the piece "c" with no equals sign are dropped. The
// jar's header then joins a=1 and b=2 with "; ". The token passes through unchanged and nothing is
// logged.
TEST_F(ApplyTest, PutsThePiecesThatHoldAnEqualsSignIntoTheJar) {
    auto api = client();
    const auto outcome =
        apply_stored_session(*api, session(" a=1 ;b=2;;c; ", "tok", "https://api.tavro.im", false));
    EXPECT_EQ(outcome.status, RestoreStatus::Ok);
    EXPECT_EQ(outcome.token, "tok");
    EXPECT_EQ(jar_pairs(*api), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(cloud::cloud_cookie_header(*api), "a=1; b=2");
    EXPECT_TRUE(lines_.empty());
}

// An empty cookie gives none whatever the flag. api_url must equal the client's origin text
// exactly, so a trailing slash is a mismatch. An empty api_url skips that check. A pending flag
// gives Pending and still loads the cookie.
TEST_F(ApplyTest, ReportsWhyNothingWasRestored) {
    struct Case {
        StoredSession stored;
        RestoreStatus status;
        std::string line;  // empty: none
    };
    const std::string empty_line = "[session] restore: stored cookie empty \u2192 showing login\n";
    const std::vector<Case> cases = {
        {session("", "t", "https://api.tavro.im", false), RestoreStatus::None, empty_line},
        {session("", "t", "https://api.tavro.im", true), RestoreStatus::None, empty_line},
        {session("a=1", "t", "https://tavro.im", false), RestoreStatus::None,
         "[session] restore: stored session is for https://tavro.im but the client points at "
         "https://api.tavro.im \u2192 not loaded\n"},
        {session("a=1", "t", "https://api.tavro.im/", false), RestoreStatus::None,
         "[session] restore: stored session is for https://api.tavro.im/ but the client points at "
         "https://api.tavro.im \u2192 not loaded\n"},
        {session("a=1", "t", "", false), RestoreStatus::Ok, ""},
        {session("a=1", "t", "https://api.tavro.im", true), RestoreStatus::Pending, ""},
    };
    for (const Case& one : cases) {
        // Labels each case with its written form, since StoredSession has no printer.
        SCOPED_TRACE(stored_session_text(one.stored));
        lines_.clear();
        // A fresh client per case keeps one case's cookies out of the next.
        auto api = client();
        const auto outcome = apply_stored_session(*api, one.stored);
        EXPECT_EQ(outcome.status, one.status);
        if (one.line.empty()) {
            EXPECT_TRUE(lines_.empty());
            EXPECT_EQ(jar_pairs(*api), std::vector<std::string>{"a=1"});
        } else {
            EXPECT_EQ(lines_, std::vector<std::string>{one.line});
            EXPECT_TRUE(jar_pairs(*api).empty()) << "the jar stays as it was";
        }
    }
}

// The snapshot takes the jar's request header: Path and HttpOnly are dropped and pairs are joined
// with "; ". It also takes the client's origin without its trailing slash. An empty jar gives an
// empty cookie, and the token is stored as passed.
TEST_F(ApplyTest, ASnapshotTakesTheJarsHeaderAndTheClientsOrigin) {
    auto api = client("http://localhost:8080/");
    EXPECT_EQ(stored_session_text(snapshot_session(*api, "jwt")),
              R"({"cookie":"","jwt":"jwt","api_url":"http://localhost:8080"})");
    api->jar->store(api->api_url, "sid=s1; Path=/; HttpOnly");
    api->jar->store(api->api_url, "pref=dark");
    EXPECT_EQ(stored_session_text(snapshot_session(*api, "")),
              R"({"cookie":"sid=s1; pref=dark","jwt":"","api_url":"http://localhost:8080"})");
}

}  // namespace
}  // namespace tavro::identity
