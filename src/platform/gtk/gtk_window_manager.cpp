#include "platform/gtk/gtk_window_manager.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "base/diagnostics.h"
#include "platform/gtk/bridge_script.h"
#include "platform/gtk/pool_work.h"
#include "platform/gtk/scheme_bridge.h"
#include "platform/gtk/scheme_download.h"

namespace tavro::platform_gtk {
namespace {

// The object path under which the launcher count is announced; any path works for the desktop.
constexpr const char* kLauncherObjectPath = "/inc/qorv/tavro/LauncherEntry";

bool is_scheme_name(std::string_view name) {
    if (name.empty() || !g_ascii_isalpha(name.front())) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

// Follows one download of a webview with download hooks to its end.
class DownloadTracker {
public:
    DownloadTracker(GtkMainLoop& loop, const platform::WebviewHooks& hooks, std::string source_url)
        : loop_(loop),
          requested_(hooks.on_download_requested),
          finished_(hooks.on_download_finished),
          source_url_(std::move(source_url)) {}

    static void attach(WebKitDownload* download, DownloadTracker* tracker) {
        g_signal_connect(download, "decide-destination", G_CALLBACK(&on_decide_destination),
                         tracker);
        g_signal_connect(download, "failed", G_CALLBACK(&on_failed), tracker);
        g_signal_connect_data(
            download, "finished", G_CALLBACK(&on_finished), tracker,
            [](gpointer data, GClosure*) { delete static_cast<DownloadTracker*>(data); },
            static_cast<GConnectFlags>(0));
    }

private:
    // The hook's decision may take file work off the main thread: the download waits for it
    // (WebKit lets a handler that returns TRUE set the destination later), and the decision,
    // given on any thread, is carried out on the main thread.
    static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested,
                                          gpointer self) {
        auto* tracker = static_cast<DownloadTracker*>(self);
        // Without a suggestion nothing is proposed, and the hook names the file from the URL; the
        // proposal's folder plays no part.
        const bool named = suggested != nullptr && *suggested != '\0';
        platform::DownloadEvent event{
            .stage = platform::DownloadEvent::Stage::Requested,
            .source_url = tracker->source_url_,
            .destination = named ? std::string(suggested) : std::string()};
        tracker->requested_(
            std::move(event),
            platform::download_decision(
                [queue = tracker->loop_.queue(),
                 held = MainThreadRef<WebKitDownload>(download, tracker->loop_)](
                    std::optional<std::string> destination) mutable {
                    platform::run_or_post(
                        *queue, [held = std::move(held), destination = std::move(destination)] {
                            decide(held.get(), destination);
                        });
                }));
        return TRUE;
    }

    // Sends the download where the hook decided, or cancels it. Main thread.
    static void decide(WebKitDownload* download, const std::optional<std::string>& destination) {
        if (!destination || destination->empty() ||
            !std::filesystem::path(*destination).is_absolute()) {
            webkit_download_cancel(download);
            return;
        }
        webkit_download_set_destination(download, destination->c_str());
    }

    static void on_failed(WebKitDownload*, GError*, gpointer self) {
        static_cast<DownloadTracker*>(self)->failed_ = true;
    }

    static void on_finished(WebKitDownload* download, gpointer self) {
        auto* tracker = static_cast<DownloadTracker*>(self);
        const char* destination = webkit_download_get_destination(download);
        std::string path = destination != nullptr ? destination : "";
        if (path.starts_with("file://")) {
            GCharPtr local(g_filename_from_uri(path.c_str(), nullptr, nullptr));
            path = local ? local.get() : "";
        }
        // A failed download still names the file it was writing, when it had got that far.
        platform::DownloadEvent event{.stage = platform::DownloadEvent::Stage::Finished,
                                      .source_url = tracker->source_url_,
                                      .destination = path,
                                      .succeeded = !tracker->failed_};
        if (tracker->finished_) tracker->finished_(event);
    }

    GtkMainLoop& loop_;
    std::function<void(platform::DownloadEvent, platform::DownloadDecision)> requested_;
    std::function<void(const platform::DownloadEvent&)> finished_;
    std::string source_url_;
    bool failed_ = false;
};

// The one web context of the application. WebKit's default folders are named after the
// executable's file name, so a renamed program would lose its pages' data and removing the
// application's folder would keep it: the data manager is always given folders of our own.
WebKitWebContext* new_web_context(const std::optional<WebviewFolders>& folders) {
    if (!folders) return webkit_web_context_new_ephemeral();
    GObjectPtr<WebKitWebsiteDataManager> data(
        webkit_website_data_manager_new("base-data-directory", folders->data.c_str(),
                                        "base-cache-directory", folders->cache.c_str(), nullptr));
    return webkit_web_context_new_with_website_data_manager(data.get());
}

}  // namespace

GtkWindowManager::GtkWindowManager(GtkMainLoop& loop, const platform::KnownFolders& folders,
                                   WindowManagerOptions options)
    : loop_(loop),
      folders_(folders),
      options_(std::move(options)),
      context_(new_web_context(options_.webview_folders)),
      bridge_(loop),
      bridge_scripts_(bridge_scripts(options_.os_name, kMaxJsonPayloadBytes, kArgumentPieceUnits,
                                     {}, raw_body_ceiling())),
      unfinished_downloads_(std::make_shared<UnfinishedDownloads>()) {
    // The launcher count's signals go out on the connection the desktop session check opened:
    // asked for now, at start-up, never while a page waits.
    GError* raw_error = nullptr;
    session_bus_ = session_bus_sync(&raw_error);
    GErrorPtr error(raw_error);
    if (session_bus_ == nullptr) session_bus_error_ = error_text(error.get());
    // The bridge's own scheme: it carries no call, and refuses every request unread.
    webkit_web_context_register_uri_scheme(context_.get(), std::string(kIpcScheme).c_str(),
                                           &GtkWindowManager::on_ipc_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
    g_signal_connect(context_.get(), "download-started",
                     G_CALLBACK(&GtkWindowManager::on_download_started), this);
#ifdef TAVRO_AUTOMATION
    if (options_.automation == Automation::Allowed) {
        webkit_web_context_set_automation_allowed(context_.get(), TRUE);
        g_signal_connect(context_.get(), "automation-started",
                         G_CALLBACK(&GtkWindowManager::on_automation_started), this);
    }
#else
    // A build that ships never hands its windows to a WebDriver client.
    options_.automation = Automation::Off;
#endif
}

GtkWindowManager::~GtkWindowManager() {
    // The program is ending, and does not wait for GIO's pool: a download still being written
    // leaves no file.
    unfinished_downloads_->abandon();
    g_signal_handlers_disconnect_by_data(context_.get(), this);
    auto windows = std::move(windows_);
    windows.clear();
}

Result<std::shared_ptr<platform::Window>> GtkWindowManager::create(
    platform::WindowOptions options, std::function<void()> on_destroyed) {
    const bool taken = std::any_of(windows_.begin(), windows_.end(), [&](const auto& window) {
        return window->label() == options.label;
    });
    if (taken) return fail("a window labelled `" + options.label + "` already exists");
    if (options.label.empty()) return fail("a window needs a label");

    WebviewSetup setup{
        .context = context_.get(),
        .bridge = &bridge_,
        .automation = options_.automation == Automation::Allowed ? AutomationControl::Controlled
                                                                 : AutomationControl::NotControlled,
        .window_label = options.label,
        .label = options.webview_label.empty() ? options.label : options.webview_label,
        .bridge_scripts = bridge_scripts_,
        .initialization_scripts = options.initialization_scripts,
        .hooks = std::move(options.hooks),
        .background = options.background,
        .background_throttling = options.background_throttling,
    };
    // A page's response that WebKit would turn into a download it cannot make.
    setup.own_scheme_download = [this](const GtkWebview& webview, const std::string& uri) {
        return start_own_scheme_download(webview, uri);
    };
    auto webview = std::make_unique<GtkWebview>(std::move(setup));
    auto window = std::make_shared<GtkDesktopWindow>(*this, options, std::move(webview),
                                                     std::move(on_destroyed));
    windows_.push_back(window);
    window->open(options);
    return std::shared_ptr<platform::Window>(window);
}

void GtkWindowManager::set_invoke_handler(platform::InvokeHandler handler,
                                          platform::RawBodyLimits limits) {
    bridge_.set_handler(std::move(handler), std::move(limits));
}

void GtkWindowManager::set_command_body_limits(std::vector<platform::CommandBodyLimit> limits) {
    bridge_scripts_ = bridge_scripts(options_.os_name, kMaxJsonPayloadBytes, kArgumentPieceUnits,
                                     limits, raw_body_ceiling());
}

Status GtkWindowManager::register_scheme(std::string_view scheme, platform::SchemeHandler handler) {
    if (!is_scheme_name(scheme)) return fail("`" + std::string(scheme) + "` is not a scheme name");
    if (scheme == kIpcScheme || schemes_.contains(scheme)) {
        return fail("scheme `" + std::string(scheme) + "` is already registered");
    }
    auto entry = std::make_unique<SchemeEntry>(SchemeEntry{this, std::move(handler)});
    const std::string name(scheme);
    webkit_web_context_register_uri_scheme(context_.get(), name.c_str(),
                                           &GtkWindowManager::on_app_scheme, entry.get(), nullptr);
    // The pages' own origin is a secure context, and fetch/XHR work across it.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    schemes_.emplace(name, std::move(entry));
    return {};
}

void GtkWindowManager::destroy_all() {
    // Each window's end takes it out of `windows_`.
    const std::vector<std::shared_ptr<GtkDesktopWindow>> windows = windows_;
    for (const auto& window : windows) window->destroy_at_end();
    // Without a loop nothing else sends the requests: the windows would stay on screen, unpainted.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

void GtkWindowManager::forget(const GtkDesktopWindow* window) {
    std::shared_ptr<GtkDesktopWindow> forgotten;
    auto found = std::find_if(windows_.begin(), windows_.end(),
                              [window](const auto& held) { return held.get() == window; });
    if (found == windows_.end()) return;
    forgotten = std::move(*found);
    windows_.erase(found);
}

platform::EventPreparer GtkWindowManager::event_preparer() const {
    return &prepare_script_event;
}

Status GtkWindowManager::publish_launcher_count(std::optional<std::uint32_t> count) {
    if (session_bus_ == nullptr) return fail(with_context("launcher badge", session_bus_error_));
    GDBusConnection* bus = session_bus_.get();
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "count",
                          g_variant_new_int64(static_cast<gint64>(count.value_or(0))));
    g_variant_builder_add(&properties, "{sv}", "count-visible",
                          g_variant_new_boolean(count.has_value() && *count > 0));
    const std::string app_uri = "application://" + options_.app_id + ".desktop";
    GError* emit_raw_error = nullptr;
    const gboolean sent = g_dbus_connection_emit_signal(
        bus, nullptr, kLauncherObjectPath, "com.canonical.Unity.LauncherEntry", "Update",
        g_variant_new("(sa{sv})", app_uri.c_str(), &properties), &emit_raw_error);
    GErrorPtr emit_error(emit_raw_error);
    if (!sent) return fail(with_context("launcher badge", error_text(emit_error.get())));
    return {};
}

GtkWebview* GtkWindowManager::find_webview(WebKitWebView* view) const {
    for (const auto& window : windows_) {
        if (!window->closed() && window->gtk_webview().view() == view) {
            return &window->gtk_webview();
        }
    }
    return nullptr;
}

void GtkWindowManager::on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* entry = static_cast<SchemeEntry*>(data);
    GtkWebview* webview =
        entry->manager->find_webview(webkit_uri_scheme_request_get_web_view(request));
    serve_scheme_request(entry->manager->loop_, entry->handler, request,
                         webview != nullptr ? webview->label() : std::string());
}

void GtkWindowManager::on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self) {
    auto* manager = static_cast<GtkWindowManager*>(self);
    GtkWebview* webview = manager->find_webview(webkit_uri_scheme_request_get_web_view(request));
    if (webview == nullptr) {
        manager->bridge_.on_ipc_request(request, nullptr);
        return;
    }
    const CallSource source = webview->call_source();
    manager->bridge_.on_ipc_request(request, &source);
}

