// The Linux desktop backend: GTK 3 and WebKitGTK 4.1 on the main thread's GTK loop, AppIndicator
// for the tray, the freedesktop notification service over GDBus for toasts, GtkFileChooserNative
// for the Save dialog, GIO and D-Bus for the opener, libsecret for credentials, the XDG folders and
// extended-attribute file marks. The pages' storage goes to the application's own XDG folders
// (`prepare_webview_folders`). No call to another process ever holds the main thread: those that
// go out from it are asynchronous, the others run on threads of their own.
//
// `GtkPlatform::create` initialises GTK on the calling thread, which becomes the main thread. It
// fails with a clear text, and without touching GTK, when there is no display or no D-Bus session
// bus (GTK would abort, and GLib would start a stray bus of its own).
//
// Ownership: one per process, owned by the App. Thread rules: as each interface says.
#pragma once

#include <memory>
#include <string>

#include "base/errors.h"
#include "platform/gtk/gtk_dialogs.h"
#include "platform/gtk/gtk_main_loop.h"
#include "platform/gtk/gtk_notifier.h"
#include "platform/gtk/gtk_opener.h"
#include "platform/gtk/gtk_tray.h"
#include "platform/gtk/gtk_window_manager.h"
#include "platform/gtk/secret_store.h"
#include "platform/gtk/xdg_folders.h"
#include "platform/linux/termination_signals.h"
#include "platform/linux/xattr_file_marks.h"
#include "runtime/platform.h"

namespace tavro::platform_gtk {

struct GtkPlatformOptions {
    // The OS name the pages see.
    std::string os_name = "linux";
    // The application identifier: desktop entry, D-Bus and runtime-folder names, and the data and
    // cache folders the pages' storage goes to.
    std::string app_id = "inc.qorv.tavro";
    // The name toasts are shown under.
    std::string app_name = "Tavro";
    // The executable's name and version, as a WebDriver session matches them.
    std::string program_name = "tavro";
    std::string version = "0.0.0";
    // Allowed only when the program was started with --automation, and only in builds made with
    // TAVRO_AUTOMATION; ignored otherwise.
    Automation automation = Automation::Off;
};

class GtkPlatform final : public platform::Platform {
public:
    [[nodiscard]] static Result<std::unique_ptr<GtkPlatform>> create(GtkPlatformOptions options);
    ~GtkPlatform() override;

    [[nodiscard]] std::string_view os_name() const override { return os_name_; }
    platform::MainLoop& main_loop() override { return loop_; }
    platform::WindowManager& windows() override { return *windows_; }
    platform::TrayHost& tray() override { return tray_; }
    platform::Notifier& notifier() override { return notifier_; }
    platform::Dialogs& dialogs() override { return dialogs_; }
    platform::Opener& opener() override { return opener_; }
    platform::CredentialStore& credentials() override { return credentials_; }
    platform::KnownFolders& known_folders() override { return folders_; }
    platform::FileMarks& file_marks() override { return marks_; }
    platform::TerminationRequests& termination_requests() override { return signals_; }

private:
    explicit GtkPlatform(GtkPlatformOptions options);

    std::string os_name_;
    GtkMainLoop loop_;
    XdgKnownFolders folders_;
    std::unique_ptr<GtkWindowManager> windows_;
    GtkTrayHost tray_;
    GtkNotifier notifier_;
    GtkDialogs dialogs_;
    GtkOpener opener_;
    SecretServiceStore credentials_;
    platform_linux::XattrFileMarks marks_;
    platform_linux::TerminationSignals signals_;
};

// Why the desktop cannot be used, or nothing when a display and a session bus are there. Reads
// the environment and tries the bus; never touches GTK. Exposed for tests.
[[nodiscard]] Status check_desktop_session();

}  // namespace tavro::platform_gtk
