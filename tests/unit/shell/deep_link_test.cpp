// Deep-link routing: which URLs become which routes, what routing does with a route (the pending
// route, the event, the main window), the warning for everything else, the reception's hand-over,
// the launch arguments and take_pending_route through the command road.
#include "shell/deep_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "base/diagnostics.h"
#include "config/application_config.h"
#include "config/embedded_config.h"
#include "config/service_hosts.h"
#include "platform/headless/headless_platform.h"
#include "shell/deep_link_reception.h"
#include "shell/pending_route.h"
#include "support/road_fixture.h"

namespace tavro::shell {

// Sits in tavro::shell, outside the anonymous namespace, and reaches PendingRoute's route_ member
// directly. Tests use it to put a live PendingRoute into the poisoned condition that store and
// take must then cope with.
struct PendingRouteTestAccess {
    // Leaves the lock poisoned, as a holder that failed inside would.
    static void poison(PendingRoute& state) {
        // If lock hands back no slot, ASSERT_TRUE returns from this void function at once, so
        // poison is only called on a slot that is actually held.
        auto slot = state.route_.lock();
        ASSERT_TRUE(slot.has_value());
        slot->poison();
    }
};

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The configured web origin as a std::string, so that cases can build links by appending a path
// with +.
const std::string kWeb(config::kWebOrigin);
// A 43-character query value, used in the link the sign-in handler claims.
const std::string kCode(43, 'c');

// --- route_for_url ---

struct RouteCase {
    // The full link handed to route_for_url.
    std::string url;
    // The exact route expected; std::nullopt means route_for_url must refuse the link.
    std::optional<std::string> route;
};

// GoogleTest prints a failing parameter with this. The URL is cut to 80 characters so the
// 2049-byte RouteLimit case stays readable.
void PrintTo(const RouteCase& c, std::ostream* out) {
    *out << c.url.substr(0, 80);
}

class RouteForUrl : public ::testing::TestWithParam<RouteCase> {};

// Every instantiation below feeds this one check, so each case is a single route_for_url call
// compared whole.
TEST_P(RouteForUrl, MapsTheLink) {
    EXPECT_EQ(route_for_url(GetParam().url), GetParam().route);
}

// Any number of trailing slashes collapses to exactly one, and paths match case-sensitively. Only
// the listed paths pass: invite takes "space" as its one sub-path, devices needs "add", and a bare
// origin or "/" gives no route.
INSTANTIATE_TEST_SUITE_P(WebLinkPaths, RouteForUrl,
                         ::testing::Values(RouteCase{kWeb + "/join", "/join/"},
                                           RouteCase{kWeb + "/join/", "/join/"},
                                           RouteCase{kWeb + "/join//", "/join/"},
                                           RouteCase{kWeb + "/JOIN", std::nullopt},
                                           RouteCase{kWeb + "/invite", "/invite/"},
                                           RouteCase{kWeb + "/invite/space", "/invite/space/"},
                                           RouteCase{kWeb + "/invite/other", std::nullopt},
                                           RouteCase{kWeb + "/link", "/link/"},
                                           RouteCase{kWeb + "/devices/add/", "/devices/add/"},
                                           RouteCase{kWeb + "/devices", std::nullopt},
                                           RouteCase{kWeb + "/join/x", std::nullopt},
                                           RouteCase{kWeb + "/", std::nullopt},
                                           RouteCase{kWeb, std::nullopt}));

// Only the default port 443 is accepted, and it is dropped from the route. Any user or password
// part, plain http, a subdomain or a foreign host gives no route.
INSTANTIATE_TEST_SUITE_P(
    WebLinkAuthority, RouteForUrl,
    ::testing::Values(
        RouteCase{kWeb + ":443/join", "/join/"}, RouteCase{kWeb + ":8443/join", std::nullopt},
        RouteCase{"https://u@" + std::string(config::kWebHost) + "/join", std::nullopt},
        RouteCase{"https://u:p@" + std::string(config::kWebHost) + "/join", std::nullopt},
        RouteCase{"https://:p@" + std::string(config::kWebHost) + "/join", std::nullopt},
        RouteCase{"http://" + std::string(config::kWebHost) + "/join", std::nullopt},
        RouteCase{"https://www." + std::string(config::kWebHost) + "/join", std::nullopt},
        RouteCase{"https://example.com/join", std::nullopt}));

// Query and fragment follow the normalised path, after its slash. An empty "?" and "#" vanish.
// Characters the parser escapes reach the route percent-encoded.
INSTANTIATE_TEST_SUITE_P(
    WebLinkQueryAndFragment, RouteForUrl,
    ::testing::Values(RouteCase{kWeb + "/join?code=abc&x=1#frag", "/join/?code=abc&x=1#frag"},
                      RouteCase{kWeb + "/invite/?t=1", "/invite/?t=1"},
                      RouteCase{kWeb + "/link#only", "/link/#only"},
                      RouteCase{kWeb + "/join?#", "/join/"},
                      // The parser's escapes are plain characters.
                      RouteCase{kWeb + "/join?q=\xC3\xA9 x", "/join/?q=%C3%A9%20x"},
                      RouteCase{kWeb + "/join?q=\"<>", "/join/?q=%22%3C%3E"},
                      // What the parser leaves as it is decides: no route, not a shorter one.
                      RouteCase{kWeb + "/join?a=\\b", std::nullopt},
                      RouteCase{kWeb + "/join?a=`b", std::nullopt},
                      RouteCase{kWeb + "/join#a\\b", std::nullopt}));

// Builds a web link whose route, not the URL itself, is route_bytes long. The route gains one byte
// over the URL (the slash after join), so the x count is route_bytes minus the 9 bytes of head.
// For 2048 that gives 2039 x's and a 2048-byte route. Callers pass at least head's length.
std::string web_link_with_route_bytes(std::size_t route_bytes) {
    const std::string head = "/join/?q=";
    return kWeb + "/join?q=" + std::string(route_bytes - head.size(), 'x');
}

// A route of exactly 2048 bytes passes. One byte more is refused outright rather than shortened.
INSTANTIATE_TEST_SUITE_P(RouteLimit, RouteForUrl,
                         ::testing::Values(RouteCase{web_link_with_route_bytes(2048),
                                                     "/join/?q=" + std::string(2048 - 9, 'x')},
                                           RouteCase{web_link_with_route_bytes(2049),
                                                     std::nullopt}));

// "spc_" plus 124 letters is 128 characters, the longest id accepted. The same id with one more
// letter (129) is refused in both the DocumentLinks and IsFileId cases.
const std::string kId128 = "spc_" + std::string(124, 'a');

INSTANTIATE_TEST_SUITE_P(
    DocumentLinks, RouteForUrl,
    ::testing::Values(
        RouteCase{"tavro://docs", "/docs/"}, RouteCase{"tavro://docs/", "/docs/"},
        RouteCase{"tavro://books", "/books/"}, RouteCase{"tavro://docs/x", std::nullopt},
        RouteCase{"tavro://docs//", std::nullopt}, RouteCase{"tavro://Docs", std::nullopt},
        RouteCase{"tavro://chats", std::nullopt}, RouteCase{"tavro:docs", std::nullopt},
        RouteCase{"tavro://sheets?id=spc_aZ09.-_", "/sheets/?id=spc_aZ09.-_"},
        RouteCase{"tavro://books/?id=spc_x", "/books/?id=spc_x"},
        RouteCase{"tavro://docs?id=spc%5Fabc", "/docs/?id=spc_abc"},
        RouteCase{"tavro://docs?id=" + kId128, "/docs/?id=" + kId128},
        RouteCase{"tavro://docs?id=" + kId128 + "a", std::nullopt},
        RouteCase{"tavro://docs?id=spc_", std::nullopt},
        RouteCase{"tavro://docs?id=abc_12", std::nullopt},
        RouteCase{"tavro://docs?id=spc_a+b", std::nullopt},
        RouteCase{"tavro://docs?id=spc_a&id=spc_b", std::nullopt},
        RouteCase{"tavro://docs?id=spc_a&x=1", std::nullopt},
        RouteCase{"tavro://docs?x", std::nullopt}, RouteCase{"tavro://docs?", "/docs/"},
        RouteCase{"tavro://docs?&", "/docs/"},
        RouteCase{"tavro://docs?&&id=spc_a&", "/docs/?id=spc_a"},
        // What a document link carries besides its kind and id is not looked at.
        RouteCase{"tavro://u:p@docs:99/?id=spc_a#frag", "/docs/?id=spc_a"}));

// Every scheme besides tavro and the web origin gives no route, including inc.qorv.tavro, which
// only the sign-in handler can claim. The empty string is refused as well.
INSTANTIATE_TEST_SUITE_P(OtherSchemes, RouteForUrl,
                         ::testing::Values(RouteCase{"inc.qorv.tavro://docs", std::nullopt},
                                           RouteCase{"inc.qorv.tavro:/join", std::nullopt},
                                           RouteCase{"mailto:a@example.com", std::nullopt},
                                           RouteCase{"not a url", std::nullopt},
                                           RouteCase{"", std::nullopt}));

// An id needs the lower-case "spc_" prefix, at least one more character, at most 128 characters in
// all, and only ASCII letters, digits and ".-_" after the prefix.
TEST(IsFileId, FollowsTheRule) {
    EXPECT_TRUE(is_file_id("spc_a"));
    EXPECT_TRUE(is_file_id("spc_A-z.9_"));
    EXPECT_TRUE(is_file_id(kId128));
    EXPECT_FALSE(is_file_id("spc_"));
    EXPECT_FALSE(is_file_id(kId128 + "a"));
    EXPECT_FALSE(is_file_id("SPC_a"));
    EXPECT_FALSE(is_file_id("spc_a/b"));
    EXPECT_FALSE(is_file_id("spc_a b"));
    EXPECT_FALSE(is_file_id("spc_\xC3\xA9"));
}

// The cut falls at whichever of '?' or '#' comes first, so the result can be empty.
TEST(StripQueryForLog, CutsAtTheFirstQueryOrFragment) {
    EXPECT_EQ(strip_query_for_log("tavro://x?secret#f"), "tavro://x");
    EXPECT_EQ(strip_query_for_log("tavro://x#f?secret"), "tavro://x");
    EXPECT_EQ(strip_query_for_log("tavro://x/y"), "tavro://x/y");
    EXPECT_EQ(strip_query_for_log("?only"), "");
}

// --- route_url on an application ---

class DeepLinkRouting : public ::testing::Test {
protected:
    // PendingRoute is managed before the hidden main window exists. Clearing the log afterwards
    // means window_actions shows only what routing does to the window.
    void SetUp() override {
        auto headless = platform_headless::make_headless_app();
        app_ = headless.app;
        platform_ = headless.platform;
        pending_ = std::make_shared<PendingRoute>();
        app_->manage(pending_);
        auto window = app_->create_window({.label = "main",
                                           .visibility = platform::Visibility::Hidden,
                                           .url = "app://localhost/"});
        ASSERT_TRUE(window.has_value()) << window.error();
        platform_->log().clear();
    }
    void TearDown() override { app_->shutdown(); }

