// The tray icon of the GTK backend: where its images go and what they may overwrite, and the id the
// desktop knows the item by (read on the bus, as a tray host reads it). Needs a display and a
// session bus; skipped without them.
#include "platform/gtk/gtk_tray.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/main_context.h"
#include "support/temp_dir.h"

namespace tavro::platform_gtk {
namespace {

constexpr const char* kAppId = "inc.qorv.tavro";

RgbaImage red_square() {
    RgbaImage image{.width = 4, .height = 4, .rgba = {}};
    for (int i = 0; i < 16; ++i) image.rgba.insert(image.rgba.end(), {229, 72, 77, 255});
    return image;
}

using testing::read_file;

// Sets the image and waits for it to be in place (its file is written on a thread of GIO's pool):
// what set_icon refused at once, else what it heard once the image was there.
Status set_icon_and_wait(platform::TrayIcon& icon, RgbaImage image) {
    std::optional<Status> shown;
    Status asked = icon.set_icon(std::move(image), [&shown](Status outcome) { shown = outcome; });
    if (!asked) return asked;
    if (!testing::pump_main_context_until([&] { return shown.has_value(); })) {
        return fail("the image was never shown");
    }
    return *shown;
}

class GtkTrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
        if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    }

    platform::TrayOptions options(std::string id = "main") {
        return {.id = std::move(id), .tooltip = "Tavro", .icon = std::nullopt, .menu = {}};
    }

    testing::TempDir root_;
};

// Another user may plant a link where the next image goes: it is replaced, never written through.
TEST_F(GtkTrayTest, AnImageNeverWritesThroughALinkPlantedInItsPlace) {
    const auto folder = root_.path() / "images";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const auto victim = root_.path() / "victim.txt";
    std::ofstream(victim) << "the user's own file";
    std::filesystem::create_symlink(victim, folder / "main-1.png");

    GtkMainLoop loop;
    GtkTrayHost host(loop, kAppId, folder);
    auto icon = host.create(options());
    ASSERT_TRUE(icon.has_value()) << icon.error();
    ASSERT_TRUE(set_icon_and_wait(**icon, red_square()));
    EXPECT_EQ(read_file(victim), "the user's own file");
    EXPECT_FALSE(std::filesystem::is_symlink(folder / "main-1.png"));
    EXPECT_EQ(read_file(folder / "main-1.png").substr(1, 3), "PNG");
    // The next image replaces it; the folder keeps only the one in use (the old file goes once
    // the new one is shown).
    ASSERT_TRUE(set_icon_and_wait(**icon, red_square()));
    EXPECT_TRUE(testing::pump_main_context_until(
        [&] { return !std::filesystem::exists(folder / "main-1.png"); }));
    EXPECT_EQ(read_file(folder / "main-2.png").substr(1, 3), "PNG");
}

// Images asked for one after the other (a badge's count changing fast) are written off the main
// thread, each in its own file: the last one asked for is the one shown, whatever order the
// writing ends in, and the others leave no file behind.
TEST_F(GtkTrayTest, TheLastImageAskedForIsShownAndTheOthersLeaveNoFile) {
    const auto folder = root_.path() / "images";
    GtkMainLoop loop;
    GtkTrayHost host(loop, kAppId, folder);
    auto icon = host.create(options());
    ASSERT_TRUE(icon.has_value()) << icon.error();
    std::vector<std::optional<Status>> shown(3);
    for (auto& outcome : shown) {
        ASSERT_TRUE((*icon)->set_icon(red_square(), [&outcome](Status s) { outcome = s; }));
    }
    ASSERT_TRUE(testing::pump_main_context_until([&] {
        return std::all_of(shown.begin(), shown.end(), [](const auto& s) { return s.has_value(); });
    }));
    EXPECT_EQ(shown[0]->error(), "tray: a later image took its place");
    EXPECT_EQ(shown[1]->error(), "tray: a later image took its place");
    EXPECT_TRUE(*shown[2]);
    EXPECT_TRUE(testing::pump_main_context_until([&] {
        return std::distance(std::filesystem::directory_iterator(folder),
                             std::filesystem::directory_iterator()) == 1;
    }));
    EXPECT_EQ(read_file(folder / "main-3.png").substr(1, 3), "PNG");
}

