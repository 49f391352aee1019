// A desktop of the test's own, for the code that asks GIO for the handler of a link or a folder:
// empty XDG data and config folders (the variables name them while it lives) holding only the
// desktop entries and defaults the test writes. GLib reads these folders once per process, so each
// desktop is a test process of its own.
//
// Also what the tests of handlers started over D-Bus share: the interface such an application
// serves, and whether the session bus would start a service by its name.
#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavro::testing {

// org.freedesktop.Application, which every D-Bus-activated application implements.
inline constexpr const char* kApplicationXml = R"(<node>
  <interface name="org.freedesktop.Application">
    <method name="Activate"><arg direction="in" type="a{sv}"/></method>
    <method name="Open"><arg direction="in" type="as"/><arg direction="in" type="a{sv}"/></method>
    <method name="ActivateAction">
      <arg direction="in" type="s"/><arg direction="in" type="av"/><arg direction="in" type="a{sv}"/>
    </method>
  </interface>
</node>)";

// Whether the session bus would start a service for `name` (a desktop with a file manager
// installed, to which a reveal would go instead of the folder's program).
inline bool bus_can_start(const char* name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) return false;
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    bool found = false;
    const char* each = nullptr;
    while (g_variant_iter_next(names, "&s", &each)) found = found || std::string(each) == name;
    g_variant_iter_free(names);
    g_variant_unref(reply);
    return found;
}

class TestDesktop {
public:
    TestDesktop()
        : data_((root_.path() / "data").string()),
          config_((root_.path() / "config").string()),
          data_home_("XDG_DATA_HOME", data_),
          data_dirs_("XDG_DATA_DIRS", data_),
          config_home_("XDG_CONFIG_HOME", config_),
          config_dirs_("XDG_CONFIG_DIRS", config_) {
        std::filesystem::create_directories(applications());
        std::filesystem::create_directories(config_);
    }

    [[nodiscard]] const std::filesystem::path& root() const { return root_.path(); }

    // Writes the application `id` ("name.desktop"): `lines` after its "[Desktop Entry]" line.
    void write_entry(std::string_view id, std::string_view lines) const {
        std::ofstream(applications() / id) << "[Desktop Entry]\n" << lines;
    }
    // Writes the desktop's defaults: `lines` ("type=id.desktop", one a line) after the
    // "[Default Applications]" line of its mimeapps.list.
    void write_defaults(std::string_view lines) const {
        std::ofstream(std::filesystem::path(config_) / "mimeapps.list")
            << "[Default Applications]\n"
            << lines;
    }

private:
    [[nodiscard]] std::filesystem::path applications() const {
        return std::filesystem::path(data_) / "applications";
    }

    TempDir root_;
    std::string data_;
    std::string config_;
    ScopedEnv data_home_, data_dirs_, config_home_, config_dirs_;
};

}  // namespace tavro::testing
