// The tray icon through Ayatana AppIndicator (StatusNotifierItem). The desktop reports no clicks on
// the icon itself: the menu carries the actions, and a middle click activates the first menu item.
// The desktop knows the item by the application id (a further icon by the application id, "-" and
// its own id), so what the desktop keeps about the item belongs to the application, not to
// whichever icon the program calls "main".
//
// Images are written as PNG files into a private runtime folder and named to the indicator by
// their absolute path, a new file for each image (hosts cache images by name), on a thread of
// GIO's pool: the main thread never waits for the disk. An image is shown once its file is
// written, unless a later one was asked for meanwhile (the last one wins). The folder must be
// private to the user (made 0700; one that another user owns, one with a wider mode, or a link, is
// refused), and an image is written as a new file that replaces whatever had its name (a planted
// link included): nothing is ever written through a link.
//
// Without a StatusNotifier host (or without a bus) the icon simply does not appear; nothing blocks
// or fails at creation, and an image that cannot be written leaves a placeholder ("[shell] tray:
// ..." on standard error). The indicator's fallback, a GTK status icon in an X11 system tray, is
// asked for on X11 only: a Wayland session has no such tray (GNOME's default session has no tray
// at all), and the item waits there for a host to appear. AppIndicator's own calls to the desktop
// are all asynchronous.
//
// Thread rule: main thread only. Errors: "tray: <cause>".
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/gtk/gtk_main_loop.h"
#include "runtime/platform.h"

namespace tavro::platform_gtk {

class GtkTrayHost final : public platform::TrayHost {
public:
    // `app_id`: the application id the desktop knows the item by. `image_folder`: a private
    // folder for the icon files (created on first use).
    // `loop`: the loop the images' writing on GIO's pool comes back to.
    GtkTrayHost(GtkMainLoop& loop, std::string app_id, std::filesystem::path image_folder)
        : loop_(loop), app_id_(std::move(app_id)), image_folder_(std::move(image_folder)) {}

    Result<std::shared_ptr<platform::TrayIcon>> create(platform::TrayOptions options) override;
    [[nodiscard]] std::shared_ptr<platform::TrayIcon> find(std::string_view id) const override;
    // Each icon's item turns passive (hosts hide it) and leaves the bus; its image file goes.
    void remove_all() override;

private:
    GtkMainLoop& loop_;
    std::string app_id_;
    std::filesystem::path image_folder_;
    std::map<std::string, std::shared_ptr<platform::TrayIcon>, std::less<>> icons_;
};

}  // namespace tavro::platform_gtk