    platform_headless::HeadlessWindow& main_window() { return *platform_->window("main"); }
    // The events delivered to the main window's webview, in delivery order.
    std::vector<platform_headless::DeliveredEvent> events() {
        return main_window().headless_webview().delivered_events();
    }
    std::vector<std::string> window_actions() {
        return platform_->log().actions_for("window:main");
    }

    // The expected navigation event carries the route as a JSON string. It is built by plain
    // quoting, so it only fits routes with no characters that JSON would escape.
    static platform_headless::DeliveredEvent navigate(const std::string& route) {
        return {"tavro://navigate", "\"" + route + "\""};
    }

    AppHandle app_;
    platform_headless::HeadlessPlatform* platform_ = nullptr;
    std::shared_ptr<PendingRoute> pending_;
    // Collects the warnings raised at any point during a test.
    WarningCapture warnings_;
};

// route_url does three things: it stores the route, sends one navigate event, and brings the
// hidden window forward in the order unminimize, show, set_focus.
TEST_F(DeepLinkRouting, ARouteIsKeptAnnouncedAndTheMainWindowComesForward) {
    route_url(*app_, kWeb + "/join?t=1");
    EXPECT_THAT(events(), ElementsAre(navigate("/join/?t=1")));
    EXPECT_THAT(window_actions(), ElementsAre("unminimize", "show", "set_focus"));
    EXPECT_TRUE(main_window().visible());
    EXPECT_TRUE(main_window().focused());
    EXPECT_THAT(warnings_.warnings(), IsEmpty());
    // Announcing does not empty the state; taking does, once.
    EXPECT_EQ(pending_->take(), "/join/?t=1");
    EXPECT_EQ(pending_->take(), std::nullopt);
}

// Each routed link sends its own event, but the second store replaces the first, so take yields
// only the later route.
TEST_F(DeepLinkRouting, OnlyTheLatestRouteWaits) {
    route_url(*app_, "tavro://docs");
    route_url(*app_, "tavro://sheets?id=spc_1");
    EXPECT_THAT(events(), ElementsAre(navigate("/docs/"), navigate("/sheets/?id=spc_1")));
    EXPECT_EQ(pending_->take(), "/sheets/?id=spc_1");
    EXPECT_EQ(pending_->take(), std::nullopt);
}

// Each case gets a fresh WarningCapture, so exactly one warning per link is checked. The link
// field is cut at the first '?' or '#', and nothing is announced, shown or stored.
TEST_F(DeepLinkRouting, AnythingElseIsIgnoredWithTheLinkCutBeforeItsQuery) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tavro://docs?id=spc_a&token=secret", "tavro://docs"},
        {"inc.qorv.tavro:/somewhere#secret", "inc.qorv.tavro:/somewhere"},
        {kWeb + "/join?a=\\b", kWeb + "/join"},
        {"not a url?x=1", "not a url"},
    };
    for (const auto& [url, link] : cases) {
        WarningCapture capture;
        route_url(*app_, url);
        std::vector<Warning> raised = capture.warnings();
        ASSERT_EQ(raised.size(), 1u) << url;
        EXPECT_EQ(raised[0].target, "tavro_app::deep_link");
        EXPECT_EQ(raised[0].message, "ignored a deep link that is not a Tavro route");
        ASSERT_NE(raised[0].field("link"), nullptr);
        EXPECT_EQ(*raised[0].field("link"), link);
    }
    EXPECT_THAT(events(), IsEmpty());
    EXPECT_THAT(window_actions(), IsEmpty());
    EXPECT_EQ(pending_->take(), std::nullopt);
}

