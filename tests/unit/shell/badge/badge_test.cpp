// The unread dot's pixels, the compiled-in overlay picture, and the badge and attention commands
// through the real command road on a headless application.
#include "shell/badge/badge.h"

#include <gtest/gtest.h>

#include <array>
#include <map>

#include "app/dispatch.h"
#include "base/png.h"
#include "shell/windows.h"
#include "support/road_fixture.h"

namespace tavro::shell {
namespace {

using platform::Attention;
using testing::RoadFixture;

constexpr std::uint8_t kRed[4] = {229, 72, 77, 255};
constexpr std::uint8_t kWhite[4] = {255, 255, 255, 255};
constexpr std::uint8_t kUnderneath[4] = {1, 2, 3, 4};

RgbaImage filled(std::uint32_t width, std::uint32_t height) {
    RgbaImage image{width, height, {}};
    for (std::uint32_t i = 0; i < width * height; ++i) {
        image.rgba.insert(image.rgba.end(), kUnderneath, kUnderneath + 4);
    }
    return image;
}

bool pixel_is(const RgbaImage& image, std::uint32_t x, std::uint32_t y,
              const std::uint8_t (&rgba)[4]) {
    const std::size_t at = (std::size_t{y} * image.width + x) * 4;
    return std::equal(rgba, rgba + 4, image.rgba.begin() + static_cast<std::ptrdiff_t>(at));
}

// What the dot did to a picture: counts of red and white pixels, the box around them, and whether
// every other pixel was left alone.
struct DotShape {
    int red = 0, white = 0;
    std::uint32_t min_x = UINT32_MAX, max_x = 0, min_y = UINT32_MAX, max_y = 0;
    bool rest_untouched = true;
};

DotShape shape_of(std::uint32_t width, std::uint32_t height) {
    RgbaImage image = filled(width, height);
    draw_unread_dot(image.rgba, width, height);
    DotShape shape;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const bool red = pixel_is(image, x, y, kRed);
            const bool white = pixel_is(image, x, y, kWhite);
            if (!red && !white) {
                shape.rest_untouched = shape.rest_untouched && pixel_is(image, x, y, kUnderneath);
                continue;
            }
            (red ? shape.red : shape.white) += 1;
            shape.min_x = std::min(shape.min_x, x);
            shape.max_x = std::max(shape.max_x, x);
            shape.min_y = std::min(shape.min_y, y);
            shape.max_y = std::max(shape.max_y, y);
        }
    }
    return shape;
}

