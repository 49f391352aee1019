// Window definitions of the application configuration: what a window is built from.
//
// Holds the settings that act on this platform, under the configuration's keys (lowerCamelCase in
// config/tavro.conf.json); settings that only other platforms know (macOS title bars, Windows
// scroll bar styles, ...) are not kept. Sizes and positions are logical pixels. A key that the
// configuration leaves out takes the runtime's default written beside each member here.
//
// The configuration holds exactly one definition, "main"; the setup step copies it and hands the
// copy to the window builder, so the definition itself never changes. A plain value; read from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/json_reader.h"

namespace tavro::config {

struct Color {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 255;
    friend bool operator==(const Color&, const Color&) = default;
};

enum class Theme { Light, Dark };

// How a hidden, minimised or covered page's timers and painting are treated.
enum class BackgroundThrottling { Disabled, Suspend, Throttle };

struct WindowDefinition {
    std::string label;
    bool create = true;              // the runtime builds it at start (else the setup step does)
    std::string url = "index.html";  // a path under the application's origin, or a full URL
    std::optional<std::string> user_agent;
    bool drag_drop_enabled = true;  // false: files dropped reach the page as DOM events
    bool center = false;
    std::optional<double> x;
    std::optional<double> y;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    std::string title;
    bool fullscreen = false;
    bool focus = true;
    bool focusable = true;
    bool transparent = false;
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool always_on_bottom = false;
    bool always_on_top = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    std::optional<std::string> window_classname;
    std::optional<Theme> theme;  // absent: follow the system
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;  // Ctrl with + / - zooms the page
    std::optional<bool> devtools;       // absent: the build type decides
    std::optional<Color> background_color;
    std::optional<BackgroundThrottling> background_throttling;
    bool javascript_disabled = false;

    static const json::RecordFields<WindowDefinition>& json_fields();
};

// "#RRGGBB" or "#RRGGBBAA", hexadecimal digits in either case.
[[nodiscard]] Result<Color> parse_color(std::string_view text);

}  // namespace tavro::config