TEST_F(DeepLinkRouting, ALinkTheSignInClaimsIsNeitherRoutedNorWarnedAbout) {
    // The sign-in is reached only through the handler the assembly registers; here it claims the
    // links of one host and records every link it is offered.
    auto offered = std::make_shared<std::vector<std::string>>();
    // The handler returns true to claim a link. A claimed link stops there: no warning, no event,
    // no window action, no stored route.
    app_->manage(std::make_shared<SignInReturnHandler>([offered](App&, const Url& url) {
        offered->emplace_back(url.href());
        return url.href().starts_with("http://127.0.0.1:");
    }));
    route_url(*app_, "http://127.0.0.1:41000/join?code=" + kCode);
    EXPECT_THAT(warnings_.warnings(), IsEmpty());
    EXPECT_THAT(events(), IsEmpty());
    EXPECT_THAT(window_actions(), IsEmpty());
    EXPECT_EQ(pending_->take(), std::nullopt);

    // A link it does not claim goes on to the route rules.
    route_url(*app_, "tavro://books");
    EXPECT_THAT(events(), ElementsAre(navigate("/books/")));
    EXPECT_THAT(*offered,
                ElementsAre("http://127.0.0.1:41000/join?code=" + kCode, "tavro://books"));
}

// Once the lock is poisoned, store reports LockPoisoned instead of throwing. Routing still
// announces and raises the window, and take yields nothing.
TEST_F(DeepLinkRouting, APoisonedPendingRouteStillAnnouncesAndShows) {
    PendingRouteTestAccess::poison(*pending_);
    EXPECT_EQ(pending_->store("/x/"), RouteStored::LockPoisoned);
    route_url(*app_, "tavro://books");
    EXPECT_THAT(events(), ElementsAre(navigate("/books/")));
    EXPECT_THAT(window_actions(), ElementsAre("unminimize", "show", "set_focus"));
    EXPECT_EQ(pending_->take(), std::nullopt);
}

