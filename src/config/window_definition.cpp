/*
 * Reads the configuration's JSON window object into a WindowDefinition and parses colour strings.
 * json_fields binds each JSON key to a member in one table, and every call reuses that table. Most
 * keys use the field's own reading. The theme, background colour and background throttling keys go
 * through the three readers in the anonymous namespace, which refuse anything outside their fixed
 * words or colour form. Entries marked WhenAbsent::UseDefault keep the member's initializer when
 * the key is missing.
 */
#include "config/window_definition.h"

#include "base/text.h"

namespace tavro::config {
namespace {

using json::WhenAbsent;

// Only a JSON string reaches parse_color, so a number or object is refused with the expected form.
// The Result<Color> it returns becomes the optional-wrapped result that the field of an optional
// member takes.
Result<std::optional<Color>> read_color(const nlohmann::json& value) {
    if (!value.is_string()) {
        return fail(json::invalid_type(value, "a colour \"#RRGGBB\" or \"#RRGGBBAA\""));
    }
    return parse_color(value.get_ref<const std::string&>());
}

// Comparing a JSON value with a string literal is false for any non-string value, so null, numbers
// and unknown words all fall to the error. Matching is case-sensitive: "Dark" is refused.
Result<std::optional<Theme>> read_theme(const nlohmann::json& value) {
    if (value == "light") return Theme::Light;
    if (value == "dark") return Theme::Dark;
    return fail(json::invalid_value(value, "light or dark"));
}

// Same matching as read_theme: exact lowercase words only, and every other value or type gets the
// listed choices in the error.
Result<std::optional<BackgroundThrottling>> read_throttling(const nlohmann::json& value) {
    if (value == "disabled") return BackgroundThrottling::Disabled;
    if (value == "suspend") return BackgroundThrottling::Suspend;
    if (value == "throttle") return BackgroundThrottling::Throttle;
    return fail(json::invalid_value(value, "disabled, suspend or throttle"));
}

}  // namespace

// The length is checked first so that the loop's index arithmetic stays inside the text: 7
// characters give three channels and 9 give four. Any other length, or a missing '#', fails before
// any digit is read.
Result<Color> parse_color(std::string_view text) {
    if (!text.starts_with('#') || (text.size() != 7 && text.size() != 9)) {
        return fail("invalid colour `" + std::string(text) + "`, expected #RRGGBB or #RRGGBBAA");
    }
    // Alpha starts at 255, so a six-digit colour comes out opaque. Only a nine-character text
    // overwrites it.
    std::uint8_t channels[4] = {0, 0, 0, 255};
    // The condition stops before a half pair. For size 7, i runs 0 to 2 (at i = 3, 7 < 7 fails).
    // For size 9, i runs 0 to 3. Pair i sits at positions 1+2i and 2+2i.
    for (std::size_t i = 0; i * 2 + 1 < text.size(); ++i) {
        const int high = text::hex_value(text[1 + i * 2]);
        const int low = text::hex_value(text[2 + i * 2]);
        // hex_value is taken as negative for a non-hex character, and either digit of the pair
        // failing refuses the whole colour.
        if (high < 0 || low < 0) {
            return fail("invalid colour `" + std::string(text) + "`, expected hexadecimal digits");
        }
        // Example "#1A2b3C": 1*16+10=26, 2*16+11=43, 3*16+12=60, with alpha left at 255. Upper and
        // lower case digits read the same.
        channels[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return Color{channels[0], channels[1], channels[2], channels[3]};
}

// The table is a function-local static: it is built once on the first call, even when first calls
// race, by the language's rules for local statics. Every later call returns the same object.
const json::RecordFields<WindowDefinition>& WindowDefinition::json_fields() {
    using W = WindowDefinition;
    static const json::RecordFields<W> fields{
        "WindowDefinition",
        {
            json::field<&W::label>("label"),
            json::field<&W::create>("create", WhenAbsent::UseDefault),
            json::field<&W::url>("url", WhenAbsent::UseDefault),
            json::field<&W::user_agent>("userAgent"),
            json::field<&W::drag_drop_enabled>("dragDropEnabled", WhenAbsent::UseDefault),
            json::field<&W::center>("center", WhenAbsent::UseDefault),
            json::field<&W::x>("x"),
            json::field<&W::y>("y"),
            json::field<&W::width>("width", WhenAbsent::UseDefault),
            json::field<&W::height>("height", WhenAbsent::UseDefault),
            json::field<&W::min_width>("minWidth"),
            json::field<&W::min_height>("minHeight"),
            json::field<&W::max_width>("maxWidth"),
            json::field<&W::max_height>("maxHeight"),
            json::field<&W::resizable>("resizable", WhenAbsent::UseDefault),
            json::field<&W::maximizable>("maximizable", WhenAbsent::UseDefault),
            json::field<&W::minimizable>("minimizable", WhenAbsent::UseDefault),
            json::field<&W::closable>("closable", WhenAbsent::UseDefault),
            json::field<&W::title>("title", WhenAbsent::UseDefault),
            json::field<&W::fullscreen>("fullscreen", WhenAbsent::UseDefault),
            json::field<&W::focus>("focus", WhenAbsent::UseDefault),
            json::field<&W::focusable>("focusable", WhenAbsent::UseDefault),
            json::field<&W::transparent>("transparent", WhenAbsent::UseDefault),
            json::field<&W::maximized>("maximized", WhenAbsent::UseDefault),
            json::field<&W::visible>("visible", WhenAbsent::UseDefault),
            json::field<&W::decorations>("decorations", WhenAbsent::UseDefault),
            json::field<&W::always_on_bottom>("alwaysOnBottom", WhenAbsent::UseDefault),
            json::field<&W::always_on_top>("alwaysOnTop", WhenAbsent::UseDefault),
            json::field<&W::visible_on_all_workspaces>("visibleOnAllWorkspaces",
                                                       WhenAbsent::UseDefault),
            json::field<&W::skip_taskbar>("skipTaskbar", WhenAbsent::UseDefault),
            json::field<&W::window_classname>("windowClassname"),
            json::field<&W::theme, &read_theme>("theme", WhenAbsent::UseDefault),
            json::field<&W::incognito>("incognito", WhenAbsent::UseDefault),
            json::field<&W::zoom_hotkeys_enabled>("zoomHotkeysEnabled", WhenAbsent::UseDefault),
            json::field<&W::devtools>("devtools"),
            json::field<&W::background_color, &read_color>("backgroundColor",
                                                           WhenAbsent::UseDefault),
            json::field<&W::background_throttling, &read_throttling>("backgroundThrottling",
                                                                     WhenAbsent::UseDefault),
            json::field<&W::javascript_disabled>("javascriptDisabled", WhenAbsent::UseDefault),
        }};
    return fields;
}

}  // namespace tavro::config
