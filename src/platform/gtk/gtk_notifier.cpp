#include "platform/gtk/gtk_notifier.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/gtk/compat.h"

namespace tavro::platform_gtk {
namespace {

constexpr const char* kServiceName = "org.freedesktop.Notifications";
constexpr const char* kServicePath = "/org/freedesktop/Notifications";
constexpr const char* kServiceInterface = "org.freedesktop.Notifications";
constexpr const char* kDefaultAction = "default";
// The freedesktop sound theme's name for a new message; servers that play sounds play it.
constexpr const char* kDefaultSoundName = "message-new-instant";

using Done = std::move_only_function<void(Status)>;
using OnActivated = std::function<void(std::string_view)>;

std::string notification_error(GError* error) {
    // A remote error's name prefix says nothing to the page; its message does.
    if (error != nullptr && g_dbus_error_is_remote_error(error)) {
        g_dbus_error_strip_remote_error(error);
    }
    return with_context("notification", error_text(error));
}

struct GVariantUnref {
    void operator()(GVariant* value) const {
        if (value != nullptr) g_variant_unref(value);
    }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// The reply of a finished call, or its error worded for the page.
Result<GVariantPtr> finish_call(GObject* source, GAsyncResult* result) {
    GError* raw_error = nullptr;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
    GErrorPtr error(raw_error);
    if (!reply) return fail(notification_error(error.get()));
    return reply;
}

// Whether a GetCapabilities reply names "body-markup".
bool says_body_markup(GVariant* capabilities_reply) {
    GVariantIter* capabilities = nullptr;
    g_variant_get(capabilities_reply, "(as)", &capabilities);
    bool found = false;
    const char* capability = nullptr;
    while (g_variant_iter_next(capabilities, "&s", &capability)) {
        if (g_strcmp0(capability, "body-markup") == 0) found = true;
    }
    g_variant_iter_free(capabilities);
    return found;
}

}  // namespace

struct GtkNotifier::Service : std::enable_shared_from_this<GtkNotifier::Service> {
    using Deadline = std::chrono::steady_clock::time_point;
    struct Waiting {
        platform::Toast toast;
        Done done;
        Deadline deadline;
    };
    struct Clickable {
        OnActivated on_activated;
        // The token of the click about to be reported, when the server sent one.
        std::string activation_token;
    };

    std::string app_name;
    std::chrono::milliseconds budget{0};
    Clock clock;
    GObjectPtr<GDBusConnection> bus;
    std::string bus_error;
    GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    guint watch_id = 0;
    guint signal_id = 0;
    // The unique name of the process that owns the service's name; empty while none does.
    std::string owner;
    // The server's capability "body-markup", once asked.
    std::optional<bool> reads_body_markup;
    bool asking_capabilities = false;
    std::vector<Waiting> waiting;
    std::map<std::uint32_t, Clickable> clickable;

    void show(platform::Toast toast, Done done);
    void ask_capabilities(Deadline deadline);
    void on_capabilities(Result<bool> reads_markup);
    void notify(platform::Toast toast, Done done, Deadline deadline);
    // The time-out of a call that must end by `deadline`, in whole milliseconds; nullopt when
    // nothing is left.
    [[nodiscard]] std::optional<int> time_left(Deadline deadline) const;
    void on_signal(std::string_view sender, std::string_view member, GVariant* parameters);
    void on_owner(std::string new_owner);
};

namespace {

// The service behind a callback's user data, while it lives.
using WeakService = std::weak_ptr<GtkNotifier::Service>;

void free_weak_service(gpointer data) {
    delete static_cast<WeakService*>(data);
}

struct NotifyCall {
    WeakService service;
    OnActivated on_activated;
    Done done;
};

GVariant* notify_parameters(const std::string& app_name, const platform::Toast& toast,
                            bool escape_body) {
    GCharPtr body(toast.body.empty() ? g_strdup("")
                  : escape_body      ? g_markup_escape_text(toast.body.c_str(), -1)
                                     : g_strdup(toast.body.c_str()));
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (toast.on_activated) {
        g_variant_builder_add(&actions, "s", kDefaultAction);
        g_variant_builder_add(&actions, "s", "Open");
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!toast.app_id.empty()) {
        g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                              g_variant_new_string(toast.app_id.c_str()));
    }
    g_variant_builder_add(&hints, "{sv}", "sender-pid",
                          g_variant_new_int64(static_cast<gint64>(::getpid())));
    if (toast.sound == platform::ToastSound::Silent) {
        g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    } else {
        g_variant_builder_add(&hints, "{sv}", "sound-name",
                              g_variant_new_string(kDefaultSoundName));
    }
    // Application name, no toast replaced, no icon, summary, body, actions, hints, the server's
    // own expiry.
    return g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0U, "", toast.title.c_str(),
                         body.get(), &actions, &hints, -1);
}

}  // namespace

// What a call that ran out of time answers, in GIO's own words (as the bus's time-out gives them).
std::string timed_out_text() {
    return with_context("notification", g_dgettext("glib20", "Timeout was reached"));
}

std::optional<int> GtkNotifier::Service::time_left(Deadline deadline) const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock());
    if (left.count() <= 0) return std::nullopt;
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), G_MAXINT));
}

void GtkNotifier::Service::show(platform::Toast toast, Done done) {
    if (!bus) {
        done(fail(bus_error));
        return;
    }
    // One budget for the whole toast, whatever calls it takes.
    const Deadline deadline = clock() + budget;
    if (reads_body_markup) {
        notify(std::move(toast), std::move(done), deadline);
        return;
    }
    waiting.push_back({std::move(toast), std::move(done), deadline});
    ask_capabilities(deadline);
}

