#include "platform/gtk/handler_start.h"

#include <gio/gdesktopappinfo.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "base/diagnostics.h"
#include "platform/gtk/compat.h"
#include "platform/gtk/pool_work.h"
#include "platform/linux/desktop_exec.h"
#include "platform/linux/program_start.h"

namespace tavro::platform_gtk {
namespace {

using Clock = std::chrono::steady_clock;
using Done = std::move_only_function<void(Status)>;

// The interface every D-Bus-activated application implements.
constexpr const char* kApplicationInterface = "org.freedesktop.Application";

// One handler on its way, from the search to its start or its D-Bus answer. Owned by the
// continuation that runs next, on the main thread.
struct Start {
    GObjectPtr<GDBusConnection> bus;
    Clock::time_point deadline;
    Done done;
    // What it opens, for the line a failure leaves: "a link" or "a folder".
    std::string_view target_kind;
    // The desktop entry found to open it; empty until then, and when there is none.
    std::string handler;

    // Answers the caller; a handler that could not be started leaves its line on standard error
    // too (the caller's own answer may reach no one who reads it: a link's failure is only a
    // warning). The line names the handler and never the target, which may carry what only its
    // handler is meant to see.
    void finish(Status outcome) {
        if (!outcome) {
            diag_line(DiagTag::Shell, "could not open " + std::string(target_kind) +
                                          (handler.empty() ? std::string() : " with " + handler) +
                                          ": " + outcome.error());
        }
        done(std::move(outcome));
    }
};

// What the search on GIO's pool found and did.
struct Searched {
    std::string handler;   // the desktop entry's id; empty when none was found
    std::string bus_name;  // not empty: the handler is to be reached over D-Bus by this name
    Status outcome;        // the search's or the start's failure
};

// A terminal the desktop may have, and the argument after which it takes the command to run.
struct Terminal {
    const char* program;
    const char* command_follows;
};

// Debian's alternative first: its policy makes every terminal it names take "-e" so.
constexpr std::array<Terminal, 7> kTerminals{{{"x-terminal-emulator", "-e"},
                                              {"gnome-terminal", "--"},
                                              {"kgx", "-e"},
                                              {"konsole", "-e"},
                                              {"xfce4-terminal", "-x"},
                                              {"mate-terminal", "-x"},
                                              {"xterm", "-e"}}};

// `argv` inside the first terminal found in PATH.
Result<std::vector<std::string>> in_terminal(std::vector<std::string> argv) {
    for (const Terminal& terminal : kTerminals) {
        GCharPtr path(g_find_program_in_path(terminal.program));
        if (path == nullptr) continue;
        std::vector<std::string> wrapped{path.get(), terminal.command_follows};
        wrapped.insert(wrapped.end(), std::make_move_iterator(argv.begin()),
                       std::make_move_iterator(argv.end()));
        return wrapped;
    }
    return fail("no terminal to run the handler in");
}

// The desktop's default handler of the URI: a folder's (a local file:// URI) by its content type,
// a link's by its scheme.
Result<GObjectPtr<GAppInfo>> handler_of(const std::string& uri, GCancellable* cancellable) {
    GCharPtr scheme(g_uri_parse_scheme(uri.c_str()));
    if (scheme == nullptr) return fail("not a URI");
    if (std::string_view(scheme.get()) == "file") {
        GObjectPtr<GFile> file(g_file_new_for_uri(uri.c_str()));
        GError* raw_error = nullptr;
        GObjectPtr<GAppInfo> handler(
            g_file_query_default_handler(file.get(), cancellable, &raw_error));
        GErrorPtr error(raw_error);
        if (handler == nullptr) return fail(error_text(error.get()));
        return handler;
    }
    GObjectPtr<GAppInfo> handler(g_app_info_get_default_for_uri_scheme(scheme.get()));
    if (handler == nullptr) {
        return fail("no application is registered for \"" + std::string(scheme.get()) + "\" links");
    }
    return handler;
}

// Starts the program of a desktop entry: its command line with the target in it (in a terminal
// when the entry asks for one), in the entry's working folder when it names one.
Status start_entry(GDesktopAppInfo* entry, const std::string& uri) {
    const char* exec = g_app_info_get_commandline(G_APP_INFO(entry));
    if (exec == nullptr) return fail("the handler names no command");
    GCharPtr path(g_filename_from_uri(uri.c_str(), nullptr, nullptr));
    GCharPtr icon(g_desktop_app_info_get_string(entry, "Icon"));
    GCharPtr working_folder(g_desktop_app_info_get_string(entry, "Path"));
    const char* name = g_app_info_get_name(G_APP_INFO(entry));
    const char* file = g_desktop_app_info_get_filename(entry);
    const platform_linux::ExecValues values{.path = path ? path.get() : "",
                                            .uri = uri,
                                            .icon = icon ? icon.get() : "",
                                            .name = name != nullptr ? name : "",
                                            .desktop_file = file != nullptr ? file : ""};
    auto argv = TAVRO_TRY(platform_linux::exec_arguments(exec, values));
    if (g_desktop_app_info_get_boolean(entry, "Terminal") != FALSE) {
        argv = TAVRO_TRY(in_terminal(std::move(argv)));
    }
    TAVRO_TRY(platform_linux::start_program(platform_linux::program_of(
        std::move(argv),
        working_folder ? std::filesystem::path(working_folder.get()) : std::filesystem::path())));
    return {};
}

// The name a D-Bus-activatable entry is reached by, as GLib reads it: its desktop file's name
// without ".desktop", when that is a well-known D-Bus name (one with an object path). Empty for
// any other: GLib then starts the entry's Exec line, and so does this.
std::string bus_name_of(GDesktopAppInfo* entry) {
    const char* file = g_desktop_app_info_get_filename(entry);
    if (file == nullptr) return {};
    std::string name = std::filesystem::path(file).filename().string();
    constexpr std::string_view kSuffix = ".desktop";
    if (!name.ends_with(kSuffix)) return {};
    name.resize(name.size() - kSuffix.size());
    if (application_object_path(name).empty()) return {};
    return name;
}

// On a thread of GIO's pool: finds the handler and starts it, unless it is to be reached over
// D-Bus (`bus`: there is a bus to reach it on).
Searched search_and_start(const std::string& uri, bool bus, GCancellable* cancellable) {
    Searched searched;
    auto handler = handler_of(uri, cancellable);
    if (!handler) {
        searched.outcome = fail(std::move(handler).error());
        return searched;
    }
    const char* id = g_app_info_get_id(handler->get());
    searched.handler = id != nullptr ? id : "";
    if (!G_IS_DESKTOP_APP_INFO(handler->get())) {
        searched.outcome = fail("the handler is not a desktop entry");
        return searched;
    }
    auto* entry = G_DESKTOP_APP_INFO(handler->get());
    if (bus && g_desktop_app_info_get_boolean(entry, "DBusActivatable") != FALSE) {
        searched.bus_name = bus_name_of(entry);
        if (!searched.bus_name.empty()) return searched;
    }
    searched.outcome = start_entry(entry, uri);
    return searched;
}

void on_opened(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Start> start(static_cast<Start*>(data));
    GError* raw_error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error);
    GErrorPtr error(raw_error);
    if (reply != nullptr) g_variant_unref(reply);
    if (was_cancelled(error.get())) return;
    // No answer in time: the handler has the request and takes its time with it, as a program
    // that has been started may.
    if (error == nullptr || g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        start->finish({});
        return;
    }
    g_dbus_error_strip_remote_error(error.get());
    start->finish(fail(error_text(error.get())));
}

// Sends a D-Bus-activated handler its Open for `uri`, with what is left of the time limit.
// `app_id` is a name `bus_name_of` gave, so it has an object path.
void request_open(std::unique_ptr<Start> start, const std::string& app_id, const std::string& uri,
                  GCancellable* cancellable) {
    const std::string path = application_object_path(app_id);
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(start->deadline - Clock::now()).count();
    // At least a moment: the request goes out whatever is left, and an answer at once counts.
    const int timeout = static_cast<int>(std::clamp<long long>(left, 1, G_MAXINT));
    const char* uris[] = {uri.c_str(), nullptr};
    GVariantBuilder no_platform_data;
    g_variant_builder_init(&no_platform_data, G_VARIANT_TYPE_VARDICT);
    GDBusConnection* bus = start->bus.get();
    g_dbus_connection_call(bus, app_id.c_str(), path.c_str(), kApplicationInterface, "Open",
                           g_variant_new("(^asa{sv})", uris, &no_platform_data), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, timeout, cancellable, &on_opened,
                           start.release());
}

}  // namespace

