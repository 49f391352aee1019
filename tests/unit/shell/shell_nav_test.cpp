// The navigation policy: the classification of URLs, the two webview hooks with their warnings, and
// the opening of links outside on threads of their own.
//
// The process-wide opener is installed once per test process (by the environment below) with a
// headless application whose recording opener shows what reached the system.
#include "shell/shell_nav.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/diagnostics.h"
#include "base/url.h"
#include "platform/headless/headless_platform.h"

namespace tavro::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = NavigationVerdict::Kind;

constexpr auto kWait = std::chrono::seconds(10);

// --- classify_url ---

struct ClassifyCase {
    std::string url;
    Kind kind;
    std::string external_url = {};  // External only: the text handed to the system
};

void PrintTo(const ClassifyCase& c, std::ostream* out) {
    *out << c.url;
}

class ClassifyUrl : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyUrl, GivesTheVerdict) {
    const ClassifyCase& c = GetParam();
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url.has_value()) << url.error();
    NavigationVerdict verdict = classify_url(*url);
    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_EQ(verdict.url, c.external_url);
}

INSTANTIATE_TEST_SUITE_P(
    AppOrigins, ClassifyUrl,
    ::testing::Values(ClassifyCase{"app://localhost/", Kind::Allow},
                      ClassifyCase{"app://localhost/channel/?x=1#y", Kind::Allow},
                      // Nothing of ours serves the loopback forms of the app origin on this
                      // platform: they are web links like any other, whatever their port or case.
                      ClassifyCase{"https://app.localhost/channel/", Kind::External,
                                   "https://app.localhost/channel/"},
                      ClassifyCase{"http://app.localhost/w/docs/", Kind::External,
                                   "http://app.localhost/w/docs/"},
                      ClassifyCase{"https://app.localhost:443/channel/", Kind::External,
                                   "https://app.localhost/channel/"},
                      ClassifyCase{"HTTPS://APP.LOCALHOST/", Kind::External,
                                   "https://app.localhost/"},
                      ClassifyCase{"https://app.localhost:8443/x", Kind::External,
                                   "https://app.localhost:8443/x"},
                      ClassifyCase{"http://localhost/", Kind::External, "http://localhost/"},
                      ClassifyCase{"app://localhost:8080/", Kind::Refuse},
                      ClassifyCase{"app://localhost.evil/", Kind::Refuse},
                      ClassifyCase{"ws://app.localhost/", Kind::Refuse}));

INSTANTIATE_TEST_SUITE_P(
    AboutAndBlob, ClassifyUrl,
    ::testing::Values(ClassifyCase{"about:blank", Kind::Allow},
                      ClassifyCase{"about:srcdoc", Kind::Allow},
                      ClassifyCase{"about:blank#top", Kind::Allow},
                      ClassifyCase{"about:config", Kind::Refuse},
                      ClassifyCase{"about:blank/x", Kind::Refuse},
                      ClassifyCase{"blob:app://localhost/0b5e-41", Kind::Allow},
                      ClassifyCase{"blob:http://app.localhost/0b5e-41", Kind::Refuse},
                      ClassifyCase{"blob:https://app.localhost/0b5e-41", Kind::Refuse},
                      ClassifyCase{"blob:app://localhost:8080/0b5e-41", Kind::Refuse},
                      ClassifyCase{"blob:https://app.localhost", Kind::Refuse},
                      ClassifyCase{"blob:https://app.localhost.evil.example/x", Kind::Refuse},
                      ClassifyCase{"blob:https://example.com/0b5e-41", Kind::Refuse}));

INSTANTIATE_TEST_SUITE_P(
    WebMailPhone, ClassifyUrl,
    ::testing::Values(
        ClassifyCase{"https://example.com/a?b=1#c", Kind::External, "https://example.com/a?b=1#c"},
        ClassifyCase{"http://example.com", Kind::External, "http://example.com/"},
        ClassifyCase{"HTTPS://Example.COM:443/x", Kind::External, "https://example.com/x"},
        ClassifyCase{"https://user:pw@example.com/", Kind::External,
                     "https://user:pw@example.com/"},
        // IPv4 shorthand is written out by the parser before it is handed on.
        ClassifyCase{"http://127.1/", Kind::External, "http://127.0.0.1/"},
        ClassifyCase{"http://0x7f.1:8080/p", Kind::External, "http://127.0.0.1:8080/p"},
        ClassifyCase{"https://[::1]/", Kind::External, "https://[::1]/"},
        ClassifyCase{"mailto:someone@example.com", Kind::External, "mailto:someone@example.com"},
        ClassifyCase{"tel:+15551234567", Kind::External, "tel:+15551234567"},
        ClassifyCase{"mailto:", Kind::Refuse}, ClassifyCase{"tel:", Kind::Refuse}));

INSTANTIATE_TEST_SUITE_P(EverythingElse, ClassifyUrl,
                         ::testing::Values(ClassifyCase{"ftp://example.com/file", Kind::Refuse},
                                           ClassifyCase{"file:///etc/passwd", Kind::Refuse},
                                           ClassifyCase{"data:text/html,<b>hi</b>", Kind::Refuse},
                                           ClassifyCase{"javascript:alert(1)", Kind::Refuse},
                                           ClassifyCase{"tavro://docs", Kind::Refuse},
                                           ClassifyCase{"chrome://settings", Kind::Refuse}));

