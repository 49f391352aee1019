#include "platform/gtk/gtk_webview.h"

#include <cstdio>
#include <utility>

#include "base/diagnostics.h"
#include "platform/gtk/bridge_script.h"

namespace tavro::platform_gtk {
namespace {

constexpr const char* kMessageHandlerName = "ipc";

std::string action_uri(WebKitNavigationAction* action) {
    WebKitURIRequest* request =
        action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    return uri != nullptr ? uri : "";
}

std::string navigation_uri(WebKitNavigationPolicyDecision* decision) {
    return action_uri(webkit_navigation_policy_decision_get_navigation_action(decision));
}

// Adds `source` to the main frame of every document, at its start, in the page's script world or
// the one named `world`.
void add_script(WebKitUserContentManager* manager, const std::string& source,
                const char* world = nullptr) {
    WebKitUserScript* script =
        world == nullptr
            ? webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
            : webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

}  // namespace

GtkWebview::GtkWebview(WebviewSetup setup)
    : bridge_(*setup.bridge),
      window_label_(std::move(setup.window_label)),
      label_(std::move(setup.label)),
      hooks_(std::move(setup.hooks)),
      content_manager_(webkit_user_content_manager_new()),
      own_scheme_download_(std::move(setup.own_scheme_download)) {
    // The bridge first, then the page's own initialisation scripts, in their order. The message
    // handler is the shell's world's alone: no script of the page, in no frame, sees it.
    add_script(content_manager_.get(), setup.bridge_scripts.page);
    add_script(content_manager_.get(), setup.bridge_scripts.world, kBridgeWorld);
    for (const auto& script : setup.initialization_scripts)
        add_script(content_manager_.get(), script);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content_manager_.get(), kMessageHandlerName, kBridgeWorld);
    g_signal_connect(content_manager_.get(), "script-message-with-reply-received::ipc",
                     G_CALLBACK(&GtkWebview::on_script_message), this);

    // The view; automation control can only be chosen at construction.
    GtkWidget* widget = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", setup.context, "user-content-manager",
                     content_manager_.get(), "is-controlled-by-automation",
                     setup.automation == AutomationControl::Controlled ? TRUE : FALSE, nullptr));
    view_.reset(WEBKIT_WEB_VIEW(g_object_ref_sink(widget)));

    // Settings: throttling as asked, background. A script's window.open must reach the new-window
    // policy (where it is refused and handed to the hook) instead of being blocked before it, so
    // scripts may ask to open windows. The view stays a drop target whatever the window's
    // drag-and-drop setting: WebKit hands what is dropped on it to the page as drag-and-drop
    // events and loads no dropped file (a `file:` URL would meet the navigation hook's refusal).
    // The backend has no handling of dropped files of its own.
    WebKitSettings* settings = webkit_web_view_get_settings(view_.get());
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    set_hidden_page_throttling(
        settings, setup.background_throttling == platform::BackgroundThrottling::Enabled);
    if (setup.background) {
        const GdkRGBA colour = to_gdk_rgba(*setup.background);
        webkit_web_view_set_background_color(view_.get(), &colour);
    }

    g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(&GtkWebview::on_decide_policy), this);
    g_signal_connect(view_.get(), "create", G_CALLBACK(&GtkWebview::on_create), this);
    g_signal_connect(view_.get(), "close", G_CALLBACK(&GtkWebview::on_close), this);
    g_signal_connect(view_.get(), "web-process-terminated",
                     G_CALLBACK(&GtkWebview::on_web_process_terminated), this);
    g_signal_connect(view_.get(), "load-changed", G_CALLBACK(&GtkWebview::on_load_changed), this);
}

GtkWebview::~GtkWebview() {
    g_signal_handlers_disconnect_by_data(content_manager_.get(), this);
    g_signal_handlers_disconnect_by_data(view_.get(), this);
}

void GtkWebview::mark_closed() {
    if (is_closed()) return;
    platform::Webview::mark_closed();
    g_signal_handlers_disconnect_by_data(content_manager_.get(), this);
    g_signal_handlers_disconnect_by_data(view_.get(), this);
    webkit_user_content_manager_unregister_script_message_handler_in_world(
        content_manager_.get(), kMessageHandlerName, kBridgeWorld);
    bridge_.forget_page(window_label_, label_);
}

