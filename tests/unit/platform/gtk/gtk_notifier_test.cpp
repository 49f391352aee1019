// Toasts through the notification service, against a service the test plays on the session bus:
// one that answers, one that holds its replies, clicks with and without an activation token, and
// signals from a process that does not own the service. Needs a session bus; skipped without one.
#include "platform/gtk/gtk_notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_bus_service.h"
#include "support/main_context.h"

namespace tavro::platform_gtk {
namespace {

using testing::FakeBusService;

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterfaceXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
      <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/>
      <arg direction="out" type="u"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="ActivationToken"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// A server that answers: its capabilities, and the ids 1, 2, 3... for the toasts it shows.
FakeBusService::Answer answering(bool reads_markup) {
    auto next_id = std::make_shared<guint32>(0);
    return [reads_markup, next_id](const std::string& method, GVariant*) -> GVariant* {
        if (method == "GetCapabilities") {
            const char* with_markup[] = {"body", "body-markup", "actions", nullptr};
            const char* plain[] = {"body", "actions", nullptr};
            return g_variant_new("(^as)", reads_markup ? with_markup : plain);
        }
        return g_variant_new("(u)", ++*next_id);
    };
}

// A server that never answers.
GVariant* holding(const std::string&, GVariant*) {
    return nullptr;
}

class NotifierTest : public ::testing::Test {
protected:
    std::unique_ptr<FakeBusService> serve(FakeBusService::Answer answer, const char* name = kName) {
        std::string why_not;
        auto service =
            FakeBusService::start(name, kPath, kInterfaceXml, std::move(answer), &why_not);
        if (service == nullptr) ADD_FAILURE() << "the test's service did not start: " << why_not;
        return service;
    }

    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
    }

    // Shows `toast` and waits for its answer.
    std::string show(GtkNotifier& notifier, platform::Toast toast) {
        std::optional<Status> answer;
        notifier.show(std::move(toast), [&](Status status) { answer = std::move(status); });
        EXPECT_TRUE(testing::pump_main_context_until([&] { return answer.has_value(); }));
        if (!answer) return "unanswered";
        return *answer ? "ok" : answer->error();
    }

