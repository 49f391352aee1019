// Toasts through libnotify (the freedesktop notification service): the desktop entry is given as
// the "desktop-entry" hint; title and body show as written (the body's markup characters are
// escaped for a server that reads body markup, the summary is plain text everywhere); a silent toast
// carries "suppress-sound", another the theme's "message-new-instant" sound; a click on the toast
// (the "default" action) runs the toast's `on_activated` on the main thread.
//
// Without a notification service (or bus) show() fails at once with the service's error.
// Thread rule: main thread. Errors: "notification: <cause>".
#pragma once

#include <string>

#include "runtime/platform.h"

namespace tavro::gtk {

class GtkNotifier final : public platform::Notifier {
public:
    explicit GtkNotifier(std::string app_name) : app_name_(std::move(app_name)) {}
    ~GtkNotifier() override;

    Status show(platform::Toast toast) override;

private:
    std::string app_name_;
};

}  // namespace tavro::gtk
