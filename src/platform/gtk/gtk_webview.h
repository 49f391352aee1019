// One WebKitWebView as the platform's Webview: the page of a window, with the two halves of the
// bridge (the page's, then the shell's in its own script world, with the "ipc" message handler that
// world alone can post to), the page's initialisation scripts and the navigation hooks.
//
// Ownership: the GtkDesktopWindow owns its GtkWebview; the WebKitWebView widget lives inside the
// GTK window and is destroyed with it, after which every operation answers "window closed".
// Thread rule: main thread only (the interface's rule).
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gtk/bridge_script.h"
#include "platform/gtk/compat.h"
#include "platform/gtk/invoke_bridge.h"
#include "runtime/platform_window.h"

namespace tavro::platform_gtk {

enum class AutomationControl { Controlled, NotControlled };

class GtkWebview;

// What a webview is built from.
struct WebviewSetup {
    WebKitWebContext* context = nullptr;
    InvokeBridge* bridge = nullptr;
    AutomationControl automation = AutomationControl::NotControlled;
    std::string window_label{};
    std::string label{};
    // The bridge with its values filled in; runs before `initialization_scripts`.
    BridgeScripts bridge_scripts{};
    std::vector<std::string> initialization_scripts{};
    platform::WebviewHooks hooks{};
    std::optional<platform::Rgba> background{};
    platform::BackgroundThrottling background_throttling = platform::BackgroundThrottling::Enabled;
    // Asked when a response of the page cannot be shown and would become a download: true when
    // the manager makes that download itself (one of the program's own schemes).
    std::function<bool(const GtkWebview&, const std::string& uri)> own_scheme_download{};
};

class GtkWebview final : public platform::Webview {
public:
    explicit GtkWebview(WebviewSetup setup);
    ~GtkWebview() override;
    GtkWebview(const GtkWebview&) = delete;
    GtkWebview& operator=(const GtkWebview&) = delete;

    [[nodiscard]] const std::string& label() const override { return label_; }

    // --- For the window and the manager ---
    [[nodiscard]] WebKitWebView* view() const { return view_.get(); }
    [[nodiscard]] const std::string& window_label() const { return window_label_; }
    // The labels and the URL of the document shown now, as a request's source.
    [[nodiscard]] CallSource call_source() const;
    [[nodiscard]] const platform::WebviewHooks& hooks() const { return hooks_; }
    // The page (or an automation client) asks to close its window.
    void set_close_request_handler(std::function<void()> handler) {
        on_close_request_ = std::move(handler);
    }
    // The widget is gone (its window was destroyed); so is its page, whose calls still being read
    // are dropped.
    void mark_closed();

private:
    [[nodiscard]] Result<std::string> url_impl() const override;
    Status navigate_impl(std::string_view url) override;
    Status reload_impl() override;
    Status evaluate_script_impl(std::string_view script) override;
    Status deliver_event_impl(const platform::PreparedEvent& event) override;

    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
    static void on_close(WebKitWebView* view, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static void on_web_process_terminated(WebKitWebView* view,
                                          WebKitWebProcessTerminationReason reason, gpointer self);

    bool decide_navigation(WebKitNavigationPolicyDecision* decision);
    // True when the response was taken over as a download of the program's own scheme.
    bool take_over_download(WebKitResponsePolicyDecision* decision);
    void decide_new_window(WebKitNavigationPolicyDecision* decision);

    InvokeBridge& bridge_;
    std::string window_label_;
    std::string label_;
    platform::WebviewHooks hooks_;
    GObjectPtr<WebKitUserContentManager> content_manager_;
    GObjectPtr<WebKitWebView> view_;
    std::function<void()> on_close_request_;
    std::function<bool(const GtkWebview&, const std::string&)> own_scheme_download_;
};

}  // namespace tavro::platform_gtk
