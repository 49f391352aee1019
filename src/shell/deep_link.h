// Deep links: URLs handed to the program from outside, turned into a sign-in return, a route of the
// front end, or nothing.
//
// A deep link arrives as the single argument of a launch: the first launch (routed by the setup
// step) or a later one that the single-instance guard folds into the running instance (routed as
// the second-instance handling hands it to the reception). Deep-link reception
// (shell/deep_link_reception.h) accepts only URLs of the configured desktop schemes ("tavro",
// "inc.qorv.tavro") and parses each once; `route_url` decides what each parsed URL means:
//   1. a sign-in return is handed to the sign-in (through the `SignInReturnHandler` that the
//      assembly registers) and never routed;
//   2. an https link of the service's web host with the path "/join", "/invite", "/invite/space",
//      "/link" or "/devices/add" (trailing "/" ignored) routes to that path and "/", with its query
//      and fragment when every byte of them is a plain printable character;
//   3. a "tavro" document link "tavro://{docs|sheets|books}[/][?id=spc_...]" routes to "/{kind}/"
//      or "/{kind}/?id={id}";
//   4. anything else is ignored with the warning "ignored a deep link that is not a Tavro route"
//      (target "tavro_app::deep_link", field link: the link cut before "?" or "#").
// A route is stored in `PendingRoute` (shell/pending_route.h), announced with "tavro://navigate"
// (payload: the route as a JSON string) and the main window is brought forward.
//
// Ownership: nothing is kept here; the route lives in the `PendingRoute` state of the App.
// Threads: `start_deep_link_routing`, `route_url`, `on_deep_link_event` and take_pending_route run
// on the main thread. The pure helpers (`route_for_url`, `is_file_id`, `strip_query_for_log`,
// `deep_link_schemes`, `deep_link_from_args`) run on any thread.
// Errors: nothing is reported to a caller; what is ignored is ignored inside (with the warning
// where one is due). take_pending_route answers null when the state's lock is poisoned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "commands/product_router.h"
#include "config/application_config.h"
#include "runtime/app.h"
#include "runtime/command_call.h"
#include "shell/pending_route.h"

namespace tavro::shell {

inline constexpr std::string_view kDeepLinkTarget = "tavro_app::deep_link";
inline constexpr std::string_view kIgnoredDeepLinkMessage =
    "ignored a deep link that is not a Tavro route";
inline constexpr std::string_view kNavigateEvent = "tavro://navigate";

// A web-link route is at most this many bytes long.
inline constexpr std::size_t kMaxRouteBytes = 2048;
// The web-link paths, compared exactly and case-sensitively, in this order.
inline constexpr std::array<std::string_view, 5> kWebLinkPaths = {
    "/join", "/invite", "/invite/space", "/link", "/devices/add"};
// The document kinds a "tavro" link may name as its host.
inline constexpr std::array<std::string_view, 3> kDocumentKinds = {"docs", "sheets", "books"};
// The scheme of document links.
inline constexpr std::string_view kDocumentLinkScheme = "tavro";

// A file id: 5 to 128 bytes, "spc_" then letters, digits, ".", "-" and "_".
inline constexpr std::string_view kFileIdPrefix = "spc_";
inline constexpr std::size_t kMinFileIdBytes = 5;
inline constexpr std::size_t kMaxFileIdBytes = 128;

[[nodiscard]] bool is_file_id(std::string_view text);

// How deep-link routing reaches the sign-in without knowing it: a managed state that the program's
// assembly registers with the sign-in's own recogniser. `take` answers true when the URL is a
// sign-in return, whether or not a flow took its code; routing then does nothing else with it.
// Without the state every URL goes on to the route rules.
struct SignInReturnHandler {
    std::function<bool(App& app, const Url& url)> take;
};

// `text` up to, not including, the first "?" or "#" (all of it when it has neither): a link as a
// warning may show it, without the tokens a query or fragment may carry.
[[nodiscard]] std::string strip_query_for_log(std::string_view text);

// The route `url` maps to as a web link or a document link, or nullopt (no rule gives a route).
// Pure: sign-in returns are not looked at here (they give no route either).
[[nodiscard]] std::optional<std::string> route_for_url(const Url& url);
// The same for a URL's text; nullopt too when it is not a URL.
[[nodiscard]] std::optional<std::string> route_for_url(std::string_view url_text);

// What `route_url` made of a URL.
enum class DeepLinkRouting : std::uint8_t { SignInReturn, Routed, Ignored };

// Routes one URL:
//   1. a sign-in return goes to the `SignInReturnHandler`, nothing else (not even a warning);
//   2. a URL that gives no route (`route_for_url`) raises "ignored a deep link that is not a
//      Tavro route", its link the URL as the parser writes it, cut before "?" or "#";
//   3. a route is stored in `PendingRoute` (when registered and its lock is sound), emitted as
//      "tavro://navigate", and the main window is brought forward.
// Main thread.
DeepLinkRouting route_url(App& app, const Url& url);
// The same for a URL held as text, parsed here: a text that is not a URL is ignored with the
// warning, and the warning's link is the text as given, cut before "?" or "#".
DeepLinkRouting route_url(App& app, std::string_view url_text);

// The reception's listener: routes each URL of a launch, in order. Answers those that were sign-in
// returns. Main thread.
std::vector<Url> on_deep_link_event(App& app, std::span<const Url> urls);

// Routes what the App's `DeepLinkReception` hears: subscribes `on_deep_link_event` for every later
// launch, then routes the current list (the launch URL, accepted before anyone listened) once. A
// sign-in return is forgotten by the reception once routing handed it over. Without the reception
// nothing happens. Main thread.
void start_deep_link_routing(const AppHandle& app);

// The desktop deep-link schemes of the configuration: plugin "deep-link" → "desktop" → "schemes"
// (the strings of that list, in order). Empty when the section is missing or not of that shape.
[[nodiscard]] std::vector<std::string> deep_link_schemes(const config::ApplicationConfig& config);

// The reading of a launch's argument list (program path first) that deep-link reception
// (shell/deep_link_reception.h) applies to the first and every later launch: skips the program
// path, takes the next argument only when it is the only one left, parses it as a URL and accepts
// it only when its scheme is one of `schemes`. The parsed URL, or nullopt.
[[nodiscard]] std::optional<Url> deep_link_from_args(std::span<const std::string> args,
                                                     std::span<const std::string> schemes);

// Command take_pending_route: takes the pending route out of `state` and answers it as a JSON
// string, or null when there is none or the lock is poisoned. Synchronous, main thread.
[[nodiscard]] CommandReply take_pending_route(std::shared_ptr<PendingRoute> state);

// Binds take_pending_route in the product router.
void register_deep_link_commands(commands::ProductRouter& router);

}  // namespace tavro::shell
