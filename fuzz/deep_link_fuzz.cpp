// Deep links and sign-in returns: the texts another process hands the shell as a launch argument
// and a later launch's arguments.
//
// The input is one URL text. Cut at its NUL bytes it is also a launch's argument list (after the
// program path), handed to the deep-link reception of a headless application that has routing
// started, the sign-in recogniser and the pending route registered as the assembly does.
//
// Properties:
//   - a sign-in return holds two tokens of the token shape, and the URL as the parser writes it is
//     the same return;
//   - a route starts with "/", is printable ASCII, at most kMaxRouteBytes long, and the URL as the
//     parser writes it gives the same route;
//   - the link a warning shows holds no query or fragment;
//   - a deep link taken from a launch is a URL of a configured scheme that parses to itself;
//   - whatever the reception hands to routing and routing keeps pending is such a route, and a
//     sign-in return does not stay in the reception's current list.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "fuzz_check.h"
#include "identity/sign_in/browser_return.h"
#include "identity/sign_in_return.h"
#include "platform/headless/headless_platform.h"
#include "shell/deep_link.h"
#include "shell/deep_link_reception.h"
#include "shell/pending_route.h"

namespace {

namespace fuzz = tavro::fuzz;
namespace shell = tavro::shell;
namespace identity = tavro::identity;
using tavro::Url;

void expect_route(const std::string& route, std::string_view input) {
    TAVRO_FUZZ_EXPECT(route.starts_with('/') && route.size() <= shell::kMaxRouteBytes,
                      "a route is a short absolute path", fuzz::printable(input));
    for (char c : route) {
        TAVRO_FUZZ_EXPECT(
            static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F,
            "a route is printable ASCII", fuzz::printable(route));
    }
}

const std::vector<std::string> kSchemes{std::string(shell::kDocumentLinkScheme),
                                        std::string(identity::kSignInReturnScheme)};

// The application as the assembly leaves it for deep links: the reception with routing started,
// the sign-in recogniser in front and the pending route; no window, so routing keeps nothing but
// the latest route.
struct Application {
    Application() : headless(tavro::platform_headless::make_headless_app()) {
        pending = std::make_shared<shell::PendingRoute>();
        headless.app->manage(pending);
        headless.app->manage(
            std::make_shared<shell::SignInReturnHandler>(&identity::take_sign_in_return));
        reception = std::make_shared<shell::DeepLinkReception>(kSchemes);
        headless.app->manage(reception);
        shell::start_deep_link_routing(headless.app);
    }
    ~Application() { headless.app->shutdown(); }

    tavro::platform_headless::HeadlessApp headless;
    std::shared_ptr<shell::PendingRoute> pending;
    std::shared_ptr<shell::DeepLinkReception> reception;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Application application;
    const auto input = fuzz::as_text(data, size);
    auto url = Url::parse(input);

    if (auto sign_in = identity::parse_sign_in_return(input)) {
        TAVRO_FUZZ_EXPECT(
            identity::is_token43(sign_in->flow) && identity::is_token43(sign_in->code),
            "a sign-in return holds two tokens", fuzz::printable(input));
        TAVRO_FUZZ_EXPECT(url && identity::parse_sign_in_return(url->href()) == sign_in,
                          "a sign-in return is the same as the parser writes it",
                          fuzz::printable(input));
    }
    if (auto route = shell::route_for_url(input)) {
        expect_route(*route, input);
        TAVRO_FUZZ_EXPECT(url && shell::route_for_url(url->href()) == route,
                          "a route is the same as the parser writes the URL",
                          fuzz::printable(input));
    }
    const std::string logged = shell::strip_query_for_log(input);
    TAVRO_FUZZ_EXPECT(logged.find_first_of("?#") == std::string::npos && input.starts_with(logged),
                      "a logged link is cut before its query", fuzz::printable(input));
    if (shell::is_file_id(input)) {
        TAVRO_FUZZ_EXPECT(input.starts_with(shell::kFileIdPrefix) &&
                              input.size() >= shell::kMinFileIdBytes &&
                              input.size() <= shell::kMaxFileIdBytes,
                          "a file id has its shape", fuzz::printable(input));
    }

    std::vector<std::string> args{"/usr/bin/tavro"};
    for (std::string_view rest = input;;) {
        const auto split = fuzz::split_at_nul(rest);
        args.emplace_back(split.head);
        if (!split.has_rest) break;
        rest = split.rest;
    }
    if (auto link = shell::deep_link_from_args(args, kSchemes)) {
        auto parsed = Url::parse(link->href());
        TAVRO_FUZZ_EXPECT(parsed && *parsed == *link, "a deep link from a launch parses to itself",
                          fuzz::printable(link->href()));
        TAVRO_FUZZ_EXPECT(link->scheme() == kSchemes[0] || link->scheme() == kSchemes[1],
                          "a deep link from a launch has a configured scheme",
                          fuzz::printable(link->href()));
    }

    if (application.reception->handle_cli(args)) {
        for (const Url& kept : application.reception->current()) {
            TAVRO_FUZZ_EXPECT(!identity::parse_sign_in_return(kept).has_value(),
                              "a sign-in return leaves the current list",
                              fuzz::printable(kept.href()));
        }
    }
    if (auto pending = application.pending->take()) expect_route(*pending, input);
    return 0;
}
