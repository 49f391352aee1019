/*
 * Routes front-end commands: one router holding the push, share, window and deep-link commands is
 * built on first use and kept for the process, and the App's invoke handler turns each request
 * into a call, dispatches it, and answers "not found" when no command takes it.
 */
#include "shell/dispatch.h"

#include <optional>
#include <utility>

#include "shell/deep_link.h"
#include "shell/push.h"
#include "shell/share_sheet.h"
#include "shell/windows.h"

namespace tavro::shell {

namespace {

ProductRouter build_product_router() {
    ProductRouter router;
    register_push_commands(router);
    register_share_commands(router);
    register_window_commands(router);
    register_deep_link_commands(router);
    return router;
}

}  // namespace

const ProductRouter& product_router() {
    // This function-local static is built once, on the first call, even when threads race, and is
    // never rebuilt.
    static const ProductRouter router = build_product_router();
    return router;
}

bool dispatch_command(CommandCall&& call) {
    return product_router().dispatch(std::move(call));
}

platform::InvokeHandler make_command_handler(WeakAppHandle app, const CommandRouter& router) {
    // The router is captured by reference and must outlive the handler, which product_router's
    // static does; the App is captured weakly and locked per request.
    return [app = std::move(app), &router](platform::InvokeRequest request,
                                           platform::InvokeResponder responder) {
        std::optional<CommandCall> call =
            make_command_call(app.lock(), std::move(request), std::move(responder));
        if (!call) return;  // already answered: the payload did not read
        if (router.dispatch(std::move(*call))) return;
        // No command took the call, so its still unanswered responder fails with the call's name.
        std::move(call->answer).fail(App::command_not_found_message(call->name));
    };
}

void install_command_road(App& app) {
    app.set_command_handler(make_command_handler(app.weak_from_this(), product_router()));
}

}  // namespace tavro::shell
