// The window module, for the calling window itself: its state, its size and place, its title.
//
// Sizes and positions are logical pixels: {"width", "height"} and {"x", "y"}. A size is positive and
// at most 65536, a position within a million of the origin; a title has at most 1024 bytes.
#include <cmath>
#include <nlohmann/json.hpp>

#include "framework/call_args.h"
#include "framework/framework_commands.h"
#include "runtime/command_args.h"

namespace tavro::framework {
namespace {

// These are the limits passed to `number`. `set_size` accepts 1 to kMaxExtent inclusive, so 65536
// passes and 65536.5 fails. `set_position` accepts -kMaxCoordinate to kMaxCoordinate.
constexpr double kMaxExtent = 65536;
constexpr double kMaxCoordinate = 1'000'000;
constexpr std::size_t kMaxTitleBytes = 1024;

// The calling window, once a "label" argument, when given, names that very window.
Result<std::shared_ptr<platform::Window>> own_window(const CommandCall& call) {
    // A "label" that is present but not a string fails here. If the caller is "main", a label of
    // "settings" is refused, while "main" or no label goes on.
    auto label = optional_arg<std::string>(call, "label");
    if (!label) return fail(label.error());
    if (*label && **label != call.caller.window_label) {
        return fail(with_context(call.name, "a page may act on its own window only"));
    }
    // The lookup always uses the caller's own label, never the argument. A window that closed
    // after the page sent its call gives nullptr here.
    auto window = call.caller.app->window(call.caller.window_label);
    if (window == nullptr) return fail(with_context(call.name, "the window is gone"));
    return window;
}

using WindowAction = Status (*)(platform::Window&);
using WindowQuestion = std::function<Result<nlohmann::ordered_json>(const platform::Window&)>;

// Errors from `own_window` already carry their context and are replied as a message. A failing
// platform call goes through `refuse` with the call. Success replies null.
FrameworkHandler action(WindowAction act) {
    return [act](CommandCall& call) {
        auto window = own_window(call);
        if (!window) return CommandReply::message(window.error());
        if (auto done = act(**window); !done) return refuse(call, done.error());
        return CommandReply::null();
    };
}

// `ask` is a `std::function`, so capturing lambdas such as those of `fact` and `flag` fit here.
// `WindowAction` is a plain function pointer and takes only lambdas that capture nothing.
FrameworkHandler question(WindowQuestion ask) {
    return [ask = std::move(ask)](CommandCall& call) {
        auto window = own_window(call);
        if (!window) return CommandReply::message(window.error());
        auto answer = ask(**window);
        if (!answer) return refuse(call, answer.error());
        return CommandReply::value(*answer);
    };
}

// A question answered from the window's facts.
FrameworkHandler fact(std::function<nlohmann::ordered_json(const platform::WindowFacts&)> pick) {
    // Each call reads `window.facts()` once. TAVRO_TRY returns a failed read as this Result, and
    // `question` then turns it into a refusal.
    return question(
        [pick = std::move(pick)](const platform::Window& window) -> Result<nlohmann::ordered_json> {
            return pick(TAVRO_TRY(window.facts()));
        });
}

nlohmann::ordered_json size_json(const platform::LogicalSize& size) {
    return {{"width", size.width}, {"height", size.height}};
}

nlohmann::ordered_json position_json(const platform::LogicalPosition& position) {
    return {{"x", position.x}, {"y", position.y}};
}

// A window that is not resizable is left unchanged, and the call still succeeds. Otherwise the
// maximize state is flipped from the snapshot just read.
Status toggle_maximize(platform::Window& window) {
    const auto facts = TAVRO_TRY(window.facts());
    if (!facts.resizable) return {};
    return facts.maximized ? window.unmaximize() : window.maximize();
}

// There are three ways to fail. A wrong type gives the argument's own error, a missing key gives
// the invalid-args text, and a value outside [low, high] gives "`key` is out of range". For
// example, width 0 is refused because low is 1.
Result<double> number(CommandCall& call, std::string_view key, double low, double high) {
    auto value = optional_arg<double>(call, key);
    if (!value) return fail(value.error());
    if (!*value)
        return fail(command_texts::invalid_args(key, call.name,
                                                command_texts::missing_key(call.name, key)));
    // NaN compares false with both bounds and would pass them, so it is rejected by `isfinite`
    // first.
    if (!std::isfinite(**value) || **value < low || **value > high) {
        return fail(with_context(call.name, "`" + std::string(key) + "` is out of range"));
    }
    return **value;
}

// The window is resolved before any argument is read, so a foreign label is refused before any
// number is checked. Width is checked before height, so when both are bad only width is reported.
CommandReply set_size(CommandCall& call) {
    auto window = own_window(call);
    if (!window) return CommandReply::message(window.error());
    auto width = number(call, "width", 1, kMaxExtent);
    if (!width) return CommandReply::message(width.error());
    auto height = number(call, "height", 1, kMaxExtent);
    if (!height) return CommandReply::message(height.error());
    // The current geometry is read and changed, so x and y are kept. The geometry written back is
    // always marked not maximized.
    auto geometry = (*window)->geometry();
    if (!geometry) return refuse(call, geometry.error());
    geometry->width = *width;
    geometry->height = *height;
    geometry->maximized = false;
    if (auto set = (*window)->set_geometry(*geometry); !set) return refuse(call, set.error());
    return CommandReply::null();
}

// This follows the same order as `set_size`, but it keeps width and height and replaces x and y.
CommandReply set_position(CommandCall& call) {
    auto window = own_window(call);
    if (!window) return CommandReply::message(window.error());
    auto x = number(call, "x", -kMaxCoordinate, kMaxCoordinate);
    if (!x) return CommandReply::message(x.error());
    auto y = number(call, "y", -kMaxCoordinate, kMaxCoordinate);
    if (!y) return CommandReply::message(y.error());
    auto geometry = (*window)->geometry();
    if (!geometry) return refuse(call, geometry.error());
    geometry->x = *x;
    geometry->y = *y;
    geometry->maximized = false;
    if (auto set = (*window)->set_geometry(*geometry); !set) return refuse(call, set.error());
    return CommandReply::null();
}

CommandReply set_title(CommandCall& call) {
    auto window = own_window(call);
    if (!window) return CommandReply::message(window.error());
    auto title = CommandArgs(call).text("title");
    if (!title) return CommandReply::message(title.error());
    // The limit counts bytes, not characters. For example, 400 characters of three bytes each make
    // 1200 bytes and are refused.
    if (title->size() > kMaxTitleBytes) {
        return refuse(call, "a title has at most " + std::to_string(kMaxTitleBytes) + " bytes");
    }
    if (auto set = (*window)->set_title(*title); !set) return refuse(call, set.error());
    return CommandReply::null();
}

}  // namespace

void add_window_commands(FrameworkCommands& commands) {
    const std::string prefix = "plugin:window|";
    // Each entry is registered under prefix + name. Both toggle entries share `toggle_maximize`.
    const std::pair<const char*, WindowAction> actions[] = {
        {"show", [](platform::Window& w) { return w.show(); }},
        {"hide", [](platform::Window& w) { return w.hide(); }},
        // A close request: the window's own handler decides (the main window only hides).
        {"close", [](platform::Window& w) { return w.close(); }},
        {"minimize", [](platform::Window& w) { return w.minimize(); }},
        {"unminimize", [](platform::Window& w) { return w.unminimize(); }},
        {"maximize", [](platform::Window& w) { return w.maximize(); }},
        {"unmaximize", [](platform::Window& w) { return w.unmaximize(); }},
        {"toggle_maximize", &toggle_maximize},
        {"internal_toggle_maximize", &toggle_maximize},
        {"set_focus", [](platform::Window& w) { return w.set_focus(); }},
        {"start_dragging", [](platform::Window& w) { return w.start_dragging(); }},
    };
    for (const auto& [name, act] : actions) commands.add(prefix + name, action(act));

    // `flag` takes a pointer to a const member that returns Result<bool>. These three answers come
    // from their own window calls rather than from the facts.
    const auto flag = [](Result<bool> (platform::Window::*ask)() const) {
        return question([ask](const platform::Window& window) -> Result<nlohmann::ordered_json> {
            return nlohmann::ordered_json(TAVRO_TRY((window.*ask)()));
        });
    };
    commands.add(prefix + "is_focused", flag(&platform::Window::is_focused));
    commands.add(prefix + "is_visible", flag(&platform::Window::is_visible));
    commands.add(prefix + "is_minimized", flag(&platform::Window::is_minimized));
    commands.add(prefix + "is_maximized", fact([](const auto& f) { return f.maximized; }));
    commands.add(prefix + "is_fullscreen", fact([](const auto& f) { return f.fullscreen; }));
    commands.add(prefix + "is_resizable", fact([](const auto& f) { return f.resizable; }));
    // This matches `toggle_maximize`: a window is maximizable exactly when it is resizable.
    commands.add(prefix + "is_maximizable", fact([](const auto& f) { return f.resizable; }));
    commands.add(prefix + "is_minimizable", fact([](const auto&) { return true; }));
    commands.add(prefix + "is_decorated", fact([](const auto& f) { return f.decorated; }));
    commands.add(prefix + "is_closable", fact([](const auto& f) { return f.closable; }));
    commands.add(prefix + "is_always_on_top", fact([](const auto& f) { return f.always_on_top; }));
    // The shell never disables a window.
    commands.add(prefix + "is_enabled", fact([](const auto&) { return true; }));
    commands.add(prefix + "title", fact([](const auto& f) { return f.title; }));
    commands.add(prefix + "inner_size",
                 fact([](const auto& f) { return size_json(f.inner_size); }));
    commands.add(prefix + "outer_size",
                 fact([](const auto& f) { return size_json(f.outer_size); }));
    commands.add(prefix + "inner_position",
                 fact([](const auto& f) { return position_json(f.inner_position); }));
    commands.add(prefix + "outer_position",
                 fact([](const auto& f) { return position_json(f.outer_position); }));
    commands.add(prefix + "scale_factor", fact([](const auto& f) { return f.scale_factor; }));

    // These are registered as plain handlers because they read their own arguments beyond "label".
    commands.add(prefix + "set_title", &set_title);
    commands.add(prefix + "set_size", &set_size);
    commands.add(prefix + "set_position", &set_position);
}

}  // namespace tavro::framework
