#include "platform/gtk/gtk_platform.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/diagnostics.h"
#include "base/startup_trace.h"
#include "platform/gtk/compat.h"
#include "platform/linux/private_folder.h"

namespace tavro::platform_gtk {
namespace {

bool env_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Where the tray's images go: a folder of the application's in the session's runtime folder when
// that is private to the user, else a per-user folder in /tmp (as the single-instance guard
// chooses).
std::filesystem::path tray_image_folder(const std::string& app_id) {
    std::optional<std::string> runtime_dir;
    if (const char* value = std::getenv("XDG_RUNTIME_DIR")) runtime_dir = value;
    return platform_linux::runtime_subfolder(app_id, runtime_dir, ::geteuid());
}

// The folders the pages' data goes to. Without them the program still runs, with the pages' data
// in memory only: WebKit's own default folders are never used.
std::optional<WebviewFolders> webview_folders(const XdgKnownFolders& folders,
                                              const std::string& app_id) {
    auto prepared = prepare_webview_folders(folders, app_id);
    if (prepared) return std::move(*prepared);
    diag_line(
        DiagTag::Startup,
        prepared.error() + " (the pages' data is kept in memory only until the program ends)");
    return std::nullopt;
}

}  // namespace

Status check_desktop_session() {
    // A display: without one GTK cannot start.
    if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) {
        return fail(
            "no display: neither DISPLAY nor WAYLAND_DISPLAY is set (start the program in a "
            "desktop session, or under xvfb-run)");
    }
    // A session bus, found without GLib's autolaunch (which would start a bus that outlives the
    // program).
    if (!env_set("DBUS_SESSION_BUS_ADDRESS")) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::error_code ignored;
        if (runtime == nullptr ||
            !std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored)) {
            return fail(
                "no D-Bus session bus: DBUS_SESSION_BUS_ADDRESS is not set and there is no "
                "$XDG_RUNTIME_DIR/bus (start the program in a desktop session, or under "
                "dbus-run-session)");
        }
    }
    GError* raw_error = nullptr;
    GObjectPtr<GDBusConnection> bus = session_bus_sync(&raw_error);
    GErrorPtr error(raw_error);
    if (!bus)
        return fail(with_context("cannot reach the D-Bus session bus", error_text(error.get())));
    return {};
}

Result<std::unique_ptr<GtkPlatform>> GtkPlatform::create(GtkPlatformOptions options) {
    startup_trace::Sequence trace("platform: ");
    trace.next("session bus");
    TAVRO_TRY(check_desktop_session());
    trace.next("gtk");
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return fail(std::string("cannot open the display `") + (display ? display : "") +
                    "` (is the X server running and may this user connect?)");
    }
    trace.next("desktop services");
    return std::unique_ptr<GtkPlatform>(new GtkPlatform(std::move(options)));
}

GtkPlatform::GtkPlatform(GtkPlatformOptions options)
    : os_name_(options.os_name),
      tray_(loop_, options.app_id, tray_image_folder(options.app_id)),
      notifier_(options.app_name),
      dialogs_(loop_),
      opener_(loop_) {
    g_set_application_name(options.app_name.c_str());
    const startup_trace::Step step("platform: webview context");
    windows_ = std::make_unique<GtkWindowManager>(
        loop_, folders_,
        WindowManagerOptions{.os_name = options.os_name,
                             .app_id = options.app_id,
                             .program_name = options.program_name,
                             .version = options.version,
                             .automation = options.automation,
                             .webview_folders = webview_folders(folders_, options.app_id)});
}

GtkPlatform::~GtkPlatform() {
    // Windows first: their pages may still hold answers that post to the loop.
    windows_.reset();
}

}  // namespace tavro::platform_gtk