void GtkWindowManager::on_download_started(WebKitWebContext*, WebKitDownload* download,
                                           gpointer self) {
    static_cast<GtkWindowManager*>(self)->start_download(download);
}

void GtkWindowManager::start_download(WebKitDownload* download) {
    GtkWebview* webview = find_webview(webkit_download_get_web_view(download));
    // Without a hook the platform refuses every download.
    if (webview == nullptr || !webview->hooks().on_download_requested) {
        webkit_download_cancel(download);
        return;
    }
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    // WebKit cannot download from the program's own schemes: the backend does it.
    if (uri != nullptr && start_own_scheme_download(*webview, uri)) {
        webkit_download_cancel(download);
        return;
    }
    DownloadTracker::attach(download, new DownloadTracker(loop_, webview->hooks(), uri ? uri : ""));
}

bool GtkWindowManager::start_own_scheme_download(const GtkWebview& webview,
                                                 const std::string& uri) {
    auto entry = schemes_.find(uri_scheme(uri));
    if (entry == schemes_.end() || !webview.hooks().on_download_requested) return false;
    start_scheme_download(loop_, unfinished_downloads_, entry->second->handler, webview.hooks(),
                          uri, webview.label());
    return true;
}

void GtkWindowManager::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                             gpointer self) {
    auto* manager = static_cast<GtkWindowManager*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, manager->options_.program_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    if (std::sscanf(manager->options_.version.c_str(), "%u.%u.%u", &major, &minor, &micro) != 3) {
        diag_line(DiagTag::Startup, "the program version \"" + manager->options_.version +
                                        "\" is not major.minor.micro; WebDriver is told " +
                                        std::to_string(major) + "." + std::to_string(minor) + "." +
                                        std::to_string(micro));
    }
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(&GtkWindowManager::on_automation_create_view), self);
}

WebKitWebView* GtkWindowManager::on_automation_create_view(WebKitAutomationSession*,
                                                           gpointer self) {
    // The session drives the program's own windows: the main window first, then any other that
    // was not handed out yet. The program never builds a window for the client.
    auto* manager = static_cast<GtkWindowManager*>(self);
    auto handed_out = [manager](WebKitWebView* view) {
        return std::find(manager->automation_views_handed_out_.begin(),
                         manager->automation_views_handed_out_.end(),
                         view) != manager->automation_views_handed_out_.end();
    };
    std::vector<std::shared_ptr<GtkDesktopWindow>> candidates = manager->windows_;
    std::stable_partition(candidates.begin(), candidates.end(),
                          [](const auto& window) { return window->label() == "main"; });
    for (const auto& window : candidates) {
        WebKitWebView* view = window->gtk_webview().view();
        if (window->closed() || handed_out(view)) continue;
        manager->automation_views_handed_out_.push_back(view);
        return view;
    }
    return nullptr;
}

}  // namespace tavro::platform_gtk
