#include "platform/gtk/gtk_opener.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/files.h"
#include "platform/gtk/compat.h"

namespace tavro::gtk {
namespace {

// A file manager that does not answer in this time is skipped for the folder.
constexpr int kShowItemsTimeoutMs = 3000;

// The default handler for `uri`; on failure the system's text alone.
Status launch_handler(const std::string& uri) {
    GError* raw_error = nullptr;
    const gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw_error);
    GErrorPtr error(raw_error);
    if (!launched) return fail(error_text(error.get()));
    return {};
}

Status launch_default(const std::string& uri) {
    Status launched = launch_handler(uri);
    if (!launched) return fail(with_context("open " + uri, launched.error()));
    return {};
}

Status show_items(const std::string& file_uri) {
    GError* raw_error = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    GErrorPtr error(raw_error);
    if (!bus) return fail(error_text(error.get()));
    const char* uris[] = {file_uri.c_str(), nullptr};
    GError* call_raw_error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &call_raw_error);
    GErrorPtr call_error(call_raw_error);
    if (reply == nullptr) return fail(error_text(call_error.get()));
    g_variant_unref(reply);
    return {};
}

std::string file_uri_of(const std::filesystem::path& path) {
    GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    return uri ? std::string(uri.get()) : std::string();
}

}  // namespace

Status GtkOpener::open_url(std::string_view url) {
    // Not the link: it may carry what only its handler is meant to see (a sign-in's ticket).
    return launch_handler(std::string(url));
}

Status GtkOpener::reveal_path(const std::filesystem::path& path) {
    // A file deleted since: a file manager would take the call and show nothing, or its folder.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return fail(with_context("reveal " + path.string(), files::os_error_text(errno)));
    }
    std::error_code ignored;
    const auto absolute = std::filesystem::absolute(path, ignored);
    const std::string uri = file_uri_of(absolute);
    if (uri.empty()) return fail("reveal " + path.string() + ": not a local path");
    if (show_items(uri)) return {};
    // No file manager that selects files: open the folder that holds it.
    const std::string folder = file_uri_of(absolute.parent_path());
    if (auto opened = launch_default(folder); !opened) {
        return fail(with_context("reveal " + path.string(), opened.error()));
    }
    return {};
}

}  // namespace tavro::gtk