    platform::Toast clickable(std::string title, std::vector<std::string>& tokens) {
        return {.app_id = "inc.qorv.tavro",
                .title = std::move(title),
                .body = "",
                .sound = platform::ToastSound::Default,
                .on_activated = [&tokens](std::string_view token) { tokens.emplace_back(token); }};
    }
};

TEST_F(NotifierTest, AToastCarriesItsTextsHintsAndClickAndTheCapabilitiesAreAskedOnce) {
    struct Row {
        bool reads_markup;
        std::string body_sent;
    };
    const Row rows[] = {
        {true, "'a &amp; &lt;i&gt;b&lt;/i&gt;'"},
        {false, "'a & <i>b</i>'"},
    };
    for (const auto& row : rows) {
        auto service = serve(answering(row.reads_markup));
        ASSERT_NE(service, nullptr);
        GtkNotifier notifier("Tavro");
        std::vector<std::string> tokens;
        platform::Toast silent = clickable("<b>t</b>", tokens);
        silent.body = "a & <i>b</i>";
        silent.sound = platform::ToastSound::Silent;
        EXPECT_EQ(show(notifier, std::move(silent)), "ok");
        EXPECT_EQ(show(notifier, {.title = "plain", .sound = platform::ToastSound::Default}), "ok");
        EXPECT_EQ(service->methods(),
                  (std::vector<std::string>{"GetCapabilities", "Notify", "Notify"}));

        const std::string first = service->parameters_text(1);
        // The summary is plain text everywhere; the body is escaped only for a server that reads
        // markup in it.
        EXPECT_NE(first.find("('Tavro', uint32 0, '', '<b>t</b>', " + row.body_sent),
                  std::string::npos)
            << first;
        EXPECT_NE(first.find("['default', 'Open']"), std::string::npos) << first;
        EXPECT_NE(first.find("'desktop-entry': <'inc.qorv.tavro'>"), std::string::npos) << first;
        EXPECT_NE(first.find("'suppress-sound': <true>"), std::string::npos) << first;
        EXPECT_NE(first.find("'sender-pid': <int64 "), std::string::npos) << first;
        const std::string second = service->parameters_text(2);
        EXPECT_NE(second.find("'plain', '', @as []"), std::string::npos) << second;
        EXPECT_NE(second.find("'sound-name': <'message-new-instant'>"), std::string::npos)
            << second;
        EXPECT_EQ(second.find("desktop-entry"), std::string::npos) << second;
    }
}

// The service holds every reply: each toast is answered by the time-out, the toasts that wait for
// the same question share it, and a failed question is asked again for the next toast.
TEST_F(NotifierTest, AServiceThatNeverAnswersGivesATimeOutWithoutHoldingTheCaller) {
    auto service = serve(&holding);
    ASSERT_NE(service, nullptr);
    GtkNotifier notifier("Tavro", std::chrono::milliseconds(300));
    std::vector<std::optional<Status>> answers(3);
    for (std::size_t i = 0; i < 2; ++i) {
        notifier.show({.title = "t"}, [&answers, i](Status status) { answers[i] = status; });
    }
    // show() returned without waiting; the answers come through the loop.
    EXPECT_FALSE(answers[0].has_value());
    ASSERT_TRUE(testing::pump_main_context_until([&] { return answers[0] && answers[1]; }));
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_FALSE(*answers[i]);
        EXPECT_EQ(answers[i]->error(), "notification: Timeout was reached");
    }
    notifier.show({.title = "again"}, [&answers](Status status) { answers[2] = status; });
    ASSERT_TRUE(testing::pump_main_context_until([&] { return answers[2].has_value(); }));
    EXPECT_EQ(answers[2]->error(), "notification: Timeout was reached");
    EXPECT_EQ(service->methods(), (std::vector<std::string>{"GetCapabilities", "GetCapabilities"}));
}

