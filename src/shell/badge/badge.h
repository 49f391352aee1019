// The unread badge and attention requests, all on the main window labelled "main".
//
// set_unread_badge shows a count above zero outside the webview: the window's taskbar badge (the
// 16 x 16 overlay picture, and the count where the desktop shows counts: the Unity LauncherEntry
// of "application://inc.qorv.tavro.desktop"), a red dot drawn into a copy of the default window
// icon for the tray icon "main", and the count in the tray's tooltip; zero takes all three back.
// Each call sets everything from its own count; the shell keeps no count. request_attention asks
// for the user's attention (the window's urgency hint) unless the main window has the focus, and
// request_attention_clear ends such a request.
//
// State: the decoded overlay picture (or the error its decoding gave), filled once per process on
// the first count above zero and never reset.
// Threads: the three commands run on the main thread (synchronous rows); the overlay's one-time
// fill is safe from any thread. Errors: "main window missing", the overlay's decoding error, or the
// window layer's text; failures to update the tray are ignored.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/errors.h"
#include "base/rgba_image.h"
#include "commands/product_router.h"
#include "runtime/app.h"
#include "runtime/command_call.h"

namespace tavro::shell {

// The tray icon that carries the dot.
inline constexpr std::string_view kMainTrayId = "main";

// The overlay badge as compiled in (a PNG).
[[nodiscard]] std::span<const std::uint8_t> overlay_badge_png();

// The overlay badge decoded, at most once per process; later calls answer the same outcome.
[[nodiscard]] const Result<RgbaImage>& overlay_badge();

// Draws the unread dot into the top right corner of a `width` x `height` RGBA picture, replacing
// the pixels it covers (a red disc inside an opaque white rim, no blending). All arithmetic is in
// 32-bit floats, in this order:
// 1. s = min(width, height); r = 0.22 s; rim = max(0.06 s, 1); R = r + rim.
// 2. For each pixel (x, y): dy = (y + 0.5) - R; dx = (x + 0.5) + ((r - width) + rim);
//    d = sqrt(dx^2 + dy^2).
// 3. d <= r: (229, 72, 77, 255); else d <= R: (255, 255, 255, 255); else unchanged.
// Nothing is drawn unless both sides are above zero and `rgba` holds exactly width * height * 4
// bytes.
void draw_unread_dot(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// "Tavro", "Tavro: 1 unread", "Tavro: {count} unread".
[[nodiscard]] std::string unread_tooltip(std::uint32_t count);

// Command set_unread_badge, in this order:
// 1. no window "main": "main window missing", nothing changes;
// 2. the overlay: none for zero, else the decoded badge (its decoding error, or "overlay badge: bad
//    size" for a picture whose size does not match its bytes, answers; nothing changes);
// 3. set it on the main window; a failure answers its text and the tray is left alone;
// 4. no tray icon "main": null;
// 5. no default window icon: null, the tray keeps its image and tooltip;
// 6. the tray image: the default icon, with the dot for a count above zero (failure ignored);
// 7. the tray tooltip, unread_tooltip (failure ignored);
// 8. null.
[[nodiscard]] CommandReply set_unread_badge(AppHandle app, std::uint32_t count);

// Command request_attention, in this order:
// 1. no window "main": "main window missing";
// 2. the main window has the focus: null, nothing else (a focus question that fails counts as no);
// 3. request critical or informational attention; a failure answers its text;
// 4. null.
[[nodiscard]] CommandReply request_attention(AppHandle app, bool critical);

// Command request_attention_clear, in this order:
// 1. no window "main": "main window missing";
// 2. end any attention request, without a focus test; a failure answers its text;
// 3. null.
[[nodiscard]] CommandReply request_attention_clear(AppHandle app);

// Binds set_unread_badge, request_attention and request_attention_clear in the product router.
void register_badge_commands(commands::ProductRouter& router);

}  // namespace tavro::shell
