// The GTK backend's opener against GIO itself and a file manager the test plays on the session bus
// (one that accepts every call, as Nautilus does even for a file that is gone). Revealing needs a
// session bus and is skipped without one. Opening a link runs in a desktop that knows no handler for
// https (empty XDG folders and no session bus): its failure is the system's own text, which a caller
// may show without giving away the link it was asked to open.
#include "platform/gtk/gtk_opener.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fake_bus_service.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavro::gtk {
namespace {

constexpr const char* kInterfaceXml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg direction="in" type="as"/><arg direction="in" type="s"/></method>
  </interface>
</node>)";

TEST(GtkOpener, AFileGoneSinceIsRefusedBeforeTheFileManagerIsAsked) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
    std::string why_not;
    auto file_manager = testing::FakeBusService::start(
        "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kInterfaceXml,
        [](const std::string&, GVariant*) { return g_variant_new("()"); }, &why_not);
    ASSERT_NE(file_manager, nullptr) << why_not;
    testing::TempDir folder;
    const auto kept = folder.path() / "kept report.pdf";
    const auto deleted = folder.path() / "deleted.pdf";
    std::ofstream(kept) << "%PDF";
    std::ofstream(deleted) << "%PDF";
    std::filesystem::remove(deleted);

    GtkOpener opener;
    EXPECT_TRUE(opener.reveal_path(kept));
    ASSERT_EQ(file_manager->methods(), std::vector<std::string>{"ShowItems"});
    EXPECT_NE(file_manager->parameters_text(0).find("/kept%20report.pdf"), std::string::npos)
        << file_manager->parameters_text(0);

    const Status gone = opener.reveal_path(deleted);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "reveal " + deleted.string() + ": No such file or directory");
    EXPECT_EQ(file_manager->methods().size(), 1u) << "the file manager was asked about it";
}

using testing::ScopedEnv;

TEST(GtkOpener, AFailureToOpenIsTheSystemsTextWithoutTheLink) {
    testing::TempDir desktop;
    const std::string data = (desktop.path() / "data").string();
    const std::string config = (desktop.path() / "config").string();
    const ScopedEnv data_home("XDG_DATA_HOME", data), data_dirs("XDG_DATA_DIRS", data);
    const ScopedEnv config_home("XDG_CONFIG_HOME", config), config_dirs("XDG_CONFIG_DIRS", config);
    const ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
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
