#include "shell/deep_link.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/diagnostics.h"
#include "base/form_urlencoded.h"
#include "config/service_hosts.h"
#include "shell/deep_link_reception.h"
#include "shell/windows.h"

namespace tavro::shell {

namespace {

constexpr std::string_view kFileIdKey = "id";

bool is_ascii_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The bytes a route may carry in its query and fragment: printable ASCII without the characters
// that would let a route break out of an attribute, a string or a template in the page.
bool is_route_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E) return false;
    return c != '"' && c != '<' && c != '>' && c != '\\' && c != '`';
}

// Appends `separator` and `part` when the part is present and not empty; false when it holds a
// byte a route may not carry (then no part of the link is routed).
bool append_route_part(std::string& route, char separator, std::optional<std::string_view> part) {
    if (!part || part->empty()) return true;
    if (!std::ranges::all_of(*part, is_route_byte)) return false;
    route += separator;
    route += *part;
    return true;
}

std::string_view trim_trailing_slashes(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}

// A web link of the service's web host.
std::optional<std::string> web_link_route(const Url& url) {
    // The web host itself: no port, no credentials.
    if (url.hostname() != config::kWebHost || url.port().has_value() || !url.username().empty() ||
        !url.password().empty()) {
        return std::nullopt;
    }
    // One of the fixed paths, any trailing "/" ignored (so "/" alone matches nothing).
    const std::string_view path = trim_trailing_slashes(url.pathname());
    if (std::ranges::find(kWebLinkPaths, path) == kWebLinkPaths.end()) return std::nullopt;
    // The path and "/".
    std::string route(path);
    route += '/';
    // The query and the fragment, when every byte of them is plain.
    if (!append_route_part(route, '?', url.query())) return std::nullopt;
    if (!append_route_part(route, '#', url.fragment())) return std::nullopt;
    // The limit.
    if (route.size() > kMaxRouteBytes) return std::nullopt;
    return route;
}

// A document link: "tavro://{kind}" with at most an id.
std::optional<std::string> document_link_route(const Url& url) {
    // The kind, compared exactly.
    const std::string_view kind = url.hostname();
    if (std::ranges::find(kDocumentKinds, kind) == kDocumentKinds.end()) return std::nullopt;
    // Nothing below the kind.
    if (url.pathname() != "" && url.pathname() != "/") return std::nullopt;
    // At most one "id" and no other key.
    std::optional<std::string> id;
    for (auto& [name, value] : parse_form_urlencoded(url.query().value_or(""))) {
        if (name != kFileIdKey || id.has_value()) return std::nullopt;
        id = std::move(value);
    }
    std::string route = "/";
    route += kind;
    route += '/';
    // Without an id, the kind's own page.
    if (!id) return route;
    // With one, only a file id.
    if (!is_file_id(*id)) return std::nullopt;
    route += "?id=";
    route += *id;
    // Credentials, port and fragment are not looked at.
    return route;
}

// Delivers a route: kept, announced, and the main window brought forward.
void deliver_route(App& app, std::string route) {
    // Kept for a page that is not listening yet; a poisoned lock only loses this copy.
    if (auto pending = app.try_state<PendingRoute>()) (void)pending->store(route);  // poisoned
    // Announced.
    app.emit(kNavigateEvent, route);
    // The user is shown where it leads.
    show_main_window(app);
}

// Step 2 of `route_url`: `received` is the link as the caller had it.
DeepLinkRouting ignore_link(std::string_view received) {
    const std::string link = strip_query_for_log(received);
    warn(kDeepLinkTarget, kIgnoredDeepLinkMessage, {{"link", link}});
    return DeepLinkRouting::Ignored;
}

// `route_url` on a parsed URL; `received` is what a warning shows of it.
DeepLinkRouting route_parsed(App& app, const Url& url, std::string_view received) {
    // 1. A sign-in return belongs to the sign-in, taken or not.
    if (auto sign_in = app.try_state<SignInReturnHandler>(); sign_in && sign_in->take) {
        if (sign_in->take(app, url)) return DeepLinkRouting::SignInReturn;
    }
    // 2. Not a route: said without the query and fragment.
    std::optional<std::string> route = route_for_url(url);
    if (!route) return ignore_link(received);
    // 3. A route is delivered.
    deliver_route(app, std::move(*route));
    return DeepLinkRouting::Routed;
}

}  // namespace

