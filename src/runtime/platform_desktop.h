// Desktop facilities around the windows: the tray icon with its menu, toasts, the Save dialog and
// the system opener.
//
// Thread rules are per class below. Callbacks that the platform calls later (menu choices, tray
// clicks, toast activations, dialog answers) may arrive on any thread unless stated otherwise, so
// they must only post work or use thread-safe operations (App::post_to_main, App::emit).
//
// Errors: every operation answers a display text on failure; none throws.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/rgba_image.h"
#include "runtime/platform_menu.h"

namespace tavro::platform {

enum class TrayClick { Left, Middle, Right, Double };

struct TrayOptions {
    std::string id{};
    std::string tooltip{};
    std::optional<RgbaImage> icon{};
    std::vector<MenuItem> menu{};
    enum class MenuOnLeftClick { Open, DoNotOpen };
    MenuOnLeftClick menu_on_left_click = MenuOnLeftClick::Open;
    // The id of the chosen item of any menu of the application. Main thread.
    std::function<void(std::string_view item_id)> on_menu{};
    // Clicks on the icon itself, where the desktop reports them. Main thread.
    std::function<void(TrayClick)> on_click{};
};

// A tray icon once built: its image and tooltip may change for the rest of the process (the unread
// badge draws on the image and words the tooltip). Main thread only.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    [[nodiscard]] virtual const std::string& id() const = 0;
    // Replaces the image; nullopt shows none (the platform's placeholder where it needs one). A
    // failure leaves the previous image. A backend that must write the image somewhere first does
    // that off the main thread: what it refuses at once is answered here, and `shown` (which may
    // be empty) hears once, on the main thread, that the image is in place or why it is not (a
    // later image may take its place first: that is answered too).
    using IconShown = std::move_only_function<void(Status)>;
    virtual Status set_icon(std::optional<RgbaImage> icon, IconShown shown) = 0;
    // Replaces the tooltip (the title where the desktop shows no tooltips).
    virtual Status set_tooltip(std::string_view tooltip) = 0;
};

// Main thread only. The platform keeps created tray icons until the program ends.
class TrayHost {
public:
    virtual ~TrayHost() = default;
    virtual Result<std::shared_ptr<TrayIcon>> create(TrayOptions options) = 0;
    // The tray icon with this id, if one was built and not removed.
    [[nodiscard]] virtual std::shared_ptr<TrayIcon> find(std::string_view id) const = 0;
    // The program is ending: every tray icon leaves the desktop now, though no loop runs any more.
    // An icon still held elsewhere answers an error to every change from then on.
    virtual void remove_all() = 0;
};

enum class ToastSound { Default, Silent };

struct Toast {
    // The application id the toast is shown under (desktop entry, user model id).
    std::string app_id{};
    std::string title{};
    // Empty: no second line.
    std::string body{};
    ToastSound sound = ToastSound::Default;
    // Runs when the user clicks the toast, with the activation token the desktop handed over with
    // the click (empty when it gave none), which lets the window that answers come forward. Any
    // thread.
    std::function<void(std::string_view activation_token)> on_activated{};
};

// show() is called on the main thread and never waits for the notification service: `done` runs
// once, on any thread, when the service has accepted or refused the toast (or has not answered
// within the backend's time-out).
class Notifier {
public:
    virtual ~Notifier() = default;
    virtual void show(Toast toast, std::move_only_function<void(Status)> done) = 0;
};

struct SaveDialogRequest {
    std::string suggested_name{};
    // Where the dialog opens; nullopt lets the system choose.
    std::optional<std::filesystem::path> start_folder{};
};

// The chosen path, nullopt when the user cancelled, or the dialog's error text.
using SaveDialogAnswer = Result<std::optional<std::filesystem::path>>;

// show_save_dialog may be called from any thread; the backend shows the dialog on the main thread
// and calls `done` exactly once, on any thread.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual void show_save_dialog(SaveDialogRequest request,
                                  std::move_only_function<void(SaveDialogAnswer)> done) = 0;
};

// Both hand the work to the system, return at once and never wait for the handler program.
class Opener {
public:
    virtual ~Opener() = default;
    // Opens a URL (web, mail, telephone) in the system's handler; never through a shell. `done`
    // runs once, on any thread, when the handler has been started or has taken the request, or
    // the backend has given up on it (within its own time limit). Its error is the system's text
    // of the failure, without the URL (which may carry a secret such as a sign-in's ticket); a
    // caller adds what it may show. Any thread.
    virtual void open_url(std::string_view url, std::move_only_function<void(Status)> done) = 0;
    // Shows the file in the file manager with the file selected (or its folder where that is all
    // the desktop offers). A file that is not there (deleted since) fails with the system's text.
    // Called on the main thread, it returns at once: `done` runs once, on any thread, when the file
    // manager has taken the request or the backend has given up on it (within its own time
    // limit); nothing waits for the file manager meanwhile.
    virtual void reveal_path(const std::filesystem::path& path,
                             std::move_only_function<void(Status)> done) = 0;
};

}  // namespace tavro::platform
