#include "shell/windows.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/json_writer.h"
#include "base/url.h"
#include "shell/shell_nav.h"
#include "shell/window_state.h"

namespace tavro::shell {

namespace {

constexpr std::array<std::string_view, 3> kDocPages = {"docs", "sheets", "books"};

bool is_doc_id_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

bool is_doc_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxDocIdBytes) return false;
    for (char c : id) {
        if (!is_doc_id_byte(c)) return false;
    }
    return true;
}

void bring_forward_on_main_thread(App& app, std::string_view activation_token = {}) {
    // Find the window labelled "main"; without one there is nothing to do.
    auto window = app.window(kMainWindowLabel);
    if (window == nullptr) return;
    if (is_usable_activation_token(activation_token)) {
        (void)window->set_activation_token(activation_token);  // focus may still be granted
    }
    // Restore, show, focus: each failure is ignored and the next step still runs.
    (void)window->unminimize();  // the next step still runs
    (void)window->show();        // the next step still runs
    (void)window->set_focus();   // the desktop may refuse focus
}

platform::BackgroundThrottling throttling_of(const config::WindowDefinition& definition) {
    if (definition.background_throttling == config::BackgroundThrottling::Disabled) {
        return platform::BackgroundThrottling::Disabled;
    }
    return platform::BackgroundThrottling::Enabled;
}

}  // namespace

void show_main_window(App& app) {
    // Window operations belong to the main thread; from elsewhere the caller does not wait.
    app.run_or_post([weak = app.weak_from_this()] {
        if (auto strong = weak.lock()) bring_forward_on_main_thread(*strong);
    });
}

