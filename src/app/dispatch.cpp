/*
 * Builds the product's command router once and joins it to the App. Every module registers its
 * commands on one router that a function-local static keeps; dispatch_command and the handler
 * installed on the App both use it, and its raw-body limits go to the App with the handler.
 */
#include "app/dispatch.h"

#include <utility>

#include "cloud/cloud_commands.h"
#include "identity/device_keys/device_key_commands.h"
#include "identity/http/identity_session.h"
#include "identity/passkey/passkey_commands.h"
#include "identity/session_store/session_commands.h"
#include "identity/sign_in/sign_in_commands.h"
#include "shell/badge/badge.h"
#include "shell/deep_link.h"
#include "shell/push.h"
#include "shell/save_reveal/save_reveal.h"
#include "shell/share_sheet.h"
#include "shell/toast/toast.h"
#include "shell/windows.h"
#include "shell_update/shell_update_commands.h"
#include "web_bundle/web_bundle_commands.h"

namespace tavro::app {

namespace {

commands::ProductRouter build_product_router() {
    commands::ProductRouter router;
    shell::register_push_commands(router);
    shell::register_share_commands(router);
    shell::register_window_commands(router);
    shell::register_deep_link_commands(router);
    identity::register_sign_in_commands(router);
    identity::register_device_key_commands(router);
    identity::register_passkey_commands(router);
    identity::register_identity_commands(router);
    identity::register_session_commands(router);
    cloud::register_cloud_commands(router);
    shell::register_save_reveal_commands(router);
    shell::register_toast_commands(router);
    shell::register_badge_commands(router);
    web_bundle::register_web_bundle_commands(router);
    shell_update::register_shell_update_commands(router);
    return router;
}

}  // namespace

const commands::ProductRouter& product_router() {
    // A function-local static is initialised once, even when first called from several threads, so
    // every caller sees the same router.
    static const commands::ProductRouter router = build_product_router();
    return router;
}

bool dispatch_command(CommandCall&& call) {
    return product_router().dispatch(std::move(call));
}

void install_command_road(App& app) {
    // The handler gets only a weak reference to the App, not an owning one.
    app.set_command_handler(make_command_handler(app.weak_from_this(), product_router()));
    // Taken from the same router, so the limits match the commands the handler dispatches.
    app.set_raw_body_limits(product_router().raw_body_limits());
}

}  // namespace tavro::app
