// A desktop service played by the test on the session bus: it owns a well-known name on a bus
// connection and a thread of its own, exports one object, and hands every method call to the
// test, which answers it at once, later, or never (a service that holds its replies). It can send
// the interface's signals as the service would.
//
// The test's side runs in the same process but shares nothing with the code under test except the
// bus: the code under test talks to the service exactly as to a real one.
//
// Needs a session bus (scripts/with-desktop-session.sh); `start` answers nullptr and the reason
// without one. Thread-safety: every public method from any thread; the handler runs on the
// service's own thread.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavro::testing {

class FakeBusService {
public:
    // What the service does with a call: answer with `reply` (a tuple GVariant, floating or
    // owned; nullptr holds the call unanswered).
    using Answer = std::function<GVariant*(const std::string& method, GVariant* parameters)>;
    // What it does once a call is answered (never for a held one), on its own thread: a service
    // that calls its caller back, as a prompter does.
    using AfterReply = std::function<void(FakeBusService& service, const std::string& sender,
                                          const std::string& method, GVariant* parameters)>;

    // Owns `name` (taking it from an owner that allows it) and exports `interface_xml`'s
    // interface at `path`. Every call is recorded; `answer` decides its reply.
    static std::unique_ptr<FakeBusService> start(std::string name, std::string path,
                                                 std::string interface_xml, Answer answer,
                                                 std::string* why_not, AfterReply after = {}) {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
            *why_not = "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
            return nullptr;
        }
        std::unique_ptr<FakeBusService> service(
            new FakeBusService(std::move(name), std::move(path), std::move(interface_xml),
                               std::move(answer), std::move(after)));
        std::string failure = service->started_.get_future().get();
        if (!failure.empty()) {
            *why_not = failure;
            return nullptr;
        }
        return service;
    }

    ~FakeBusService() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    FakeBusService(const FakeBusService&) = delete;
    FakeBusService& operator=(const FakeBusService&) = delete;

    // The unique name of the service's connection (":1.42").
    [[nodiscard]] std::string unique_name() const { return unique_name_; }

    // The methods called so far, in order.
    [[nodiscard]] std::vector<std::string> methods() const {
        std::lock_guard lock(mutex_);
        return methods_;
    }
    // The parameters of the index-th call, as GVariant text.
    [[nodiscard]] std::string parameters_text(std::size_t index) const {
        std::lock_guard lock(mutex_);
        return index < texts_.size() ? texts_[index] : std::string();
    }
    // How many calls are held unanswered now.
    [[nodiscard]] std::size_t held() const {
        std::lock_guard lock(mutex_);
        return held_.size();
    }

    // Answers every call held so far with `reply` (a tuple GVariant, floating or owned), in the
    // order they came; the calls held from now on are held again.
    void answer_held(GVariant* reply) {
        g_variant_ref_sink(reply);
        std::vector<GDBusMethodInvocation*> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        for (GDBusMethodInvocation* invocation : held) {
            // Consumes the reference the call came with; ours goes after it.
            g_dbus_method_invocation_return_value(invocation, reply);
            g_object_unref(invocation);
        }
        g_variant_unref(reply);
    }

    // Waits (at most `deadline`) until `count` calls have arrived.
    bool wait_for_calls(std::size_t count, std::chrono::seconds deadline) const {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, deadline, [&] { return methods_.size() >= count; });
    }

    // Calls `method` of `interface` on the object `path` of `destination` from the service's
    // connection, without waiting for its reply.
    void call(const std::string& destination, const std::string& path, const std::string& interface,
              const std::string& method, GVariant* parameters) {
        g_dbus_connection_call(connection_, destination.c_str(), path.c_str(), interface.c_str(),
                               method.c_str(), parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                               nullptr, nullptr, nullptr);
    }

    // Sends `member` of `interface` from the service's object, to everyone listening, or only to
    // the connection `destination` (a unique name), which the bus delivers whatever it listens to.
    void emit(const std::string& interface, const std::string& member, GVariant* parameters,
              const std::string& destination = {}) {
        g_variant_ref_sink(parameters);
        g_dbus_connection_emit_signal(
            connection_, destination.empty() ? nullptr : destination.c_str(), path_.c_str(),
            interface.c_str(), member.c_str(), parameters, nullptr);
        g_variant_unref(parameters);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

private:
    FakeBusService(std::string name, std::string path, std::string interface_xml, Answer answer,
                   AfterReply after)
        : name_(std::move(name)),
          path_(std::move(path)),
          interface_xml_(std::move(interface_xml)),
          answer_(std::move(answer)),
          after_(std::move(after)),
          context_(g_main_context_new()),
          loop_(g_main_loop_new(context_, FALSE)) {
        thread_ = std::thread([this] { run(); });
    }

    void run() {
        g_main_context_push_thread_default(context_);
        std::string failure = connect();
        const bool ok = failure.empty();
        started_.set_value(std::move(failure));
        if (ok) g_main_loop_run(loop_);
        {
            std::lock_guard lock(mutex_);
            for (GDBusMethodInvocation* invocation : held_) g_object_unref(invocation);
            held_.clear();
        }
        if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
        if (connection_ != nullptr) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        if (node_ != nullptr) g_dbus_node_info_unref(node_);
        // Whatever the closing left queued for this context.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
    }

    std::string connect() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address == nullptr) return take_error(error);
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (connection_ == nullptr) return take_error(error);
        unique_name_ = g_dbus_connection_get_unique_name(connection_);
        node_ = g_dbus_node_info_new_for_xml(interface_xml_.c_str(), &error);
        if (node_ == nullptr) return take_error(error);
        static const GDBusInterfaceVTable vtable = {&FakeBusService::on_call, nullptr, nullptr, {}};
        registration_ = g_dbus_connection_register_object(
            connection_, path_.c_str(), node_->interfaces[0], &vtable, this, nullptr, &error);
        if (registration_ == 0) return take_error(error);
        // Allow replacement (1) | replace an owner that allows it (2) | do not queue (4).
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name_.c_str(), 7U), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (reply == nullptr) return take_error(error);
        guint32 outcome = 0;
        g_variant_get(reply, "(u)", &outcome);
        g_variant_unref(reply);
        if (outcome != 1 && outcome != 4) {
            return "another process holds " + name_ + " and does not let it go";
        }
        return {};
    }

    static std::string take_error(GError* error) {
        std::string text = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        return text;
    }

    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self_data) {
        auto* self = static_cast<FakeBusService*>(self_data);
        GVariant* reply = self->answer_ ? self->answer_(method, parameters) : nullptr;
        {
            std::lock_guard lock(self->mutex_);
            self->methods_.emplace_back(method);
            gchar* text = g_variant_print(parameters, TRUE);
            self->texts_.emplace_back(text);
            g_free(text);
            if (reply == nullptr)
                self->held_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
        }
        if (reply != nullptr) {
            g_dbus_method_invocation_return_value(invocation, reply);
            if (self->after_) self->after_(*self, sender, method, parameters);
        }
        self->arrived_.notify_all();
    }

    const std::string name_;
    const std::string path_;
    const std::string interface_xml_;
    const Answer answer_;
    const AfterReply after_;
    GMainContext* context_;
    GMainLoop* loop_;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint registration_ = 0;
    std::string unique_name_;
    std::promise<std::string> started_;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<std::string> methods_;
    std::vector<std::string> texts_;
    std::vector<GDBusMethodInvocation*> held_;
};

}  // namespace tavro::testing