// --- The hooks on a webview, with the process-wide opener ---

// One application for the whole process: the process-wide opener is installed once and for good.
class OpenerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        auto headless = platform_headless::make_headless_app();
        app = headless.app;
        platform = headless.platform;
        install_global_opener(app);
    }
    void TearDown() override { app->shutdown(); }

    static inline AppHandle app;
    static inline platform_headless::HeadlessPlatform* platform = nullptr;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new OpenerEnvironment);

std::vector<std::string> opened_urls() {
    return OpenerEnvironment::platform->recording_opener().opened_urls();
}

// Waits (without asserting any time) until `count` URLs reached the opener; they are handed over
// by threads of their own, in no particular order.
std::vector<std::string> wait_opened(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (opened_urls().size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return opened_urls();
}

class NavigationHooks : public ::testing::Test {
protected:
    void SetUp() override {
        platform::WindowOptions options{.label = label(), .url = "app://localhost/channel/"};
        attach_navigation_hooks(options.hooks);
        auto window = OpenerEnvironment::app->create_window(std::move(options));
        ASSERT_TRUE(window.has_value()) << window.error();
        before_ = opened_urls().size();
    }

    static std::string label() {
        return std::string("nav-") +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    platform_headless::HeadlessWebview& page() {
        return OpenerEnvironment::platform->window(label())->headless_webview();
    }
    std::string page_url() { return page().url().value_or("?"); }

    // The URLs opened since the test began, once `count` of them arrived.
    std::vector<std::string> wait_new(std::size_t count) {
        std::vector<std::string> all = wait_opened(before_ + count);
        return {all.begin() + static_cast<std::ptrdiff_t>(before_), all.end()};
    }

    WarningCapture warnings_;
    std::size_t before_ = 0;
};

TEST_F(NavigationHooks, AnAppPageLoadsInPlaceAndNothingIsOpened) {
    EXPECT_EQ(page().page_navigate("app://localhost/w/docs/"), platform::NavigationDecision::Allow);
    EXPECT_EQ(page().page_navigate("about:srcdoc"), platform::NavigationDecision::Allow);
    EXPECT_EQ(page().page_navigate("blob:app://localhost/7f0c"),
              platform::NavigationDecision::Allow);
    // The sentinel, the only URL opened, proves no other went outside.
    page().page_navigate("https://example.com/sentinel");
    EXPECT_THAT(wait_new(1), ElementsAre("https://example.com/sentinel"));
    EXPECT_THAT(warnings_.warnings(), IsEmpty());
}

TEST_F(NavigationHooks, AWebLinkOpensOutsideAndThePageStays) {
    EXPECT_EQ(page().page_navigate("https://Example.com:443/a?b#c"),
              platform::NavigationDecision::Cancel);
    EXPECT_EQ(page_url(), "app://localhost/channel/");
    EXPECT_THAT(wait_new(1), ElementsAre("https://example.com/a?b#c"));
    EXPECT_THAT(warnings_.warnings(), IsEmpty());
}

TEST_F(NavigationHooks, ALoopbackAppLinkOpensOutsideInsteadOfLoadingInTheWindow) {
    EXPECT_EQ(page().page_navigate("http://app.localhost/channel/"),
              platform::NavigationDecision::Cancel);
    EXPECT_EQ(page_url(), "app://localhost/channel/");
    EXPECT_THAT(wait_new(1), ElementsAre("http://app.localhost/channel/"));
    EXPECT_THAT(warnings_.warnings(), IsEmpty());
}

struct RefusedCase {
    std::string url;
    std::string scheme;
};

TEST_F(NavigationHooks, ARefusedNavigationWarnsWithItsScheme) {
    const std::vector<RefusedCase> cases = {
        {"ftp://example.com/f", "ftp"},
        {"file:///etc/passwd", "file"},
        {"data:text/html,hi", "data"},
        {"javascript:alert(1)", "javascript"},
        {"about:config", "about"},
        {"blob:https://example.com/1", "blob"},
        {"mailto:", "mailto"},
        // Texts that do not parse are refused too, with whatever scheme they start with.
        {"HTTPS://exa mple.com/", "https"},
        {"no scheme here", ""},
    };
    for (const RefusedCase& c : cases) {
        WarningCapture capture;
        EXPECT_EQ(page().page_navigate(c.url), platform::NavigationDecision::Cancel) << c.url;
        std::vector<Warning> raised = capture.warnings();
        ASSERT_EQ(raised.size(), 1u) << c.url;
        EXPECT_EQ(raised[0].target, "tavro_app::shell_nav");
        EXPECT_EQ(raised[0].message, "refused a navigation");
        ASSERT_NE(raised[0].field("scheme"), nullptr);
        EXPECT_EQ(*raised[0].field("scheme"), c.scheme) << c.url;
        EXPECT_EQ(raised[0].fields.size(), 1u);
    }
    EXPECT_EQ(page_url(), "app://localhost/channel/");
}

TEST_F(NavigationHooks, NewWindowsOpenOnlyExternalLinksAndWarnNever) {
    // None of these opens anything or says anything.
    page().page_open_window("app://localhost/w/docs/");
    page().page_open_window("about:blank");
    page().page_open_window("file:///etc/passwd");
    page().page_open_window("javascript:alert(1)");
    page().page_open_window("not a url");
    // Web, mail and telephone links go outside.
    page().page_open_window("https://example.com/new");
    page().page_open_window("https://app.localhost/channel/");
    page().page_open_window("mailto:a@example.com");
    page().page_open_window("tel:+4930123");
    EXPECT_THAT(wait_new(4), ::testing::UnorderedElementsAre(
                                 "https://example.com/new", "https://app.localhost/channel/",
                                 "mailto:a@example.com", "tel:+4930123"));
    EXPECT_THAT(warnings_.warnings(), IsEmpty());
    EXPECT_EQ(page_url(), "app://localhost/channel/");
}

TEST(GlobalOpener, ASecondInstallationLeavesTheFirstInPlace) {
    auto other = platform_headless::make_headless_app();
    install_global_opener(other.app);
    const std::size_t before = opened_urls().size();
    open_external("https://example.com/first-wins");
    EXPECT_EQ(wait_opened(before + 1).back(), "https://example.com/first-wins");
    EXPECT_THAT(other.platform->recording_opener().opened_urls(), IsEmpty());
    other.app->shutdown();
}

TEST(GlobalOpener, AFailureOfTheSystemHandlerIsOnlyWarnedAbout) {
    WarningCapture capture;
    auto& opener = OpenerEnvironment::platform->recording_opener();
    opener.fail_calls("no application handles mailto");
    open_with_opener(*OpenerEnvironment::app, "mailto:a@example.com");
    opener.fail_calls(std::nullopt);
    std::vector<Warning> raised = capture.warnings();
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].target, "tavro_app::shell_nav");
    EXPECT_EQ(raised[0].message, "could not open a link outside the app");
    ASSERT_NE(raised[0].field("error"), nullptr);
    EXPECT_EQ(*raised[0].field("error"), "no application handles mailto");
}

