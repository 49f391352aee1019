// The pure parts of the GTK page bridge: the origin a page's raw calls must come from, which is
// also the allow-origin header of their answers. Needs no display.
#include "platform/gtk/invoke_bridge.h"

#include <gtest/gtest.h>

namespace tavro::platform_gtk {
namespace {

TEST(PageRequestOrigin, IsWhatWebKitSendsAsTheOriginHeader) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"app://localhost/bridge.html", "app://localhost"},
        {"app://localhost", "app://localhost"},
        {"app://localhost?x=/y#z", "app://localhost"},
        {"app://localhost:8080/x", "app://localhost:8080"},
        // Credentials are no part of an origin.
        {"app://user:pw@localhost/x", "app://localhost"},
        {"app://user@localhost:8080/x", "app://localhost:8080"},
        // Special schemes: the host lower-cased, the default port dropped.
        {"HTTPS://Example.COM:443/a", "https://example.com"},
        {"http://example.com:8080/a", "http://example.com:8080"},
        // A blob page has the origin of the page that made it.
        {"blob:app://localhost/0b5e-41", "app://localhost"},
        {"blob:https://example.com/0b5e-41", "https://example.com"},
        // No host, or no URL: no origin.
        {"about:blank", ""},
        {"about:srcdoc", ""},
        {"app:/x", ""},
        {"file:///etc/passwd", ""},
        {"blob:about:blank", ""},
        {"", ""},
        {"not a url", ""},
        {"app://loc al/x", ""},
    };
    for (const auto& [url, origin] : cases) {
        EXPECT_EQ(page_request_origin(url), origin) << url;
    }
}

}  // namespace
}  // namespace tavro::platform_gtk