Result<std::string> GtkWebview::url_impl() const {
    const char* uri = webkit_web_view_get_uri(view_.get());
    return std::string(uri != nullptr ? uri : "");
}

Status GtkWebview::navigate_impl(std::string_view url) {
    webkit_web_view_load_uri(view_.get(), std::string(url).c_str());
    return {};
}

Status GtkWebview::reload_impl() {
    webkit_web_view_reload(view_.get());
    return {};
}

Status GtkWebview::evaluate_script_impl(std::string_view script) {
    platform_gtk::evaluate_script(view_.get(), script);
    return {};
}

Status GtkWebview::deliver_event_impl(const platform::PreparedEvent& event) {
    // Made ready elsewhere, once for every page (the backend's preparer made it): a short one is
    // handed over whole, a long one held for the page to take in pieces.
    bridge_.deliver_event(view_.get(), page_key(window_label_, label_),
                          static_cast<const ScriptEvent&>(event));
    return {};
}

CallSource GtkWebview::call_source() const {
    const char* uri = is_closed() ? nullptr : webkit_web_view_get_uri(view_.get());
    return {window_label_, label_, uri != nullptr ? uri : ""};
}

bool GtkWebview::decide_navigation(WebKitNavigationPolicyDecision* decision) {
    if (!hooks_.on_navigation) return true;
    return hooks_.on_navigation(navigation_uri(decision)) == platform::NavigationDecision::Allow;
}

bool GtkWebview::take_over_download(WebKitResponsePolicyDecision* decision) {
    // Only what WebKit would download: a response it cannot show.
    if (!own_scheme_download_ || webkit_response_policy_decision_is_mime_type_supported(decision)) {
        return false;
    }
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    const char* uri = response != nullptr ? webkit_uri_response_get_uri(response) : nullptr;
    return uri != nullptr && own_scheme_download_(*this, uri);
}

void GtkWebview::decide_new_window(WebKitNavigationPolicyDecision* decision) {
    if (hooks_.on_new_window) hooks_.on_new_window(navigation_uri(decision));
}

gboolean GtkWebview::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) {
    auto* webview = static_cast<GtkWebview*>(self);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
            if (webview->decide_navigation(WEBKIT_NAVIGATION_POLICY_DECISION(decision))) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            // Always refused: the hook may act on the URL, the webview never opens a window.
            webview->decide_new_window(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            if (webview->take_over_download(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            break;
    }
    return FALSE;
}

GtkWidget* GtkWebview::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    // A script's window.open arrives here without passing the new-window policy: the same rule,
    // the hook is told and no view is ever made for the page.
    auto* webview = static_cast<GtkWebview*>(self);
    if (webview->hooks_.on_new_window) webview->hooks_.on_new_window(action_uri(action));
    return nullptr;
}

void GtkWebview::on_close(WebKitWebView*, gpointer self) {
    auto* webview = static_cast<GtkWebview*>(self);
    if (webview->on_close_request_) webview->on_close_request_();
}

gboolean GtkWebview::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                       WebKitScriptMessageReply* reply, gpointer self) {
    auto* webview = static_cast<GtkWebview*>(self);
    webview->bridge_.on_script_message(webview->call_source(), value, reply);
    return TRUE;
}

void GtkWebview::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // Another document has replaced the page: what the page sent and is still being read has no
    // one left to answer. (A navigation that is refused, fails or becomes a download leaves the
    // page where it is, and its calls go on.)
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* webview = static_cast<GtkWebview*>(self);
    webview->bridge_.forget_page(webview->window_label_, webview->label_);
}

void GtkWebview::on_web_process_terminated(WebKitWebView* view,
                                           WebKitWebProcessTerminationReason reason,
                                           gpointer self) {
    auto* webview = static_cast<GtkWebview*>(self);
    // The page has gone with its process.
    webview->bridge_.forget_page(webview->window_label_, webview->label_);
    // Ended on purpose by the program: nothing to recover.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "was ended";
    std::fprintf(stderr, "[platform] the page of `%s` %s; loading it again\n",
                 webview->label_.c_str(), why);
    webkit_web_view_reload(view);
}

}  // namespace tavro::platform_gtk
