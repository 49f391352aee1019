#include "shell/shell_nav.h"

#include <pthread.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "base/diagnostics.h"

namespace tavro::shell {

namespace {

bool is_app_origin(std::string_view origin) {
    return origin == kAppOriginOwnScheme;
}

// A blob's inner text names the page that made it: "blob:app://localhost/3f2a...".
bool is_app_blob(std::string_view inner) {
    return inner.size() > kAppOriginOwnScheme.size() && inner.starts_with(kAppOriginOwnScheme) &&
           inner[kAppOriginOwnScheme.size()] == '/';
}

bool is_scheme_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_scheme_byte(char c) {
    return is_scheme_start(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme of a text that did not parse, lower-cased as a parser would have written it; empty
// when the text does not start with one.
std::string scheme_of_text(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_scheme_start(text[0])) return {};
    std::string scheme(text.substr(0, colon));
    if (!std::ranges::all_of(scheme, is_scheme_byte)) return {};
    std::ranges::transform(scheme, scheme.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return scheme;
}

void warn_refused(std::string_view scheme) {
    warn(kShellNavTarget, kRefusedNavigationMessage, {{"scheme", scheme}});
}

}  // namespace

NavigationVerdict classify_url(const Url& url) {
    const std::string_view scheme = url.scheme();
    // Frames the page builds itself.
    if (scheme == "about") {
        const bool own_frame = url.pathname() == "blank" || url.pathname() == "srcdoc";
        return own_frame ? NavigationVerdict::allow() : NavigationVerdict::refuse();
    }
    // Blobs the front end made.
    if (scheme == "blob") {
        return is_app_blob(url.pathname()) ? NavigationVerdict::allow()
                                           : NavigationVerdict::refuse();
    }
    // The front end's own pages.
    if (std::optional<std::string> origin = url.tuple_origin(); origin && is_app_origin(*origin)) {
        return NavigationVerdict::allow();
    }
    // Links the system's handlers understand; nothing else.
    if ((scheme == "tel" || scheme == "mailto") && !url.pathname().empty()) {
        return NavigationVerdict::external(std::string(url.href()));
    }
    if ((scheme == "http" || scheme == "https") && !url.hostname().empty()) {
        return NavigationVerdict::external(std::string(url.href()));
    }
    return NavigationVerdict::refuse();
}

bool check_navigation(const Url& url) {
    // Classify it.
    NavigationVerdict verdict = classify_url(url);
    switch (verdict.kind) {
        case NavigationVerdict::Kind::Allow:
            // Let it load.
            return true;
        case NavigationVerdict::Kind::External:
            // Open it outside; the page stays where it is.
            open_external(verdict.url);
            return false;
        case NavigationVerdict::Kind::Refuse:
            // Say what was refused.
            warn_refused(url.scheme());
            return false;
    }
    return false;
}

void on_new_window(const Url& url) {
    // Classify it. Only an external link does anything. The window itself is never made:
    // the platform refuses every request whatever this hook does.
    NavigationVerdict verdict = classify_url(url);
    if (verdict.kind == NavigationVerdict::Kind::External) open_external(verdict.url);
}

platform::NavigationDecision navigation_hook(std::string_view url_text) {
    auto url = Url::parse(url_text);
    if (!url) {
        warn_refused(scheme_of_text(url_text));
        return platform::NavigationDecision::Cancel;
    }
    return check_navigation(*url) ? platform::NavigationDecision::Allow
                                  : platform::NavigationDecision::Cancel;
}

void new_window_hook(std::string_view url_text) {
    auto url = Url::parse(url_text);
    if (url) on_new_window(*url);
}

void attach_navigation_hooks(platform::WebviewHooks& hooks) {
    hooks.on_navigation = &navigation_hook;
    hooks.on_new_window = &new_window_hook;
}

bool OpenerCell::install(Callable callable) {
    if (!callable) return false;
    auto filled = std::make_shared<const Callable>(std::move(callable));
    std::shared_ptr<const Callable> empty;
    return callable_.compare_exchange_strong(empty, std::move(filled));
}

bool OpenerCell::installed() const {
    return callable_.load() != nullptr;
}

void OpenerCell::open(std::string_view url) const {
    // 1. Nothing installed yet: the URL is dropped.
    std::shared_ptr<const Callable> callable = callable_.load();
    if (!callable) return;
    // 2. A thread of its own per URL, holding its own copies, so the caller never waits for the
    //    system's handler. A thread that cannot start drops the URL, with a line saying so.
    try {
        std::thread([callable = std::move(callable), text = std::string(url)] {
            pthread_setname_np(pthread_self(), kOpenExternalThreadName.data());
            try {
                (*callable)(text);
            } catch (...) {
                // Nothing can be told from this thread, and it must not end the process.
            }
        }).detach();
    } catch (const std::exception& error) {
        diag_line(DiagTag::Shell,
                  with_context(kOpenFailedMessage,
                               with_context("could not start a thread", error.what())));
    }
    // 3. Return at once.
}

OpenerCell& process_opener() {
    // Never destroyed: a detached "open-external" thread may still read it during exit.
    static OpenerCell* const cell = new OpenerCell();
    return *cell;
}

void install_global_opener(const AppHandle& app) {
    if (app == nullptr) return;
    // The callable owns its handle of the application. The first installation wins.
    process_opener().install([app](const std::string& url) { open_with_opener(*app, url); });
}

void open_external(std::string_view url) {
    process_opener().open(url);
}

void open_with_opener(App& app, std::string_view url) {
    // The system's default handler, no particular program. A failure is only reported, once
    // the opener knows it; nothing here waits for the handler.
    app.platform().opener().open_url(url, [](Status opened) {
        if (!opened) warn(kShellNavTarget, kOpenFailedMessage, {{"error", opened.error()}});
    });
}

}  // namespace tavro::shell
