#include "platform/gtk/gtk_notifier.h"

#include <libnotify/notify.h>

#include <functional>
#include <utility>

#include "platform/gtk/compat.h"

namespace tavro::gtk {
namespace {

constexpr const char* kDefaultAction = "default";
// The freedesktop sound theme's name for a new message; servers that play sounds play it.
constexpr const char* kDefaultSoundName = "message-new-instant";

// Whether the notification server reads markup in the body: only then is it escaped, or the
// entities would show. A summary is plain text on every server and is never escaped.
bool server_reads_body_markup() {
    GList* caps = notify_get_server_caps();
    bool found = false;
    for (GList* cap = caps; cap != nullptr; cap = cap->next) {
        if (g_strcmp0(static_cast<const char*>(cap->data), "body-markup") == 0) found = true;
    }
    g_list_free_full(caps, g_free);
    return found;
}

void on_activated(NotifyNotification*, char*, gpointer data) {
    auto* callback = static_cast<std::function<void()>*>(data);
    if (*callback) (*callback)();
}

}  // namespace

GtkNotifier::~GtkNotifier() {
    if (notify_is_initted()) notify_uninit();
}

Status GtkNotifier::show(platform::Toast toast) {
    if (!notify_is_initted() && !notify_init(app_name_.c_str())) {
        return fail("notification: the notification library did not start");
    }
    GCharPtr body(toast.body.empty()           ? nullptr
                  : server_reads_body_markup() ? g_markup_escape_text(toast.body.c_str(), -1)
                                               : g_strdup(toast.body.c_str()));
    NotifyNotification* notification =
        notify_notification_new(toast.title.c_str(), body.get(), nullptr);
    if (!toast.app_id.empty()) {
        notify_notification_set_hint(notification, "desktop-entry",
                                     g_variant_new_string(toast.app_id.c_str()));
    }
    if (toast.sound == platform::ToastSound::Silent) {
        notify_notification_set_hint(notification, "suppress-sound", g_variant_new_boolean(TRUE));
    } else {
        notify_notification_set_hint(notification, "sound-name",
                                     g_variant_new_string(kDefaultSoundName));
    }
    if (toast.on_activated) {
        notify_notification_add_action(
            notification, kDefaultAction, "Open", &on_activated,
            new std::function<void()>(std::move(toast.on_activated)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }
    // The notification must live until it is closed, or its click is never reported.
    g_signal_connect(
        notification, "closed",
        G_CALLBACK(+[](NotifyNotification* closed, gpointer) { g_object_unref(closed); }), nullptr);
    GError* raw_error = nullptr;
    const gboolean shown = notify_notification_show(notification, &raw_error);
    GErrorPtr error(raw_error);
    if (!shown) {
        g_object_unref(notification);
        return fail(with_context("notification", error_text(error.get())));
    }
    return {};
}

}  // namespace tavro::gtk