// --- The cell and its threads ---

TEST(OpenerCell, DropsEveryUrlBeforeInstallation) {
    OpenerCell cell;
    EXPECT_FALSE(cell.installed());
    cell.open("https://example.com/");  // nothing to call; must simply return
    EXPECT_FALSE(cell.install(OpenerCell::Callable{}));
    EXPECT_FALSE(cell.installed());
}

// Records the calls of the cell's callable; each call may wait until `release_at` calls arrived.
struct CallLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> urls;
    std::vector<std::string> thread_names;
    std::vector<std::thread::id> threads;
    std::size_t release_at = 0;
    int all_met = 0;  // calls that saw every other call in flight at the same time

    void record(const std::string& url) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::unique_lock lock(mutex);
        urls.push_back(url);
        thread_names.emplace_back(name);
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
        if (changed.wait_for(lock, kWait, [&] { return urls.size() >= release_at; })) ++all_met;
        changed.notify_all();
    }

    bool wait_calls(std::size_t count, int met = 0) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWait,
                                [&] { return urls.size() >= count && all_met >= met; });
    }
};

TEST(OpenerCell, OpensOnADetachedThreadNamedOpenExternal) {
    auto log = std::make_shared<CallLog>();
    OpenerCell cell;
    ASSERT_TRUE(cell.install([log](const std::string& url) { log->record(url); }));
    EXPECT_FALSE(cell.install([](const std::string&) {}));

    std::string url = "https://example.com/x";
    cell.open(url);
    url.assign("changed after the call");  // the thread has its own copy

    ASSERT_TRUE(log->wait_calls(1));
    std::lock_guard lock(log->mutex);
    EXPECT_THAT(log->urls, ElementsAre("https://example.com/x"));
    EXPECT_THAT(log->thread_names, ElementsAre("open-external"));
    EXPECT_NE(log->threads[0], std::this_thread::get_id());
}

TEST(OpenerCell, EachLinkGetsItsOwnThreadAndTheCallerNeverWaits) {
    // Each call holds its thread until all three are in flight at once: that only completes when
    // every URL has a thread of its own and `open` returned while the earlier calls still ran.
    auto log = std::make_shared<CallLog>();
    log->release_at = 3;
    OpenerCell cell;
    ASSERT_TRUE(cell.install([log](const std::string& url) { log->record(url); }));
    cell.open("https://example.com/1");
    cell.open("https://example.com/2");
    cell.open("https://example.com/3");
    ASSERT_TRUE(log->wait_calls(3, 3));
    std::lock_guard lock(log->mutex);
    EXPECT_THAT(log->urls,
                ::testing::UnorderedElementsAre("https://example.com/1", "https://example.com/2",
                                                "https://example.com/3"));
}

}  // namespace
}  // namespace tavro::shell
