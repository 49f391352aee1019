// The GTK backend's opener against GIO itself, in a desktop that knows no handler for https (empty
// XDG folders and no session bus): its failure is the system's own text, which a caller may show
// without giving away the link it was asked to open.
#include "platform/gtk/gtk_opener.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/temp_dir.h"

namespace tavro::gtk {
namespace {

TEST(GtkOpener, AFailureToOpenIsTheSystemsTextWithoutTheLink) {
    testing::TempDir desktop;
    const std::string data = (desktop.path() / "data").string();
    const std::string config = (desktop.path() / "config").string();
    for (const auto& [name, value] :
         {std::pair{"XDG_DATA_HOME", data}, std::pair{"XDG_DATA_DIRS", data},
          std::pair{"XDG_CONFIG_HOME", config}, std::pair{"XDG_CONFIG_DIRS", config},
          std::pair{"DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent")}}) {
        ::setenv(name, value.c_str(), 1);
    }
    const std::string flow(43, 'F');
    const std::string ticket(43, 'T');
    const std::string link =
        "https://tavro.im/auth/identity/app#flow=" + flow + "&ticket=" + ticket;

    GtkOpener opener;
    const Status opened = opener.open_url(link);
    ASSERT_FALSE(opened) << "a handler for https was found after all";
    EXPECT_FALSE(opened.error().empty());
    for (const std::string& part : {flow, ticket, std::string("tavro.im")}) {
        EXPECT_EQ(opened.error().find(part), std::string::npos) << opened.error();
    }
}

}  // namespace
}  // namespace tavro::gtk
