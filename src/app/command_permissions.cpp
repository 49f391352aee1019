#include "app/command_permissions.h"

#include <utility>

namespace tavro::app {

void install_permission_check(App& app, std::shared_ptr<const config::CommandAuthority> authority) {
    app.set_permission_check(
        [authority = std::move(authority)](const platform::InvokeRequest& request) {
            // The page URL comes from the webview's own record of its document, never from what the
            // page sends, so a page cannot claim to be local.
            return config::check_call(*authority, request.command, request.window_label,
                                      request.webview_label, request.page_url);
        });
}

}  // namespace tavro::app