std::string application_object_path(std::string_view app_id) {
    const std::string id(app_id);
    if (!g_dbus_is_name(id.c_str()) || g_dbus_is_unique_name(id.c_str())) return {};
    std::string path = "/";
    for (const char c : id) path.push_back(c == '.' ? '/' : c == '-' ? '_' : c);
    if (!g_variant_is_object_path(path.c_str())) return {};
    return path;
}

void start_handler(GtkMainLoop& loop, std::string uri, GDBusConnection* bus,
                   GCancellable* cancellable, Clock::time_point deadline, Done done) {
    GCharPtr scheme(g_uri_parse_scheme(uri.c_str()));
    const bool folder = scheme != nullptr && std::string_view(scheme.get()) == "file";
    auto start = std::make_unique<Start>(Start{
        .bus = GObjectPtr<GDBusConnection>(bus != nullptr ? G_DBUS_CONNECTION(g_object_ref(bus))
                                                          : nullptr),
        .deadline = deadline,
        .done = std::move(done),
        .target_kind = folder ? "a folder" : "a link",
        .handler = {}});
    // The job has its own copies (and a reference of the cancellable, which any thread may let
    // go); the start waits on the main thread.
    const bool over_bus = bus != nullptr;
    auto kept = GObjectPtr<GCancellable>(G_CANCELLABLE(g_object_ref(cancellable)));
    run_on_pool(
        loop, "handler",
        [uri, over_bus,
         cancellable = GObjectPtr<GCancellable>(G_CANCELLABLE(g_object_ref(cancellable)))] {
            return search_and_start(uri, over_bus, cancellable.get());
        },
        [start = std::move(start), uri, cancellable = std::move(kept)](Searched searched) mutable {
            if (g_cancellable_is_cancelled(cancellable.get())) return;
            start->handler = std::move(searched.handler);
            if (!searched.outcome || searched.bus_name.empty()) {
                start->finish(std::move(searched.outcome));
                return;
            }
            request_open(std::move(start), searched.bus_name, uri, cancellable.get());
        });
}

}  // namespace tavro::platform_gtk