void GtkNotifier::Service::ask_capabilities(Deadline deadline) {
    if (asking_capabilities) return;
    // The question is the first toast's: the toasts that join it came later and have more time.
    const std::optional<int> timeout_ms = time_left(deadline);
    if (!timeout_ms) {
        on_capabilities(fail(timed_out_text()));
        return;
    }
    asking_capabilities = true;
    g_dbus_connection_call(
        bus.get(), kServiceName, kServicePath, kServiceInterface, "GetCapabilities", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, *timeout_ms, cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<WeakService> weak(static_cast<WeakService*>(data));
            auto reply = finish_call(source, result);
            auto service = weak->lock();
            if (service == nullptr) return;
            if (!reply) {
                service->on_capabilities(fail(reply.error()));
                return;
            }
            service->on_capabilities(says_body_markup(reply->get()));
        },
        new WeakService(weak_from_this()));
}

void GtkNotifier::Service::on_capabilities(Result<bool> reads_markup) {
    asking_capabilities = false;
    std::vector<Waiting> ready = std::exchange(waiting, {});
    if (!reads_markup) {
        // The toasts waiting for the answer fail with it; the next toast asks again.
        for (auto& toast : ready) toast.done(fail(reads_markup.error()));
        return;
    }
    reads_body_markup = *reads_markup;
    for (auto& toast : ready) notify(std::move(toast.toast), std::move(toast.done), toast.deadline);
}

void GtkNotifier::Service::notify(platform::Toast toast, Done done, Deadline deadline) {
    // What the capabilities took is gone from the toast's time.
    const std::optional<int> timeout_ms = time_left(deadline);
    if (!timeout_ms) {
        done(fail(timed_out_text()));
        return;
    }
    GVariant* parameters = notify_parameters(app_name, toast, reads_body_markup.value_or(false));
    auto* call = new NotifyCall{weak_from_this(), std::move(toast.on_activated), std::move(done)};
    g_dbus_connection_call(
        bus.get(), kServiceName, kServicePath, kServiceInterface, "Notify", parameters,
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, *timeout_ms, cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
            auto reply = finish_call(source, result);
            auto service = call->service.lock();
            // The platform is gone: nobody is left to answer or to click.
            if (service == nullptr) return;
            if (!reply) {
                call->done(fail(reply.error()));
                return;
            }
            guint32 id = 0;
            g_variant_get(reply->get(), "(u)", &id);
            if (call->on_activated) {
                service->clickable[id] = {std::move(call->on_activated), {}};
            }
            call->done(Status{});
        },
        call);
}

void GtkNotifier::Service::on_signal(std::string_view sender, std::string_view member,
                                     GVariant* parameters) {
    // Anyone on the bus may send us a signal under the service's interface; only its owner counts.
    if (owner.empty() || sender != owner) return;
    if (member == "ActivationToken" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        guint32 id = 0;
        const char* token = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &token);
        if (auto found = clickable.find(id); found != clickable.end()) {
            found->second.activation_token = token;
        }
    } else if (member == "ActionInvoked" &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        guint32 id = 0;
        const char* action = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &action);
        auto found = clickable.find(id);
        if (found == clickable.end() || g_strcmp0(action, kDefaultAction) != 0) return;
        // A token serves one activation; a later click brings its own.
        const std::string token = std::exchange(found->second.activation_token, {});
        const OnActivated on_activated = found->second.on_activated;
        on_activated(token);
    } else if (member == "NotificationClosed" &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        guint32 id = 0;
        guint32 reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        clickable.erase(id);
    }
}

void GtkNotifier::Service::on_owner(std::string new_owner) {
    if (new_owner == owner) return;
    // Another server (or none): what the last one said about itself and its toasts is gone. A
    // first owner seen after the capabilities were asked is the server that answered them.
    if (!owner.empty() || new_owner.empty()) {
        reads_body_markup.reset();
        clickable.clear();
    }
    owner = std::move(new_owner);
}

GtkNotifier::GtkNotifier(std::string app_name, std::chrono::milliseconds budget, Clock clock)
    : service_(std::make_shared<Service>()) {
    service_->app_name = std::move(app_name);
    service_->budget = budget;
    service_->clock = std::move(clock);
    // The bus connection is the one the desktop session check has just opened: no other process
    // is waited for here.
    GError* raw_error = nullptr;
    service_->bus = session_bus_sync(&raw_error);
    GErrorPtr error(raw_error);
    if (!service_->bus) {
        service_->bus_error = with_context("notification", error_text(error.get()));
        return;
    }
    service_->signal_id = g_dbus_connection_signal_subscribe(
        service_->bus.get(), kServiceName, kServiceInterface, nullptr, kServicePath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* member,
           GVariant* parameters, gpointer data) {
            if (auto service = static_cast<WeakService*>(data)->lock()) {
                service->on_signal(sender != nullptr ? sender : "", member, parameters);
            }
        },
        new WeakService(service_), &free_weak_service);
    service_->watch_id = g_bus_watch_name_on_connection(
        service_->bus.get(), kServiceName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
            if (auto service = static_cast<WeakService*>(data)->lock()) service->on_owner(owner);
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
            if (auto service = static_cast<WeakService*>(data)->lock()) service->on_owner({});
        },
        new WeakService(service_), &free_weak_service);
}

GtkNotifier::~GtkNotifier() {
    g_cancellable_cancel(service_->cancellable.get());
    if (service_->bus) {
        g_dbus_connection_signal_unsubscribe(service_->bus.get(), service_->signal_id);
        g_bus_unwatch_name(service_->watch_id);
    }
}

void GtkNotifier::show(platform::Toast toast, Done done) {
    service_->show(std::move(toast), std::move(done));
}

}  // namespace tavro::platform_gtk
