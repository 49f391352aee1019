// Revealing a file through the file manager's D-Bus interface, against a file manager the test
// plays on the session bus (one that accepts every call, as Nautilus does even for a file that is
// gone). Needs a session bus; skipped without one.
#include "platform/gtk/gtk_opener.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/fake_bus_service.h"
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

}  // namespace
}  // namespace tavro::gtk