Url parsed(std::string_view text) {
    auto url = Url::parse(text);
    EXPECT_TRUE(url.has_value()) << text;
    return std::move(url).value();
}

TEST_F(DeepLinkRouting, TheListenerRoutesEachUrlInOrderAndAnswersTheSignInReturns) {
    app_->manage(std::make_shared<SignInReturnHandler>(
        [](App&, const Url& url) { return url.scheme() == "inc.qorv.tavro"; }));
    const std::vector<Url> urls = {parsed("tavro://Docs"), parsed("inc.qorv.tavro:/auth/identity"),
                                   parsed("tavro://sheets")};
    EXPECT_THAT(on_deep_link_event(*app_, urls), ElementsAre(urls[1]));
    EXPECT_THAT(warnings_.warnings(),
                ElementsAre(::testing::Field(&Warning::message,
                                             "ignored a deep link that is not a Tavro route")));
    EXPECT_THAT(events(), ElementsAre(navigate("/sheets/")));
}

// The reception parses a launch's URL once; routing and its warning see it as the parser writes it
// (scheme in lower case, the default port dropped), the launch URL once routing starts and a later
// one as it arrives.
TEST_F(DeepLinkRouting, TheReceptionHandsRoutingEachUrlAsTheParserWritesIt) {
    const std::vector<std::string> schemes = {"tavro", "https"};
    // The reception accepts only URLs of these schemes from command-line arguments.
    auto reception = std::make_shared<DeepLinkReception>(schemes);
    app_->manage(reception);
    // A URL received before start_deep_link_routing is held rather than routed.
    ASSERT_TRUE(reception->handle_cli(std::vector<std::string>{"tavro", "TAVRO://docs?id=spc_1"}));
    EXPECT_THAT(events(), IsEmpty()) << "no one listens before routing starts";

    // Starting routing hands the held launch URL on; its scheme arrives lower-cased, which is why
    // the docs route matches.
    start_deep_link_routing(app_);
    EXPECT_THAT(events(), ElementsAre(navigate("/docs/?id=spc_1")));

    // Upper-case scheme and the explicit default port: the parser writes both away, so this link
    // routes to "/link/".
    const std::string web_link = "HTTPS://" + std::string(config::kWebHost) + ":443/link";
    ASSERT_TRUE(reception->handle_cli(std::vector<std::string>{"tavro", web_link}));
    EXPECT_THAT(events(), ElementsAre(navigate("/docs/?id=spc_1"), navigate("/link/")));
    // current() holds only the latest URL the reception received, as parsed.
    EXPECT_THAT(reception->current(), ElementsAre(parsed(web_link)));

    ASSERT_TRUE(reception->handle_cli(std::vector<std::string>{"tavro", "TAVRO://chats?t=1"}));
    std::vector<Warning> raised = warnings_.warnings();
    ASSERT_EQ(raised.size(), 1u);
    ASSERT_NE(raised[0].field("link"), nullptr);
    // The warning shows the parser's lower-case scheme with the query cut off. No third navigate
    // event follows.
    EXPECT_EQ(*raised[0].field("link"), "tavro://chats");
    EXPECT_EQ(events().size(), 2u);
}

