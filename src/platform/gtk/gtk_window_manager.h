// The windows of the GTK backend: one WebKitWebContext for every webview (so every window of the
// application shares one storage: local storage, IndexedDB, caches), the custom schemes (the
// front end's "app" registered by the shell, the bridge's own "ipc", which refuses every request),
// the page bridge, downloads,
// the launcher badge and, in automation builds, the hand-over of the windows to a WebDriver
// session.
//
// Ownership: owned by GtkPlatform; keeps each window until GTK destroys it. Thread rule: main
// thread only (the interface's rule); the invoke and scheme responders it hands out may be used
// from any thread.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/bridge_script.h"
#include "platform/gtk/gtk_main_loop.h"
#include "platform/gtk/gtk_window.h"
#include "platform/gtk/invoke_bridge.h"
#include "platform/gtk/xdg_folders.h"
#include "runtime/platform.h"

namespace tavro::platform_gtk {

class UnfinishedDownloads;

enum class Automation { Allowed, Off };

struct WindowManagerOptions {
    std::string os_name;
    // The desktop entry's id without ".desktop" (the launcher badge names it).
    std::string app_id;
    // What a WebDriver session matches its browserName and version against.
    std::string program_name;
    std::string version;
    Automation automation = Automation::Off;
    // Where WebKit keeps the pages' data and caches; nothing means in memory only, for this run.
    std::optional<WebviewFolders> webview_folders;
};

class GtkWindowManager final : public platform::WindowManager {
public:
    GtkWindowManager(GtkMainLoop& loop, const platform::KnownFolders& folders,
                     WindowManagerOptions options);
    ~GtkWindowManager() override;
    GtkWindowManager(const GtkWindowManager&) = delete;
    GtkWindowManager& operator=(const GtkWindowManager&) = delete;

    Result<std::shared_ptr<platform::Window>> create(platform::WindowOptions options,
                                                     std::function<void()> on_destroyed) override;
    void set_invoke_handler(platform::InvokeHandler handler,
                            platform::RawBodyLimits limits) override;
    // The page bridge of the windows built from now on refuses a body over these before sending
    // it.
    void set_command_body_limits(std::vector<platform::CommandBodyLimit> limits) override;
    Status register_scheme(std::string_view scheme, platform::SchemeHandler handler) override;
    // Events become the script that hands them to the page's dispatcher (bridge_script.h).
    [[nodiscard]] platform::EventPreparer event_preparer() const override;
    // Destroys every window (`GtkDesktopWindow::destroy_at_end`), then flushes the display, so the
    // display server takes them off the screen while no loop runs.
    void destroy_all() override;

    // --- For the windows ---
    [[nodiscard]] const GtkMainLoop& loop() const { return loop_; }
    void forget(const GtkDesktopWindow* window);
    // Sets (or with nullopt clears) the count on the application's launcher entry.
    Status publish_launcher_count(std::optional<std::uint32_t> count);

private:
    struct SchemeEntry {
        GtkWindowManager* manager = nullptr;
        platform::SchemeHandler handler;
    };

    static void on_app_scheme(WebKitURISchemeRequest* request, gpointer entry);
    static void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self);
    static void on_download_started(WebKitWebContext* context, WebKitDownload* download,
                                    gpointer self);
    static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                      gpointer self);
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession* session,
                                                    gpointer self);

    [[nodiscard]] GtkWebview* find_webview(WebKitWebView* view) const;
    void start_download(WebKitDownload* download);
    // Downloads `uri` when it is of a scheme the program registered and the webview takes
    // downloads; false when it is not such a download.
    bool start_own_scheme_download(const GtkWebview& webview, const std::string& uri);

    GtkMainLoop& loop_;
    const platform::KnownFolders& folders_;
    WindowManagerOptions options_;
    GObjectPtr<WebKitWebContext> context_;
    InvokeBridge bridge_;
    BridgeScripts bridge_scripts_;
    std::map<std::string, std::unique_ptr<SchemeEntry>, std::less<>> schemes_;
    std::vector<std::shared_ptr<GtkDesktopWindow>> windows_;
    std::vector<WebKitWebView*> automation_views_handed_out_;
    // The session bus the launcher count goes out on, or why there is none.
    GObjectPtr<GDBusConnection> session_bus_;
    std::string session_bus_error_;
    // The temporaries of the program's own downloads being written, removed at the end.
    std::shared_ptr<UnfinishedDownloads> unfinished_downloads_;
};

}  // namespace tavro::platform_gtk