// A toast has one budget for all its calls: the time its capabilities question took is gone from
// its Notify. The test's clock stands still except when the service, asked, moves it on; a toast
// whose budget went on the question is refused as timed out and never sent.
TEST_F(NotifierTest, AToastHasOneBudgetForAllItsCalls) {
    struct Row {
        const char* name;
        // How far the clock moves while the capabilities are asked.
        std::chrono::milliseconds question_took;
        std::vector<std::string> methods;
        std::string answer;
    };
    const Row rows[] = {
        {"time left after the question",
         std::chrono::milliseconds(4500),
         {"GetCapabilities", "Notify"},
         "ok"},
        {"the whole budget went on the question",
         std::chrono::milliseconds(5000),
         {"GetCapabilities"},
         "notification: Timeout was reached"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto now = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
        const auto clock = [now] {
            return std::chrono::steady_clock::time_point(
                std::chrono::steady_clock::duration(now->load()));
        };
        auto next_id = std::make_shared<guint32>(0);
        auto service = serve([now, next_id, took = row.question_took](const std::string& method,
                                                                      GVariant*) -> GVariant* {
            if (method == "GetCapabilities") {
                *now +=
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(took).count();
                const char* plain[] = {"body", "actions", nullptr};
                return g_variant_new("(^as)", plain);
            }
            return g_variant_new("(u)", ++*next_id);
        });
        ASSERT_NE(service, nullptr);
        GtkNotifier notifier("Tavro", std::chrono::milliseconds(5000), clock);
        EXPECT_EQ(show(notifier, {.title = "t"}), row.answer);
        EXPECT_EQ(service->methods(), row.methods);
    }
}

TEST_F(NotifierTest, AClickCarriesTheActivationTokenTheServerSentWithIt) {
    auto service = serve(answering(true));
    ASSERT_NE(service, nullptr);
    GtkNotifier notifier("Tavro");
    std::vector<std::string> first_clicks;
    std::vector<std::string> second_clicks;
    ASSERT_EQ(show(notifier, clickable("first", first_clicks)), "ok");    // id 1
    ASSERT_EQ(show(notifier, clickable("second", second_clicks)), "ok");  // id 2
    const std::string interface = kName;
    // Ours: the connection the notifier shares, as the process's session bus.
    GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(own, nullptr);
    const std::string own_name = g_dbus_connection_get_unique_name(own);
    g_object_unref(own);
    // Sent to this process alone, which the bus delivers whoever sends it.
    const auto click = [&](FakeBusService& from, guint32 id, const char* action,
                           const char* token) {
        if (token != nullptr) {
            from.emit(interface, "ActivationToken", g_variant_new("(us)", id, token), own_name);
        }
        from.emit(interface, "ActionInvoked", g_variant_new("(us)", id, action), own_name);
    };

    click(*service, 1, "default", "token-1");
    ASSERT_TRUE(testing::pump_main_context_until([&] { return first_clicks.size() == 1; }));
    // A later click without a token of its own does not reuse the last one.
    click(*service, 1, "default", nullptr);
    ASSERT_TRUE(testing::pump_main_context_until([&] { return first_clicks.size() == 2; }));
    EXPECT_EQ(first_clicks, (std::vector<std::string>{"token-1", ""}));

    // Signals from a process that does not own the service, and actions that are not the click,
    // do nothing; each is followed by a real click on the second toast, which comes after it.
    std::string why_not;
    auto impostor =
        FakeBusService::start("org.example.Impostor", kPath, kInterfaceXml, nullptr, &why_not);
    ASSERT_NE(impostor, nullptr) << why_not;
    click(*impostor, 1, "default", "stolen");
    click(*service, 2, "default", "token-2");
    ASSERT_TRUE(testing::pump_main_context_until([&] { return second_clicks.size() == 1; }));
    click(*service, 1, "another-action", "token-3");
    service->emit(interface, "NotificationClosed", g_variant_new("(uu)", 1U, 2U));
    click(*service, 1, "default", "token-4");
    click(*service, 2, "default", "token-5");
    ASSERT_TRUE(testing::pump_main_context_until([&] { return second_clicks.size() == 2; }));
    EXPECT_EQ(first_clicks, (std::vector<std::string>{"token-1", ""}));
    EXPECT_EQ(second_clicks, (std::vector<std::string>{"token-2", "token-5"}));
}

// Another server (one that restarted, or a different one) is asked its capabilities anew.
TEST_F(NotifierTest, ANewServerIsAskedItsCapabilitiesAgain) {
    GtkNotifier notifier("Tavro");
    // The test watches the name on the same loop as the notifier, which watched it first: when the
    // test has seen a change, so has the notifier.
    std::string owner = "unknown";
    const guint watch = g_bus_watch_name(
        G_BUS_TYPE_SESSION, kName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* now, gpointer seen) {
            *static_cast<std::string*>(seen) = now;
        },
        [](GDBusConnection*, const gchar*, gpointer seen) {
            *static_cast<std::string*>(seen) = "";
        },
        &owner, nullptr);
    {
        auto markup = serve(answering(true));
        ASSERT_NE(markup, nullptr);
        ASSERT_TRUE(
            testing::pump_main_context_until([&] { return owner == markup->unique_name(); }));
        platform::Toast toast{.title = "t", .body = "<i>x</i>"};
        EXPECT_EQ(show(notifier, std::move(toast)), "ok");
    }
    ASSERT_TRUE(testing::pump_main_context_until([&] { return owner.empty(); }));
    auto plain = serve(answering(false));
    ASSERT_NE(plain, nullptr);
    ASSERT_TRUE(testing::pump_main_context_until([&] { return owner == plain->unique_name(); }));
    EXPECT_EQ(show(notifier, {.title = "t", .body = "<i>x</i>"}), "ok");
    EXPECT_EQ(plain->methods(), (std::vector<std::string>{"GetCapabilities", "Notify"}));
    EXPECT_NE(plain->parameters_text(1).find("'<i>x</i>'"), std::string::npos)
        << plain->parameters_text(1);
    g_bus_unwatch_name(watch);
}

}  // namespace
}  // namespace tavro::platform_gtk
