// Toasts through the freedesktop notification service (org.freedesktop.Notifications), called over
// GDBus without ever waiting for it: every call goes out asynchronously, and show() answers through
// `done` once the service has answered. A toast has one budget, `kNotificationCallTimeout` from
// show(), for all its calls together (the capabilities, when they are still to be asked, then
// Notify): each call may take what is left of it, and a toast with nothing left is refused as
// timed out without another call.
// (libnotify is not used: its calls block the calling thread for up to D-Bus's 25 s default
// time-out, and it asks the server's capabilities again for every toast.)
//
// A toast carries the application name, the title as the summary (plain text on every server), the
// body (its markup characters escaped for a server that reads body markup, so markup shows as
// written everywhere), the "default" action when it has a click, and the hints "desktop-entry"
// (the application id), "sender-pid", and "suppress-sound" for a silent toast or the theme's
// "message-new-instant" sound otherwise.
//
// The server's capabilities are asked once, when the first toast needs them, and kept until the
// service goes away or another process takes its name. A click is the server's ActionInvoked with
// the "default" key; the activation token the server sends just before it (ActivationToken) is
// handed to the toast's `on_activated`. Signals count only when they come from the process that
// owns the service's name. A toast's click is kept until the server reports it closed
// (NotificationClosed) or the service goes away.
//
// Without a session bus every toast fails at once with the bus's error; without a notification
// service with the bus's answer (no such name), at once too.
//
// Ownership: one per platform; toasts still waiting for the service when it is destroyed are
// dropped unanswered. Thread rule: main thread (the GLib default context), where `done` and
// `on_activated` run too. Errors: "notification: <cause>", for example "notification: Timeout was
// reached" from a service that does not answer in time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "runtime/platform.h"

namespace tavro::platform_gtk {

inline constexpr std::chrono::milliseconds kNotificationCallTimeout{5000};

class GtkNotifier final : public platform::Notifier {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `app_name`: the name toasts are shown under. `budget`: how long a toast may wait for the
    // service, all its calls together. `clock`: what the budget is counted on (the steady clock;
    // a test may give its own).
    explicit GtkNotifier(std::string app_name,
                         std::chrono::milliseconds budget = kNotificationCallTimeout,
                         Clock clock = &std::chrono::steady_clock::now);
    ~GtkNotifier() override;
    GtkNotifier(const GtkNotifier&) = delete;
    GtkNotifier& operator=(const GtkNotifier&) = delete;

    void show(platform::Toast toast, std::move_only_function<void(Status)> done) override;

    struct Service;

private:
    std::shared_ptr<Service> service_;
};

}  // namespace tavro::platform_gtk