TEST(UnreadDot, CoversExactlyThePixelsItsGeometryGives) {
    struct Case {
        std::uint32_t width, height;
        int red, white;
        std::uint32_t min_x, max_x, min_y, max_y;
    };
    const Case cases[] = {
        {32, 32, 156, 100, 14, 31, 0, 17},
        {16, 16, 37, 32, 7, 15, 0, 8},
        {2, 2, 1, 3, 0, 1, 0, 1},
        {1, 1, 0, 1, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const DotShape shape = shape_of(c.width, c.height);
        EXPECT_EQ(shape.red, c.red) << c.width;
        EXPECT_EQ(shape.white, c.white) << c.width;
        EXPECT_EQ(shape.min_x, c.min_x) << c.width;
        EXPECT_EQ(shape.max_x, c.max_x) << c.width;
        EXPECT_EQ(shape.min_y, c.min_y) << c.width;
        EXPECT_EQ(shape.max_y, c.max_y) << c.width;
        EXPECT_TRUE(shape.rest_untouched) << c.width;
    }
}

TEST(UnreadDot, UsesTheShorterSideAndSitsInTheTopRightCorner) {
    // 32 x 16: s = 16, centre (27.48, 4.52), the same dot as on a 16 x 16 picture, moved right.
    const DotShape wide = shape_of(32, 16);
    const DotShape square = shape_of(16, 16);
    EXPECT_EQ(wide.red, square.red);
    EXPECT_EQ(wide.white, square.white);
    EXPECT_EQ(wide.min_x, square.min_x + 16);
    EXPECT_EQ(wide.max_x, 31u);
    EXPECT_EQ(wide.max_y, square.max_y);
    RgbaImage image = filled(32, 16);
    draw_unread_dot(image.rgba, 32, 16);
    EXPECT_TRUE(pixel_is(image, 27, 4, kRed));
}

TEST(UnreadDot, APictureWhoseBytesDoNotMatchItsSizeIsLeftAlone) {
    for (const auto& [width, height, bytes] :
         {std::tuple{32u, 32u, 32u * 32u * 4u - 1u}, std::tuple{0u, 32u, 0u},
          std::tuple{32u, 0u, 0u}, std::tuple{4u, 4u, 4u}}) {
        std::vector<std::uint8_t> rgba(bytes, 7);
        draw_unread_dot(rgba, width, height);
        EXPECT_EQ(rgba, std::vector<std::uint8_t>(bytes, 7)) << width << "x" << height;
    }
}

TEST(OverlayBadge, DecodesToTheRedDiscWithItsWhiteRim) {
    // The picture, a letter per pixel.
    const std::map<char, std::array<std::uint8_t, 4>> colours = {
        {'.', {0, 0, 0, 0}},         {'R', {224, 36, 48, 255}},   {'a', {255, 255, 255, 16}},
        {'b', {255, 255, 255, 80}},  {'c', {255, 255, 255, 128}}, {'d', {255, 255, 255, 159}},
        {'e', {255, 255, 255, 239}}, {'p', {245, 187, 190, 255}}, {'q', {240, 146, 152, 255}},
        {'s', {247, 200, 203, 255}}, {'t', {228, 63, 74, 255}},
    };
    const char* rows[16] = {
        "................", ".....abccba.....", "....cepqqpec....", "...dstRRRRtsd...",
        "..csRRRRRRRRsc..", ".aetRRRRRRRRtea.", ".bpRRRRRRRRRRpb.", ".cqRRRRRRRRRRqc.",
        ".cqRRRRRRRRRRqc.", ".bpRRRRRRRRRRpb.", ".aetRRRRRRRRtea.", "..csRRRRRRRRsc..",
        "...dstRRRRtsd...", "....cepqqpec....", ".....abccba.....", "................",
    };
    std::vector<std::uint8_t> expected;
    for (const char* row : rows) {
        for (const char* letter = row; *letter != '\0'; ++letter) {
            const auto& rgba = colours.at(*letter);
            expected.insert(expected.end(), rgba.begin(), rgba.end());
        }
    }
    const Result<RgbaImage>& badge = overlay_badge();
    ASSERT_TRUE(badge.has_value()) << badge.error();
    EXPECT_EQ(badge->width, 16u);
    EXPECT_EQ(badge->height, 16u);
    EXPECT_EQ(badge->rgba, expected);
    // The same decoded picture every time.
    EXPECT_EQ(&overlay_badge(), &badge);
    // The compiled-in file is what its description says: 8-bit RGBA, not interlaced.
    const auto png = overlay_badge_png();
    ASSERT_GT(png.size(), 29u);
    EXPECT_EQ(png[24], 8);  // bit depth
    EXPECT_EQ(png[25], 6);  // colour type RGBA
    EXPECT_EQ(png[28], 0);  // no interlacing
}

TEST(UnreadTooltip, NamesTheCount) {
    EXPECT_EQ(unread_tooltip(0), "Tavro");
    EXPECT_EQ(unread_tooltip(1), "Tavro: 1 unread");
    EXPECT_EQ(unread_tooltip(2), "Tavro: 2 unread");
    EXPECT_EQ(unread_tooltip(4294967295u), "Tavro: 4294967295 unread");
}

class BadgeTest : public RoadFixture {
protected:
    void SetUp() override {
        start(app::product_router());
        app_->manage(std::make_shared<DefaultWindowIcon>(DefaultWindowIcon{filled(32, 32)}));
        auto tray = platform_->tray().create({.id = "main", .tooltip = "Tavro"});
        ASSERT_TRUE(tray.has_value()) << tray.error();
        tray_ = platform_->tray_host().find_headless("main");
        main_ = platform_->window("main");
        platform_->log().clear();
    }

    std::string badge(std::string_view count) {
        return call("set_unread_badge", R"({"count":)" + std::string(count) + "}");
    }

    std::shared_ptr<platform_headless::HeadlessTrayIcon> tray_;
    std::shared_ptr<platform_headless::HeadlessWindow> main_;
};

TEST_F(BadgeTest, ACountShowsTheOverlayTheDotAndTheTooltip) {
    ASSERT_EQ(badge("3"), "ok:null");
    ASSERT_TRUE(main_->overlay().has_value());
    EXPECT_EQ(main_->overlay()->count, 3u);
    EXPECT_EQ(main_->overlay()->icon, *overlay_badge());
    ASSERT_TRUE(tray_->icon().has_value());
    RgbaImage with_dot = filled(32, 32);
    draw_unread_dot(with_dot.rgba, 32, 32);
    EXPECT_EQ(*tray_->icon(), with_dot);
    EXPECT_EQ(tray_->tooltip(), "Tavro: 3 unread");
    // Any count above zero gives the same overlay picture and the same dot.
    ASSERT_EQ(badge("500"), "ok:null");
    EXPECT_EQ(main_->overlay()->icon, *overlay_badge());
    EXPECT_EQ(*tray_->icon(), with_dot);
    ASSERT_EQ(badge("1"), "ok:null");
    EXPECT_EQ(tray_->tooltip(), "Tavro: 1 unread");
    ASSERT_EQ(badge("4294967295"), "ok:null");
    EXPECT_EQ(tray_->tooltip(), "Tavro: 4294967295 unread");
    // The stored default icon never changes.
    EXPECT_EQ(app_->try_state<DefaultWindowIcon>()->image, filled(32, 32));
}

TEST_F(BadgeTest, ZeroTakesEverythingBackEvenWhenNothingWasShown) {
    ASSERT_EQ(badge("0"), "ok:null");
    EXPECT_FALSE(main_->overlay().has_value());
    EXPECT_EQ(*tray_->icon(), filled(32, 32));
    EXPECT_EQ(tray_->tooltip(), "Tavro");
    ASSERT_EQ(badge("7"), "ok:null");
    ASSERT_EQ(badge("0"), "ok:null");
    EXPECT_FALSE(main_->overlay().has_value());
    EXPECT_EQ(*tray_->icon(), filled(32, 32));
    EXPECT_EQ(platform_->log().actions_for("window:main"),
              (std::vector<std::string>{"set_overlay", "set_overlay", "set_overlay"}));
}

TEST_F(BadgeTest, TheCountIsAnUnsignedThirtyTwoBitInteger) {
    for (const std::string_view bad : {"-1", "1.5", "4294967296", "\"3\"", "null"}) {
        const std::string reply = badge(bad);
        EXPECT_TRUE(
            reply.starts_with("error:\"invalid args `count` for command `set_unread_badge`"))
            << bad << ": " << reply;
    }
    EXPECT_EQ(call("set_unread_badge"),
              "error:\"invalid args `count` for command `set_unread_badge`: command "
              "set_unread_badge missing required key count\"");
    EXPECT_FALSE(main_->overlay().has_value());
}

TEST_F(BadgeTest, AWindowFailureStopsBeforeTheTrayAndTrayFailuresAreIgnored) {
    main_->fail_next_operation("set_overlay", "launcher badge: no bus");
    EXPECT_EQ(badge("2"), "error:\"launcher badge: no bus\"");
    EXPECT_FALSE(tray_->icon().has_value());
    EXPECT_EQ(tray_->tooltip(), "Tavro");
    tray_->fail_updates("tray: gone");
    EXPECT_EQ(badge("2"), "ok:null");
    EXPECT_EQ(main_->overlay()->count, 2u);
}

TEST_F(BadgeTest, WithoutATrayOrADefaultIconOnlyTheOverlayChanges) {
    auto bare = platform_headless::make_headless_app();
    bare.app->set_command_handler(make_command_handler(bare.app, app::product_router()));
    ASSERT_TRUE(bare.app->create_window({.label = "main", .url = "app://localhost/"}).has_value());
    EXPECT_FALSE(set_unread_badge(bare.app, 4).is_error());
    EXPECT_EQ(bare.platform->window("main")->overlay()->count, 4u);
    ASSERT_TRUE(bare.platform->tray().create({.id = "main", .tooltip = "Tavro"}).has_value());
    EXPECT_FALSE(set_unread_badge(bare.app, 4).is_error());
    auto tray = bare.platform->tray_host().find_headless("main");
    EXPECT_FALSE(tray->icon().has_value());
    EXPECT_EQ(tray->tooltip(), "Tavro");
    bare.app->shutdown();
}

TEST_F(BadgeTest, EveryCommandNeedsTheMainWindow) {
    main_->set_event_handler({});
    main_->user_close();
    ASSERT_EQ(app_->window("main"), nullptr);
    ASSERT_TRUE(
        app_->create_window({.label = "doc-docs-a", .url = "app://localhost/"}).has_value());
    auto& doc = platform_->window("doc-docs-a")->headless_webview();
    for (const auto& [command, args] : {std::pair{"set_unread_badge", R"({"count":1})"},
                                        std::pair{"request_attention", R"({"critical":true})"},
                                        std::pair{"request_attention_clear", "{}"}}) {
        auto record = doc.page_invoke(command, {args});
        ASSERT_TRUE(record->answered()) << command;
        EXPECT_EQ(testing::describe_reply(*record->reply()), "error:\"main window missing\"")
            << command;
    }
    EXPECT_FALSE(tray_->icon().has_value());
}

TEST_F(BadgeTest, AttentionIsSkippedWhileTheMainWindowHasTheFocus) {
    main_->user_focus(true);
    platform_->loop().run_until_idle();
    EXPECT_EQ(call("request_attention", R"({"critical":true})"), "ok:null");
    EXPECT_EQ(main_->attention(), Attention::None);
    main_->user_focus(false);
    platform_->loop().run_until_idle();
    EXPECT_EQ(call("request_attention", R"({"critical":true})"), "ok:null");
    EXPECT_EQ(main_->attention(), Attention::Critical);
    EXPECT_EQ(call("request_attention_clear"), "ok:null");
    EXPECT_EQ(main_->attention(), Attention::None);
    EXPECT_EQ(call("request_attention", R"({"critical":false})"), "ok:null");
    EXPECT_EQ(main_->attention(), Attention::Informational);
    // A focus question that fails counts as "not focused"; the request's own failure answers.
    main_->fail_operation("is_focused", "no display");
    main_->fail_next_operation("request_attention", "no display");
    EXPECT_EQ(call("request_attention", R"({"critical":true})"), "error:\"no display\"");
    main_->fail_next_operation("request_attention", "no display");
    EXPECT_EQ(call("request_attention_clear"), "error:\"no display\"");
    EXPECT_TRUE(
        call("request_attention", R"({"critical":"yes"})")
            .starts_with("error:\"invalid args `critical` for command `request_attention`"));
}

}  // namespace
}  // namespace tavro::shell