bool is_file_id(std::string_view text) {
    if (text.size() < kMinFileIdBytes || text.size() > kMaxFileIdBytes) return false;
    if (!text.starts_with(kFileIdPrefix)) return false;
    return std::ranges::all_of(text.substr(kFileIdPrefix.size()), [](char c) {
        return is_ascii_alnum(c) || c == '.' || c == '-' || c == '_';
    });
}

std::string strip_query_for_log(std::string_view text) {
    return std::string(before_query_or_fragment(text));
}

std::optional<std::string> route_for_url(const Url& url) {
    // Web links.
    if (url.scheme() == "https") return web_link_route(url);
    // Document links.
    if (url.scheme() == kDocumentLinkScheme) return document_link_route(url);
    // Every other scheme, the identifier's own included.
    return std::nullopt;
}

std::optional<std::string> route_for_url(std::string_view url_text) {
    // Only a URL can be a route.
    auto url = Url::parse(url_text);
    if (!url) return std::nullopt;
    return route_for_url(*url);
}

DeepLinkRouting route_url(App& app, const Url& url) {
    return route_parsed(app, url, url.href());
}

DeepLinkRouting route_url(App& app, std::string_view url_text) {
    auto url = Url::parse(url_text);
    if (!url) return ignore_link(url_text);
    return route_parsed(app, *url, url_text);
}

std::vector<Url> on_deep_link_event(App& app, std::span<const Url> urls) {
    std::vector<Url> sign_in_returns;
    for (const Url& url : urls) {
        if (route_url(app, url) == DeepLinkRouting::SignInReturn) sign_in_returns.push_back(url);
    }
    return sign_in_returns;
}

void start_deep_link_routing(const AppHandle& app) {
    auto reception = app->try_state<DeepLinkReception>();
    if (reception == nullptr) return;
    // The reception belongs to the App: weak handles keep them from holding each other.
    reception->listen([weak = WeakAppHandle(app),
                       weak_reception = std::weak_ptr(reception)](std::span<const Url> urls) {
        auto strong = weak.lock();
        if (strong == nullptr) return;
        const std::vector<Url> taken = on_deep_link_event(*strong, urls);
        if (auto heard = weak_reception.lock()) {
            for (const Url& url : taken) heard->forget(url);
        }
    });
    // The launch URL, accepted while no one listened: routed here, once.
    const std::vector<Url> launch = reception->current();
    for (const Url& url : on_deep_link_event(*app, launch)) reception->forget(url);
}

std::vector<std::string> deep_link_schemes(const config::ApplicationConfig& config) {
    std::vector<std::string> schemes;
    const nlohmann::json* settings = config.plugin_settings("deep-link");
    if (settings == nullptr || !settings->is_object()) return schemes;
    auto desktop = settings->find("desktop");
    if (desktop == settings->end() || !desktop->is_object()) return schemes;
    auto list = desktop->find("schemes");
    if (list == desktop->end() || !list->is_array()) return schemes;
    for (const nlohmann::json& scheme : *list) {
        if (scheme.is_string()) schemes.push_back(scheme.get<std::string>());
    }
    return schemes;
}

std::optional<Url> deep_link_from_args(std::span<const std::string> args,
                                       std::span<const std::string> schemes) {
    // The program path, then exactly one argument.
    if (args.size() != 2) return std::nullopt;
    auto url = Url::parse(args[1]);
    if (!url) return std::nullopt;
    if (std::ranges::find(schemes, url->scheme()) == schemes.end()) return std::nullopt;
    return std::move(*url);
}

CommandReply take_pending_route(std::shared_ptr<PendingRoute> state) {
    // A poisoned lock answers null, as an empty state does; taking empties the state.
    std::optional<std::string> route = state->take();
    if (!route) return CommandReply::null();
    return CommandReply::value(nlohmann::ordered_json(std::move(*route)));
}

void register_deep_link_commands(commands::ProductRouter& router) {
    router.add<"take_pending_route">(&take_pending_route);
}

}  // namespace tavro::shell
