#include "shell/badge/badge.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/png.h"
#include "shell/windows.h"

namespace tavro::shell {

namespace {

constexpr std::uint8_t kDotColour[4] = {229, 72, 77, 255};
constexpr std::uint8_t kRimColour[4] = {255, 255, 255, 255};

// A copy of the default window icon with the dot when the count is above zero; nullopt when the
// App has no default icon.
std::optional<RgbaImage> tray_image(const App& app, std::uint32_t count) {
    auto icon = app.try_state<DefaultWindowIcon>();
    if (icon == nullptr) return std::nullopt;
    RgbaImage image = icon->image;
    if (count > 0) draw_unread_dot(image.rgba, image.width, image.height);
    return image;
}

}  // namespace

const Result<RgbaImage>& overlay_badge() {
    // Filled once, by whichever thread comes first; a failure stays for the life of the process.
    static const Result<RgbaImage> badge = [] {
        auto decoded = png::decode_png(overlay_badge_png());
        if (!decoded)
            return Result<RgbaImage>(fail(with_context("overlay badge", decoded.error())));
        return decoded;
    }();
    return badge;
}

void draw_unread_dot(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 ||
        rgba.size() != static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height)) {
        return;
    }
    const float w = static_cast<float>(width);
    // 1. The radii.
    const float s = static_cast<float>(std::min(width, height));
    const float r = 0.22f * s;
    const float rim = std::max(0.06f * s, 1.0f);
    const float outer = r + rim;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // 2. The distance from the centre, (w - R, R) in pixel-centre coordinates.
            const float dy = (static_cast<float>(y) + 0.5f) - outer;
            const float dx = (static_cast<float>(x) + 0.5f) + ((r - w) + rim);
            const float d = std::sqrt(dx * dx + dy * dy);
            // 3. Disc, rim, or left alone.
            const std::uint8_t* colour = nullptr;
            if (d <= r) {
                colour = kDotColour;
            } else if (d <= outer) {
                colour = kRimColour;
            }
            if (colour == nullptr) continue;
            const std::size_t at = static_cast<std::size_t>(y) * width * 4 + std::size_t{x} * 4;
            std::copy(colour, colour + 4, rgba.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
}

std::string unread_tooltip(std::uint32_t count) {
    if (count == 0) return "Tavro";
    if (count == 1) return "Tavro: 1 unread";
    return "Tavro: " + std::to_string(count) + " unread";
}

CommandReply set_unread_badge(AppHandle app, std::uint32_t count) {
    // 1. The main window.
    auto window = app->window(kMainWindowLabel);
    if (window == nullptr) return CommandReply::message(kMainWindowMissingText);
    // 2. The overlay: none for zero, else the badge (decoded on first use).
    std::optional<platform::OverlayBadge> overlay;
    if (count > 0) {
        const Result<RgbaImage>& badge = overlay_badge();
        if (!badge) return CommandReply::message(badge.error());
        if (!badge->has_consistent_size()) return CommandReply::message("overlay badge: bad size");
        overlay = platform::OverlayBadge{*badge, count};
    }
    // 3. On the window; a failure leaves the tray alone.
    if (auto set = window->set_overlay(std::move(overlay)); !set) {
        return CommandReply::message(set.error());
    }
    // 4. The tray icon "main", when there is one.
    auto tray = app->platform().tray().find(kMainTrayId);
    if (tray == nullptr) return CommandReply::null();
    // 5-6. Its image: the default icon, with the dot for a count; without a default icon the tray
    //      keeps its image and its tooltip.
    auto image = tray_image(*app, count);
    if (!image) return CommandReply::null();
    (void)tray->set_icon(std::move(image), nullptr);  // cosmetic; the count is kept
    // 7. Its tooltip.
    (void)tray->set_tooltip(unread_tooltip(count));  // cosmetic; the count is kept
    // 8.
    return CommandReply::null();
}

CommandReply request_attention(AppHandle app, bool critical) {
    // 1. The main window.
    auto window = app->window(kMainWindowLabel);
    if (window == nullptr) return CommandReply::message(kMainWindowMissingText);
    // 2. The user is already looking at it; a focus question that fails counts as "not focused".
    auto focused = window->is_focused();
    if (focused && *focused) return CommandReply::null();
    // 3-4. The request.
    return CommandReply::from(window->request_attention(
        critical ? platform::Attention::Critical : platform::Attention::Informational));
}

CommandReply request_attention_clear(AppHandle app) {
    // 1. The main window.
    auto window = app->window(kMainWindowLabel);
    if (window == nullptr) return CommandReply::message(kMainWindowMissingText);
    // 2-3. End any request, without a focus test.
    return CommandReply::from(window->request_attention(platform::Attention::None));
}

void register_badge_commands(commands::ProductRouter& router) {
    router.add<"set_unread_badge">(&set_unread_badge);
    router.add<"request_attention">(&request_attention);
    router.add<"request_attention_clear">(&request_attention_clear);
}

}  // namespace tavro::shell