bool is_usable_activation_token(std::string_view token) {
    if (token.empty() || token.size() > kMaxActivationTokenBytes) return false;
    return std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

void show_main_window(App& app, std::string_view activation_token) {
    app.run_or_post([weak = app.weak_from_this(), token = std::string(activation_token)] {
        if (auto strong = weak.lock()) bring_forward_on_main_thread(*strong, token);
    });
}

void on_main_window_event(App&, platform::Window& window, platform::WindowEvent& event) {
    switch (event.kind) {
        case platform::WindowEvent::Kind::CloseRequested:
            // The main window lives as long as the process; the tray brings it back.
            event.close_action = platform::WindowEvent::CloseAction::Prevent;
            (void)window.hide();  // it stays open either way
            return;
        case platform::WindowEvent::Kind::Focused:
            // The user is looking: a running attention request has done its job.
            (void)window.request_attention(platform::Attention::None);  // nothing to stop is fine
            return;
        case platform::WindowEvent::Kind::Unfocused:
        case platform::WindowEvent::Kind::Destroyed:
            return;
    }
}

void attach_main_window_events(const AppHandle& app,
                               const std::shared_ptr<platform::Window>& window) {
    // The platform keeps the handler inside the window, which the App keeps: weak handles only, or
    // the three would keep one another alive.
    std::weak_ptr<platform::Window> weak_window = window;
    window->set_event_handler(
        [weak_app = WeakAppHandle(app), weak_window](platform::WindowEvent& event) {
            auto strong_app = weak_app.lock();
            auto strong_window = weak_window.lock();
            if (strong_app == nullptr || strong_window == nullptr) return;
            on_main_window_event(*strong_app, *strong_window, event);
        });
}

std::string os_name_script(std::string_view os_name) {
    // One statement; it also stands when it runs before the bridge has defined the global.
    return "(window.__TAVRO__ = window.__TAVRO__ || {}).os = " +
           json::to_json_string_literal(os_name) + ";";
}

Result<std::string> app_url(std::string_view path_or_url) {
    if (auto absolute = Url::parse(path_or_url)) return std::string(absolute->href());
    static const Url base = *Url::parse(std::string(kAppOriginOwnScheme) + "/");
    auto resolved = Url::parse(path_or_url, base);
    if (!resolved) return fail(with_context("window url", resolved.error()));
    return std::string(resolved->href());
}

void give_default_icon(const App& app, platform::WindowOptions& options) {
    if (auto icon = app.try_state<DefaultWindowIcon>()) options.icon = icon->image;
}

Result<platform::WindowOptions> window_options_from_definition(
    const config::WindowDefinition& definition) {
    platform::WindowOptions options;
    options.label = definition.label;
    options.title = definition.title;
    options.size = {definition.width, definition.height};
    if (definition.min_width || definition.min_height) {
        options.min_size = platform::LogicalSize{definition.min_width.value_or(0),
                                                 definition.min_height.value_or(0)};
    }
    options.placement =
        definition.center ? platform::Placement::Centred : platform::Placement::PlatformDefault;
    // Shown by the caller once the saved state is applied, so the window never jumps.
    options.visibility = platform::Visibility::Hidden;
    options.resizable = definition.resizable ? platform::Resizable::Yes : platform::Resizable::No;
    if (const auto& color = definition.background_color) {
        options.background = platform::Rgba{color->red, color->green, color->blue, color->alpha};
    }
    options.zoom_hotkeys = definition.zoom_hotkeys_enabled ? platform::ZoomHotkeys::Enabled
                                                           : platform::ZoomHotkeys::Disabled;
    options.background_throttling = throttling_of(definition);
    options.drag_and_drop = definition.drag_drop_enabled ? platform::DragAndDrop::Enabled
                                                         : platform::DragAndDrop::Disabled;
    options.url = TAVRO_TRY(app_url(definition.url));
    return options;
}

Status check_doc_window_request(std::string_view page, std::string_view id) {
    // The page first, so a request with both wrong names the page.
    bool known_page = false;
    for (std::string_view candidate : kDocPages) known_page = known_page || candidate == page;
    if (!known_page) return fail(std::string(kUnknownDocPageText));
    // Then the id.
    if (!is_doc_id(id)) return fail(std::string(kBadDocIdText));
    return {};
}

std::string doc_window_label(std::string_view page, std::string_view id) {
    return "doc-" + std::string(page) + "-" + std::string(id);
}

std::string doc_window_path(std::string_view page, std::string_view id) {
    return "w/" + std::string(page) + "/?id=" + std::string(id);
}

std::string_view doc_window_title(std::string_view page) {
    if (page == "sheets") return "Tavro Sheets";
    if (page == "docs") return "Tavro Docs";
    return "Tavro Books";
}

CommandReply window_focused(AppHandle app) {
    // Find the main window, then ask it.
    auto window = app->window(kMainWindowLabel);
    if (window == nullptr) return CommandReply::message(kMainWindowMissingText);
    auto focused = window->is_focused();
    if (!focused) return CommandReply::message(focused.error());
    return CommandReply::value(nlohmann::ordered_json(*focused));
}

namespace {

Result<platform::WindowOptions> doc_window_options(App& app, std::string_view page,
                                                   std::string_view id) {
    platform::WindowOptions options;
    options.label = doc_window_label(page, id);
    options.title = std::string(doc_window_title(page));
    options.size = kDocWindowSize;
    options.min_size = kDocWindowMinSize;
    options.placement = platform::Placement::Centred;
    options.visibility = platform::Visibility::Hidden;
    options.url = TAVRO_TRY(app_url(doc_window_path(page, id)));
    give_default_icon(app, options);
    options.initialization_scripts.push_back(os_name_script(app.platform().os_name()));
    // Navigation follows the main window's policy; downloads get no handling of the shell's.
    attach_navigation_hooks(options.hooks);
    return options;
}

}  // namespace

CommandReply open_doc_window(AppHandle app, std::string page, std::string id) {
    // 1. Check page, then id.
    if (auto checked = check_doc_window_request(page, id); !checked) {
        return CommandReply::message(checked.error());
    }
    // 2. The label is the document's identity among the windows.
    const std::string label = doc_window_label(page, id);
    // 3. An open window of this document is brought forward; only a focus failure is reported.
    if (auto existing = app->window(label)) {
        (void)existing->unminimize();  // the focus answers
        (void)existing->show();        // the focus answers
        return CommandReply::from(existing->set_focus());
    }
    // 4. Otherwise a new window, with the state saved for its label when there is one.
    auto options = doc_window_options(*app, page, id);
    if (!options) return CommandReply::message(options.error());
    const std::optional<platform::LogicalSize> min_size = options->min_size;
    auto window = app->create_window(std::move(*options));
    if (!window) return CommandReply::message(window.error());
    if (auto states = app->try_state<WindowStates>()) {
        // Nothing saved for the label is the usual case: the window keeps its defined size.
        (void)states->restore(**window, min_size);  // defined size without a saved one
        states->track_until_closed(*window);
    }
    // The window exists and the call has done its part; the desktop may refuse focus.
    (void)(*window)->show();       // the window exists: done
    (void)(*window)->set_focus();  // the desktop may refuse focus
    return CommandReply::null();
}

void register_window_commands(commands::ProductRouter& router) {
    router.add<"window_focused">(&window_focused);
    router.add<"open_doc_window">(&open_doc_window);
}

}  // namespace tavro::shell