// The images go only into a folder that is the user's alone.
TEST_F(GtkTrayTest, AFolderThatIsNotTheUsersAloneIsRefused) {
    struct Row {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
    };
    const auto elsewhere = root_.path() / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    std::vector<Row> rows = {
        {"a link to a private folder",
         [&](const auto& folder) { std::filesystem::create_directory_symlink(elsewhere, folder); }},
        {"open to others", [](const auto& folder) { ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0); }},
        {"open to the group",
         [](const auto& folder) {
             ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
             ASSERT_EQ(::chmod(folder.c_str(), 0770), 0);
         }},
    };
    if (::geteuid() == 0) {
        rows.push_back({"another user's", [](const auto& folder) {
                            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
                            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
                        }});
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto folder = root_.path() / ("images-" + std::to_string(i));
        rows[i].make(folder);
        GtkMainLoop loop;
        GtkTrayHost host(loop, kAppId, folder);
        auto icon = host.create(options());
        ASSERT_TRUE(icon.has_value()) << icon.error();
        const Status shown = set_icon_and_wait(**icon, red_square());
        ASSERT_FALSE(shown) << rows[i].name;
        EXPECT_EQ(shown.error(),
                  "tray: " + folder.string() + " is not a private folder of this user")
            << rows[i].name;
        EXPECT_TRUE(std::filesystem::is_empty(folder)) << rows[i].name;
    }
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// The id of an object path's item, as a tray host reads it: the StatusNotifierItem's Id property,
// asked from a connection of its own (this process's connection serves the item on the loop).
std::string item_id_on_bus(const std::string& owner) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) return std::string("no bus address: ") + error->message;
    GDBusConnection* host = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (host == nullptr) return std::string("no connection: ") + error->message;
    std::string found;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (found.empty() && std::chrono::steady_clock::now() < end) {
        // The item is exported once the indicator has its bus connection.
        GVariant* xml = g_dbus_connection_call_sync(
            host, owner.c_str(), "/org/ayatana/NotificationItem",
            "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, G_VARIANT_TYPE("(s)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        std::smatch node;
        std::string text;
        if (xml != nullptr) {
            const char* raw = nullptr;
            g_variant_get(xml, "(&s)", &raw);
            text = raw;
            g_variant_unref(xml);
        }
        if (!std::regex_search(text, node, std::regex("<node name=\"([^\"]+)\""))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        const std::string path = "/org/ayatana/NotificationItem/" + node[1].str();
        GVariant* id = g_dbus_connection_call_sync(
            host, owner.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (id == nullptr) {
            found = "no Id at " + path;
            break;
        }
        GVariant* value = nullptr;
        g_variant_get(id, "(v)", &value);
        found = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        g_variant_unref(id);
    }
    g_dbus_connection_close_sync(host, nullptr, nullptr);
    g_object_unref(host);
    return found.empty() ? "no item on the bus" : found;
}

TEST_F(GtkTrayTest, TheDesktopKnowsTheItemByTheApplicationId) {
    GtkMainLoop loop;
    GtkTrayHost host(loop, kAppId, root_.path() / "images");
    auto icon = host.create(options("main"));
    ASSERT_TRUE(icon.has_value()) << icon.error();
    GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(own, nullptr);
    const std::string owner = g_dbus_connection_get_unique_name(own);
    g_object_unref(own);
    std::atomic<bool> done{false};
    std::string id;
    std::thread asker([&] {
        id = item_id_on_bus(owner);
        done = true;
    });
    // The item's calls are served on this thread's loop.
    testing::pump_main_context_until([&] { return done.load(); }, std::chrono::seconds(60));
    asker.join();
    EXPECT_EQ(id, kAppId);
}

}  // namespace
}  // namespace tavro::platform_gtk
