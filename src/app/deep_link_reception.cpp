/*
 * Keeps the deep-link URLs the program was given and the listeners that route them, under one
 * mutex. handle_cli replaces the current list with the URL found in the arguments and passes it,
 * as a one-element JSON array, to a snapshot of the listeners.
 */
#include "app/deep_link_reception.h"

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "shell/deep_link.h"

namespace tavro::shell {

bool DeepLinkReception::handle_cli(std::span<const std::string> args) {
    auto url = deep_link_from_args(args, schemes_);
    // Arguments with no acceptable URL leave the current list untouched and reach no listener.
    if (!url) return false;
    const std::string payload = json::to_json_text(nlohmann::ordered_json::array({*url}));
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(mutex_);
        current_ = {std::move(*url)};
        listeners = listeners_;
    }
    // Outside the lock: a listener routes the URL, which may take a while and may look back here.
    for (const Listener& listener : listeners) listener(payload);
    return true;
}

std::vector<std::string> DeepLinkReception::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void DeepLinkReception::forget(std::string_view url) {
    std::lock_guard lock(mutex_);
    std::erase(current_, url);
}

void DeepLinkReception::listen(Listener listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
}

}  // namespace tavro::shell
