// `PendingRoute`: the managed state that holds the last deep-link route the front end has not taken
// yet.
//
// Deep-link routing stores each route here before it announces it with "tavro://navigate", because
// a route that arrives during start-up (the launch URL) is announced before the page listens. The
// page asks for it with take_pending_route. Only the latest route survives: a newer one replaces an
// older one, and taking empties the state. Announcing does not empty it, so a page that heard the
// event and then takes the route gets the same route again.
//
// Ownership: registered once by the setup step (empty) and owned by the App for the life of the
// process; callers hold it through a shared_ptr for one call.
// Threads: any thread; the mutex is held only to swap the content in or out, and no other lock is
// taken while it is held.
// Errors: a poisoned lock (a holder failed inside) is reported as the outcome of each method; the
// state is then never trusted again: nothing is stored and nothing is taken.
#pragma once

#include <optional>
#include <string>

#include "runtime/guarded.h"

namespace tavro::shell {

struct PendingRouteTestAccess;

// Whether `PendingRoute::store` kept the route.
enum class RouteStored { Yes, LockPoisoned };

class PendingRoute {
public:
    PendingRoute() = default;

    // Replaces the content with `route`; an earlier route still held is dropped.
    RouteStored store(std::string route);

    // Takes the content out and leaves the state empty: the route, or nullopt when there was none
    // or the lock is poisoned.
    [[nodiscard]] std::optional<std::string> take();

private:
    friend struct PendingRouteTestAccess;

    Guarded<std::optional<std::string>> route_;
};

}  // namespace tavro::shell
