// A measuring probe that the desktop benchmark preloads (LD_PRELOAD) into both programs it compares,
// the shell and the floor, so that both are measured by the same code and the shell carries no
// measuring code of its own.
//
// It wraps webkit_web_view_load_uri, and writes
//     load-requested <CLOCK_MONOTONIC nanoseconds> <uri>
// when a program asks for a page. Every view that loads a page is watched; when a load finishes
// (WebKit reports this after the page's load event has run), the probe writes
//     load-finished <CLOCK_MONOTONIC nanoseconds> <uri>
// to the file descriptor named by TAVRO_PROBE_FD. When TAVRO_PROBE_SCRIPT names a file, the body of
// an async JavaScript function, the first finished load runs it in the page's own world and writes
//     script-result <the JSON of its result>      or      script-error <message>
// While that script runs, the probe notes the moment each script message reaches this process (an
// emission hook on WebKit's "script-message-with-reply-received", so it sees every handler's
// messages before the handler runs) and writes them before the result:
//     arrivals <CLOCK_MONOTONIC nanoseconds>...
// A script that makes one call at a time thus gives one complete round trip per pair of arrivals,
// timed in nanoseconds; the page's own clock (performance.now) only counts whole milliseconds here.
// It notes too when the program hands each answer to WebKit (webkit_script_message_reply_return_
// value, wrapped: the moment it is called and the moment it returns) and writes them just before
// the arrivals:
//     replies <start>:<end>...
// When TAVRO_PROBE_SAVE_TO names a file, every Save dialog the program shows answers at once, as if
// the user had chosen that file (the stall benchmark saves files with no one at the dialog).
// The probe removes its variables and itself from the environment at load, so the web and network
// processes that WebKit starts are left alone.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Plain data only: the constructor below may run before any C++ object of this library is built.
int g_out = -1;
char* g_script_path = nullptr;
char* g_save_to = nullptr;
bool g_script_started = false;
bool g_recording = false;

std::vector<long long>& arrivals() {
    static std::vector<long long> times;
    return times;
}

std::vector<std::pair<long long, long long>>& replies() {
    static std::vector<std::pair<long long, long long>> times;
    return times;
}

std::string read_script() {
    if (!g_script_path) return {};
    std::ifstream in(g_script_path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_line(const std::string& line) {
    if (g_out < 0) return;
    std::string text = line + "\n";
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(g_out, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

__attribute__((constructor)) void start_probe() {
    if (const char* fd = std::getenv("TAVRO_PROBE_FD")) {
        g_out = std::atoi(fd);
        // Ours alone: the web processes must not inherit it.
        ::fcntl(g_out, F_SETFD, FD_CLOEXEC);
    }
    if (const char* path = std::getenv("TAVRO_PROBE_SCRIPT")) g_script_path = ::strdup(path);
    if (const char* path = std::getenv("TAVRO_PROBE_SAVE_TO")) g_save_to = ::strdup(path);
    ::unsetenv("TAVRO_PROBE_FD");
    ::unsetenv("TAVRO_PROBE_SCRIPT");
    ::unsetenv("TAVRO_PROBE_SAVE_TO");
    ::unsetenv("LD_PRELOAD");
}

gboolean note_arrival(GSignalInvocationHint*, guint, const GValue*, gpointer) {
    if (g_recording) arrivals().push_back(monotonic_ns());
    return TRUE;  // stay installed
}

void write_arrivals() {
    std::string line = "replies";
    for (const auto& [start, end] : replies()) {
        line += ' ' + std::to_string(start) + ':' + std::to_string(end);
    }
    write_line(line);
    line = "arrivals";
    line.reserve(arrivals().size() * 16 + 8);
    for (const long long time : arrivals()) {
        line += ' ';
        line += std::to_string(time);
    }
    write_line(line);
}

void script_finished(GObject* view, GAsyncResult* result, gpointer) {
    g_recording = false;
    write_arrivals();
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, &error);
    if (!value) {
        write_line(std::string("script-error ") + (error ? error->message : "no value"));
        if (error) g_error_free(error);
        return;
    }
    char* json = jsc_value_to_json(value, 0);
    write_line(std::string("script-result ") + (json ? json : "null"));
    g_free(json);
    g_object_unref(value);
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    const long long now = monotonic_ns();
    const char* uri = webkit_web_view_get_uri(view);
    write_line("load-finished " + std::to_string(now) + " " + (uri ? uri : ""));
    if (g_script_path && !g_script_started) {
        g_script_started = true;
        const std::string script = read_script();
        const guint signal =
            g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
        if (signal != 0) g_signal_add_emission_hook(signal, 0, note_arrival, nullptr, nullptr);
        arrivals().reserve(1 << 16);
        g_recording = true;
        webkit_web_view_call_async_javascript_function(view, script.c_str(), -1, nullptr, nullptr,
                                                       nullptr, nullptr, script_finished, nullptr);
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void webkit_web_view_load_uri(WebKitWebView* view,
                                                                                const gchar* uri) {
    using LoadUri = void (*)(WebKitWebView*, const gchar*);
    static const auto real =
        reinterpret_cast<LoadUri>(dlsym(RTLD_NEXT, "webkit_web_view_load_uri"));
    static const char* const kWatched = "tavro-probe-watched";
    write_line("load-requested " + std::to_string(monotonic_ns()) + " " + (uri ? uri : ""));
    if (!g_object_get_data(G_OBJECT(view), kWatched)) {
        g_object_set_data(G_OBJECT(view), kWatched, GINT_TO_POINTER(1));
        g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), nullptr);
    }
    real(view, uri);
}

extern "C" __attribute__((visibility("default"))) void webkit_script_message_reply_return_value(
    WebKitScriptMessageReply* reply, JSCValue* value) {
    using ReturnValue = void (*)(WebKitScriptMessageReply*, JSCValue*);
    static const auto real =
        reinterpret_cast<ReturnValue>(dlsym(RTLD_NEXT, "webkit_script_message_reply_return_value"));
    const long long start = monotonic_ns();
    real(reply, value);
    if (g_recording) replies().emplace_back(start, monotonic_ns());
}

// The Save dialog answered at once with TAVRO_PROBE_SAVE_TO (see the file comment).
constexpr const char* kAnswered = "tavro-probe-answered";

extern "C" __attribute__((visibility("default"))) void gtk_native_dialog_show(
    GtkNativeDialog* dialog) {
    using Show = void (*)(GtkNativeDialog*);
    static const auto real = reinterpret_cast<Show>(dlsym(RTLD_NEXT, "gtk_native_dialog_show"));
    if (g_save_to == nullptr || !GTK_IS_FILE_CHOOSER_NATIVE(dialog)) {
        real(dialog);
        return;
    }
    g_object_set_data(G_OBJECT(dialog), kAnswered, GINT_TO_POINTER(1));
    g_idle_add(
        [](gpointer dialog) -> gboolean {
            g_signal_emit_by_name(dialog, "response", GTK_RESPONSE_ACCEPT);
            return G_SOURCE_REMOVE;
        },
        dialog);
}

extern "C" __attribute__((visibility("default"))) gchar* gtk_file_chooser_get_filename(
    GtkFileChooser* chooser) {
    using GetFilename = gchar* (*)(GtkFileChooser*);
    static const auto real =
        reinterpret_cast<GetFilename>(dlsym(RTLD_NEXT, "gtk_file_chooser_get_filename"));
    if (g_save_to != nullptr && g_object_get_data(G_OBJECT(chooser), kAnswered) != nullptr) {
        return g_strdup(g_save_to);
    }
    return real(chooser);
}
