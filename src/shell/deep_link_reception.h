// Deep-link reception: what the program hears of deep links from outside. It reads a launch's
// argument list (the first launch's own, or one a second launch handed over), accepts a URL of the
// configured desktop schemes as the only argument, keeps the accepted URLs as the current list and
// hands them, parsed, to its listeners. Routing what arrives is deep-link routing's business
// (shell/deep_link.h), which `start_deep_link_routing` subscribes; a URL is parsed once, here, and
// travels as a `Url` from then on.
//
// The setup step starts routing only after the application was built, and the launch URL was
// accepted while it was being built, when no one listened yet: routing then takes the current
// list itself, so each launch URL is routed exactly once. A sign-in return leaves the current list
// once routing has handed it to the sign-in.
//
// Ownership: one per process, a managed state of the App, registered when the application is built.
// Threads: any thread (one mutex, held for copies only; listeners run outside it, on the caller's
// thread, which is the main thread in this program). Errors: none; an argument list without an
// acceptable URL changes nothing.
#pragma once

#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/url.h"

namespace tavro::shell {

class DeepLinkReception {
public:
    // Given the URLs of one accepted launch, in order.
    using Listener = std::function<void(std::span<const Url> urls)>;

    explicit DeepLinkReception(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

    // The command-line handling: skips the program path, takes the next argument only when it is
    // the only one left, and accepts it when it parses as a URL of one of the schemes
    // (`deep_link_from_args`). An accepted URL becomes the current list and is handed to every
    // listener. Answers whether one was accepted.
    bool handle_cli(std::span<const std::string> args);

    // The URLs of the last accepted launch (empty before any), less those forgotten since.
    [[nodiscard]] std::vector<Url> current() const;

    // Takes `url` out of the current list, so that no one is handed it again: a sign-in return,
    // whose code is the sign-in's alone once it took it.
    void forget(const Url& url);

    // Adds a listener of every later accepted launch, for the rest of the process.
    void listen(Listener listener);

    [[nodiscard]] const std::vector<std::string>& schemes() const { return schemes_; }

private:
    const std::vector<std::string> schemes_;
    mutable std::mutex mutex_;
    std::vector<Url> current_;
    std::vector<Listener> listeners_;
};

}  // namespace tavro::shell
