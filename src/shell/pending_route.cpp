/*
 * Keeps at most one route behind a Guarded lock: store overwrites it, take moves it out and leaves
 * nullopt, and a poisoned lock stores and yields nothing.
 */
#include "shell/pending_route.h"

#include <utility>

namespace tavro::shell {

RouteStored PendingRoute::store(std::string route) {
    auto slot = route_.lock();
    if (!slot) return RouteStored::LockPoisoned;
    **slot = std::move(route);
    return RouteStored::Yes;
}

std::optional<std::string> PendingRoute::take() {
    auto slot = route_.lock();
    if (!slot) return std::nullopt;
    return std::exchange(**slot, std::nullopt);
}

}  // namespace tavro::shell
