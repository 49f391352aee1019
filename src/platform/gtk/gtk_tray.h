// The tray icon through Ayatana AppIndicator (StatusNotifierItem). The desktop reports no clicks on
// the icon itself: the menu carries the actions, and a middle click activates the first menu item.
// Images are written as PNG files into a private runtime folder and named to the indicator by their
// absolute path, a new file for each image (hosts cache images by name).
//
// Without a StatusNotifier host (or without a bus) the icon simply does not appear; nothing blocks
// or fails at creation, and an image that cannot be written leaves a placeholder ("[shell] tray:
// ..." on standard error).
//
// Thread rule: main thread only. Errors: "tray: <cause>".
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "runtime/platform.h"

namespace tavro::gtk {

class GtkTrayHost final : public platform::TrayHost {
public:
    // `image_folder`: a private folder for the icon files (created on first use).
    explicit GtkTrayHost(std::filesystem::path image_folder)
        : image_folder_(std::move(image_folder)) {}

    Result<std::shared_ptr<platform::TrayIcon>> create(platform::TrayOptions options) override;
    [[nodiscard]] std::shared_ptr<platform::TrayIcon> find(std::string_view id) const override;

private:
    std::filesystem::path image_folder_;
    std::map<std::string, std::shared_ptr<platform::TrayIcon>, std::less<>> icons_;
};

}  // namespace tavro::gtk
