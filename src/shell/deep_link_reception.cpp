#include "shell/deep_link_reception.h"

#include "shell/deep_link.h"

namespace tavro::shell {

bool DeepLinkReception::handle_cli(std::span<const std::string> args) {
    std::optional<Url> url = deep_link_from_args(args, schemes_);
    if (!url) return false;
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(mutex_);
        current_ = {*url};
        listeners = listeners_;
    }
    // Outside the lock: a listener routes the URL, which may take a while and may look back here.
    const std::span<const Url> accepted(&*url, 1);
    for (const Listener& listener : listeners) listener(accepted);
    return true;
}

std::vector<Url> DeepLinkReception::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void DeepLinkReception::forget(const Url& url) {
    std::lock_guard lock(mutex_);
    std::erase(current_, url);
}

void DeepLinkReception::listen(Listener listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
}

}  // namespace tavro::shell