// --- Launch arguments ---

TEST(DeepLinkSchemes, AreReadFromTheCompiledInConfiguration) {
    // Parses the configuration text compiled into the binary; the deep-link schemes are read from
    // it in the listed order.
    auto config = config::ApplicationConfig::parse(config::embedded_config().application.text);
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_THAT(deep_link_schemes(*config), ElementsAre("tavro", "inc.qorv.tavro"));
}

// Exactly two arguments count: the program name and one URL. The URL's scheme must be a configured
// one, compared after the parser lower-cases it, so an https web link or a flag is refused.
TEST(DeepLinkFromArgs, TakesOnlyTheSingleArgumentOfAConfiguredScheme) {
    const std::vector<std::string> schemes = {"tavro", "inc.qorv.tavro"};
    using Args = std::vector<std::string>;
    auto read = [&](const Args& args) -> std::optional<std::string> {
        auto url = deep_link_from_args(args, schemes);
        if (!url) return std::nullopt;
        return std::string(url->href());
    };
    EXPECT_EQ(read({"tavro", "tavro://docs"}), "tavro://docs");
    EXPECT_EQ(read({"tavro", "INC.QORV.TAVRO:/auth/identity"}), "inc.qorv.tavro:/auth/identity");
    EXPECT_EQ(read({}), std::nullopt);
    EXPECT_EQ(read({"tavro"}), std::nullopt);
    EXPECT_EQ(read({"tavro", "tavro://docs", "tavro://books"}), std::nullopt);
    EXPECT_EQ(read({"tavro", kWeb + "/join"}), std::nullopt);
    EXPECT_EQ(read({"tavro", "--flag"}), std::nullopt);
}

// --- take_pending_route through the command road ---

class TakePendingRoute : public testing::RoadFixture {};

// call answers "ok:" or "error:" followed by JSON. take_pending_route gives null before any route,
// the stored route once, then null. After poisoning, routing no longer stores anything, so the
// answer stays null.
TEST_F(TakePendingRoute, AnswersTheRouteOnceThenNull) {
    start(app::product_router());
    auto pending = std::make_shared<PendingRoute>();
    app_->manage(pending);
    EXPECT_EQ(call("take_pending_route"), "ok:null");
    route_url(*app_, "tavro://docs?id=spc_9");
    EXPECT_EQ(call("take_pending_route"), "ok:\"/docs/?id=spc_9\"");
    EXPECT_EQ(call("take_pending_route"), "ok:null");
    PendingRouteTestAccess::poison(*pending);
    route_url(*app_, "tavro://docs");
    EXPECT_EQ(call("take_pending_route"), "ok:null");
}

// Without a managed PendingRoute the command fails with the road's own message about unmanaged
// state, shown here verbatim.
TEST_F(TakePendingRoute, WithoutTheStateAnswersTheRoadsError) {
    start(app::product_router());
    EXPECT_EQ(call("take_pending_route"),
              "error:\"state not managed for field `state` on command `take_pending_route`. You "
              "must call `.manage()` before using this command\"");
}

}  // namespace
}  // namespace tavro::shell
