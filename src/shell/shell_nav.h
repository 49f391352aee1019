// The navigation policy of every webview, and the opening of links outside the program.
//
// The webviews show only the front end. Every navigation a page starts and every request of a page
// to open a new window passes through `classify_url` first:
//   - a URL of the application's own origin ("app://localhost", an "about:blank" or "about:srcdoc"
//     frame, a blob of "app://localhost") may load in place;
//   - a web link (http, https with a host) and a mail or telephone link (mailto, tel with something
//     after the colon) are handed to the system's default handler, and the webview stays where it
//     is. "http://app.localhost" and "https://app.localhost" are web links like any other here:
//     nothing of ours serves them on this platform, so inside the window they would show whatever
//     answers on the loopback interface;
//   - everything else (file, data, javascript, ftp, blob of other sites, ...) is refused.
// New-window requests are always refused: the webviews never open windows of their own; an
// external link in one is still opened outside.
//
// Opening outside goes through a process-wide opener that the setup step installs once, before the
// first webview exists (`install_global_opener`); each URL is opened on a short-lived detached
// thread named "open-external", so a hook returns at once whatever the system's handler does.
// Before installation `open_external` drops every URL.
//
// Ownership: the process-wide opener cell lives for the whole process; the callable in it holds a
// handle of the application, so the App it was installed with lives as long as the process. The
// hooks keep no state.
// Threads: `classify_url` is pure (any thread). The hooks run on the main thread and never block.
// `open_external` may be called from any thread; `install_global_opener` on the main thread during
// setup; the cell is read afterwards from any thread without a lock.
// Errors: none come back to a caller. A refused navigation raises the warning "refused a
// navigation" (field scheme); an opener failure raises "could not open a link outside the app"
// (field error); both under the target "tavro_app::shell_nav". A thread that cannot be started
// drops its URL with the line "[shell] could not open a link outside the app: ...".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/url.h"
#include "runtime/app.h"
#include "runtime/platform_webview.h"

namespace tavro::shell {

inline constexpr std::string_view kShellNavTarget = "tavro_app::shell_nav";
inline constexpr std::string_view kRefusedNavigationMessage = "refused a navigation";
inline constexpr std::string_view kOpenFailedMessage = "could not open a link outside the app";
// The name of each thread that hands one URL to the system (at most 15 bytes, as Linux allows).
inline constexpr std::string_view kOpenExternalThreadName = "open-external";

// The app origin, without a trailing "/": the own scheme with the host "localhost", the one origin
// the pages are served under on this platform.
inline constexpr std::string_view kAppOriginOwnScheme = "app://localhost";

// What is to become of a URL a page wants to load.
struct NavigationVerdict {
    enum class Kind {
        Allow,     // the webview may load it
        External,  // open `url` outside the program; the webview stays where it is
        Refuse,    // nothing is to happen
    };
    Kind kind = Kind::Refuse;
    // External only: the URL's full text as the parser writes it.
    std::string url{};

    [[nodiscard]] static NavigationVerdict allow() { return {Kind::Allow, {}}; }
    [[nodiscard]] static NavigationVerdict external(std::string url) {
        return {Kind::External, std::move(url)};
    }
    [[nodiscard]] static NavigationVerdict refuse() { return {Kind::Refuse, {}}; }

    friend bool operator==(const NavigationVerdict&, const NavigationVerdict&) = default;
};

// Classifies a parsed URL. Pure.
//   1. "about": Allow for the path "blank" or "srcdoc", else Refuse.
//   2. "blob": Allow when the inner text starts with the app origin and "/", else Refuse.
//   3. Any other scheme with a non-empty host whose origin text is the app origin: Allow.
//   4. "tel"/"mailto" with a non-empty path, "http"/"https" with a non-empty host: External.
//      Anything else: Refuse.
[[nodiscard]] NavigationVerdict classify_url(const Url& url);

// The navigation hook: true lets the navigation happen. An external URL is opened outside
// (`open_external`) and answers false; a refused one raises "refused a navigation" with its scheme
// and answers false. Main thread.
bool check_navigation(const Url& url);

// The new-window hook: the request is always refused (there is nothing to answer). An external URL
// is opened outside; an allowed or refused one does nothing and raises nothing. Main thread.
void on_new_window(const Url& url);

// The same two hooks for a URL's text, as the platform's webviews hand it over. A text that does
// not parse is refused: the navigation hook cancels it and warns with the text's scheme (empty when
// it has none); the new-window hook does nothing.
[[nodiscard]] platform::NavigationDecision navigation_hook(std::string_view url_text);
void new_window_hook(std::string_view url_text);

// Sets `hooks.on_navigation` and `hooks.on_new_window` to the two hooks above (the download hook is
// left as it is). For the main window and every document window.
void attach_navigation_hooks(platform::WebviewHooks& hooks);

// A once-only cell holding the callable that opens a URL outside. Empty until `install`; the first
// installation wins and stays for the cell's life. `open` may run from any thread: reading the cell
// takes no lock.
class OpenerCell {
public:
    using Callable = std::function<void(const std::string& url)>;

    OpenerCell() = default;
    OpenerCell(const OpenerCell&) = delete;
    OpenerCell& operator=(const OpenerCell&) = delete;

    // Stores `callable` when the cell is empty; false (and `callable` dropped) when it was filled
    // before or `callable` is empty.
    bool install(Callable callable);
    [[nodiscard]] bool installed() const;

    // 1. Not installed: returns; the URL is dropped.
    // 2. Copies the text and starts a detached thread named "open-external" that calls the callable
    //    once and ends; a thread that cannot be started drops the URL with a "[shell]" line.
    // 3. Returns without waiting for the thread.
    void open(std::string_view url) const;

private:
    std::atomic<std::shared_ptr<const Callable>> callable_;
};

// The process's cell, which `install_global_opener` fills and `open_external` reads. Never
// destroyed, so an "open-external" thread may still read it while the process ends.
[[nodiscard]] OpenerCell& process_opener();

// Fills the process's cell with `open_with_opener` bound to `app`; a second call leaves the first
// opener in place. Main thread, during setup, before the first webview exists.
void install_global_opener(const AppHandle& app);

// Hands `url` to the system's default handler on an "open-external" thread through the process's
// cell; does nothing before `install_global_opener`. Returns at once. Any thread.
void open_external(std::string_view url);

// Asks the platform's opener to open `url` with the system's default handler; a failure raises the
// warning "could not open a link outside the app" with the failure's text. Nothing is retried and
// nothing reaches the page. Runs on the "open-external" thread and returns once the opener has the
// link; the warning is raised when the opener answers, on whichever thread it answers.
void open_with_opener(App& app, std::string_view url);

}  // namespace tavro::shell
