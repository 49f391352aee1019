// The floor the shell's desktop numbers are compared with: the least a GTK 3 + WebKitGTK program
// does to show the same start page. One window of the main window's size, one webview, the "app"
// scheme answering from the same embedded front end, and, with --echo, a bare script-message
// handler named "echo" that replies with the message it got. No bridge script, no policy, no
// configuration, no single instance, no tray.
//
//   tavro-floor-webview [--echo] [URL]      (URL defaults to the shell's start page)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>
#include <string_view>

#include "config/assets/asset_table.h"

namespace {

constexpr std::string_view kStartUrl = "app://localhost/channel/";
constexpr std::string_view kOrigin = "app://localhost/";

const char* content_type(std::string_view key) {
    struct Kind {
        std::string_view suffix;
        const char* type;
    };
    static constexpr Kind kinds[] = {
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".svg", "image/svg+xml"},
        {".webmanifest", "application/manifest+json"},
    };
    for (const auto& kind : kinds) {
        if (key.ends_with(kind.suffix)) return kind.type;
    }
    return "application/octet-stream";
}

void serve_app_scheme(WebKitURISchemeRequest* request, gpointer) {
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    uri = uri.substr(0, uri.find_first_of("?#"));
    if (uri.starts_with(kOrigin)) uri.remove_prefix(kOrigin.size());
    const auto asset = tavro::config::AssetTable::embedded().resolve(uri);
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gsize size = asset->bytes.size();
    GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(asset->bytes.data(), size),
                                                               static_cast<gssize>(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size),
                                     content_type(asset->key));
    g_object_unref(stream);
}

gboolean echo_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                      gpointer) {
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    bool echo = false;
    std::string url(kStartUrl);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--echo") == 0) {
            echo = true;
        } else {
            url = argv[i];
        }
    }
    gtk_init(&argc, &argv);

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "app", serve_app_scheme, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (echo) {
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo",
                                                                               nullptr);
        g_signal_connect(content, "script-message-with-reply-received::echo",
                         G_CALLBACK(echo_message), nullptr);
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
