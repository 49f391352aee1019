// show_toast through the real command road on a headless application, and the click of a toast.
#include "shell/toast/toast.h"

#include <gtest/gtest.h>

#include "app/dispatch.h"
#include "shell/windows.h"
#include "support/road_fixture.h"

namespace tavro::shell {
namespace {

using testing::RoadFixture;

std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out.append(unit);
    return out;
}

// Each case pairs a target with the error check_toast_target should give, an empty error meaning
// it is accepted. "/" followed by kMaxToastTargetBytes − 1 letters is exactly at the limit and
// passes; one more letter fails. Spaces, percent signs, quotes, angle brackets and the no-break
// space U+00A0 are allowed. The C1 controls U+0085 and U+009F, DEL and the stray byte 0xFF are all
// reported as control characters.
TEST(ToastTarget, ChecksLengthThenFormThenControlsAndNothingElse) {
    // This target does not start with a single slash, since it begins with "x", and it is also too
    // long; the expected length error shows the length is checked before the form.
    const std::string too_long = "x" + std::string(kMaxToastTargetBytes, '/');
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"/", ""},
        {"/channel?id=abc#m1", ""},
        {"/a b%20?#!'\"<>", ""},
        {"/caf\u00E9\u00A0", ""},
        {"/" + std::string(kMaxToastTargetBytes - 1, 'a'), ""},
        {"channel", "target must be an absolute app route"},
        {"//evil", "target must be an absolute app route"},
        {"/\\evil", "target must be an absolute app route"},
        {"https://x.example/", "target must be an absolute app route"},
        {"/" + std::string(kMaxToastTargetBytes, 'a'), "target longer than 2048 bytes"},
        // The length is tested first, whatever else is wrong.
        {too_long, "target longer than 2048 bytes"},
        {"/a\tb", "target contains control characters"},
        {"/a\nb", "target contains control characters"},
        {"/a\x7F", "target contains control characters"},
        {"/a\u0085", "target contains control characters"},
        {"/a\u009F", "target contains control characters"},
        {"/a\xFF", "target contains control characters"},
    };
    for (const auto& [target, error] : cases) {
        const Status checked = check_toast_target(target);
        // A passing Status converts to true and is compared as an empty string. Long targets are
        // cut to 40 bytes in the failure message so a failure stays readable.
        EXPECT_EQ(checked ? std::string() : checked.error(), error) << target.substr(0, 40);
    }
}

// The limit counts characters, not bytes, and the ellipsis takes one of its places. For example,
// 257 "t" with a limit of 256 gives 255 "t" plus "…". Three hundred two-byte "é" give 255 of them
// plus "…", and a four-byte emoji counts as one character. Spaces are not trimmed. A limit of 0
// gives an empty string with no ellipsis.
TEST(TruncateWithEllipsis, CountsCharactersAndEndsACutWithAnEllipsis) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {repeat("t", 256), 256, repeat("t", 256)},
        {repeat("t", 257), 256, repeat("t", 255) + "\u2026"},
        {repeat("\u00E9", 300), 256, repeat("\u00E9", 255) + "\u2026"},
        {repeat("b", 1025), 1024, repeat("b", 1023) + "\u2026"},
        {repeat("\U0001F600", 3), 2, "\U0001F600\u2026"},
        {"  spaces  ", 4, "  s\u2026"},
        {"", 256, ""},
        {"abc", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(truncate_with_ellipsis(c.text, c.limit), c.expected) << c.text.substr(0, 20);
    }
}

class ToastTest : public RoadFixture {
protected:
    // The ToastSettings app id is what every shown toast must carry. Attaching the main window's
    // events is what lets a toast click reach the windows in the later tests.
    void SetUp() override {
        start(app::product_router());
        app_->manage(std::make_shared<ToastSettings>(ToastSettings{"inc.qorv.tavro"}));
        attach_main_window_events(app_, app_->window("main"));
    }

    std::string toast(std::string_view title, std::string_view body, bool sound,
                      std::string_view target) {
        // ordered_json keeps the keys in the order title, body, sound, target. The reply comes
        // back described as "ok:…" or "error:…".
        nlohmann::ordered_json args{
            {"title", title}, {"body", body}, {"sound", sound}, {"target", target}};
        return call("show_toast", args.dump());
    }

    std::vector<std::string> clicks() {
        // Only toast-click payloads are kept, in the order the page received them, so other events
        // do not disturb the comparisons.
        std::vector<std::string> payloads;
        for (const auto& event : page().delivered_events()) {
            if (event.event == kToastClickEvent) payloads.push_back(event.json_payload);
        }
        return payloads;
    }
};

TEST_F(ToastTest, AToastCarriesTheAppIdTheCutTextsAndTheSound) {
    // The 257-character title is cut to 255 plus "…". Empty title, body and target are all
    // accepted.
    EXPECT_EQ(toast(repeat("T", 257), "<b>body</b> & more", false, "/c?id=1"), "ok:null");
    EXPECT_EQ(toast("", "", true, ""), "ok:null");
    const auto shown = platform_->toasts().shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].app_id, "inc.qorv.tavro");
    EXPECT_EQ(shown[0].title, repeat("T", 255) + "\u2026");
    // Markup is handed on as text; the notifier shows it as written.
    EXPECT_EQ(shown[0].body, "<b>body</b> & more");
    // sound false maps to Silent and sound true maps to Default.
    EXPECT_EQ(shown[0].sound, platform::ToastSound::Silent);
    EXPECT_EQ(shown[1].title, "");
    EXPECT_EQ(shown[1].body, "");
    EXPECT_EQ(shown[1].sound, platform::ToastSound::Default);
}

TEST_F(ToastTest, ARefusedTargetShowsNothingAndTheNotifiersErrorIsTheAnswer) {
    // A refused target returns the check's message and never reaches the notifier.
    EXPECT_EQ(toast("t", "b", true, "//evil"), "error:\"target must be an absolute app route\"");
    EXPECT_TRUE(platform_->toasts().shown().empty());
    platform_->toasts().fail_shows(
        "notification: The name org.freedesktop.Notifications was not "
        "provided by any .service files");
    // Once the notifier is set to fail, its message comes back word for word as the command's
    // error.
    EXPECT_EQ(toast("t", "b", true, "/"),
              "error:\"notification: The name org.freedesktop.Notifications was not provided by "
              "any .service files\"");
}

TEST_F(ToastTest, AClickBringsTheMainWindowForwardThenEmitsTheTarget) {
    ASSERT_EQ(toast("t", "b", true, "/channel?id=abc#m1"), "ok:null");
    ASSERT_EQ(toast("t", "b", true, ""), "ok:null");
    auto main = platform_->window("main");
    main->user_minimize();
    // The window is minimized and then hidden, so a click has to undo both. Clearing the log
    // afterwards leaves only what the click itself does.
    main->user_close();  // hidden, as the close button does
    platform_->log().clear();

    ASSERT_TRUE(platform_->toasts().click(0));
    EXPECT_TRUE(main->visible());
    EXPECT_FALSE(main->minimized());
    EXPECT_TRUE(main->focused());
    // The order matters: unminimize, then show, then set_focus.
    EXPECT_EQ(platform_->log().actions_for("window:main"),
              (std::vector<std::string>{"unminimize", "show", "set_focus"}));
    ASSERT_TRUE(platform_->toasts().click(1));
    // Each payload is the target as a JSON string. Toast 1 had an empty target and still emits,
    // with "".
    EXPECT_EQ(clicks(), (std::vector<std::string>{R"("/channel?id=abc#m1")", R"("")"}));
}

// The desktop's activation token travels with the click to the window, so that focus-stealing
// prevention lets it come forward; a token that is not one is not passed on.
TEST_F(ToastTest, AClickHandsTheWindowTheActivationTokenThatCameWithIt) {
    ASSERT_EQ(toast("t", "b", true, "/c"), "ok:null");
    auto main = platform_->window("main");
    // Each row gives the token that arrives with the click and the token the window should
    // receive. A token containing a space is dropped, and so is an empty one.
    const std::pair<std::string, std::string> rows[] = {
        {"xdg-activation-token-1", "xdg-activation-token-1"},
        {"startup_TIME2024", "startup_TIME2024"},
        {"has space", ""},
        {"", ""},
    };
    for (const auto& [token, used] : rows) {
        // Each round hides the main window and clears the log, so the entries belong to this click
        // alone.
        main->user_close();
        platform_->log().clear();
        ASSERT_TRUE(platform_->toasts().click(0, token));
        std::vector<platform_headless::Operation> expected;
        // A usable token is set on the window first, before the three actions. Of those actions,
        // only set_focus carries the token as its argument.
        if (!used.empty()) expected.push_back({"window:main", "set_activation_token", used});
        for (const char* action : {"unminimize", "show", "set_focus"}) {
            expected.push_back(
                {"window:main", action, action == std::string("set_focus") ? used : ""});
        }
        EXPECT_EQ(platform_->log().entries_for("window:main"), expected) << token;
        EXPECT_TRUE(main->visible());
    }
}

// show_toast is answered with what the notification service says, whenever it says it; the main
// thread serves other calls meanwhile.
TEST_F(ToastTest, TheAnswerWaitsForTheServiceWhileOtherCallsGoOn) {
    // With answers held, invoke returns a handle without a reply. run_until_idle drains the loop
    // to show that the reply does not arrive from the loop alone. window_focused is answered in
    // the meantime, which shows the main thread is not blocked.
    platform_->toasts().hold_answers();
    auto held = invoke("show_toast", R"({"title":"t","body":"b","sound":true,"target":"/"})");
    platform_->loop().run_until_idle();
    EXPECT_FALSE(held->answered());
    EXPECT_EQ(call("window_focused").substr(0, 3), "ok:");
    EXPECT_FALSE(held->answered());
    platform_->toasts().answer_held(fail("notification: Timeout was reached"));
    EXPECT_EQ(wait_reply(held), R"(error:"notification: Timeout was reached")");
    // Even though the service answered with a failure, the toast is still recorded as shown.
    EXPECT_EQ(platform_->toasts().shown().size(), 1u);
}

TEST_F(ToastTest, AClickFromAnotherThreadActsOnTheMainThreadAndWithoutAMainWindowStillEmits) {
    ASSERT_EQ(toast("t", "b", true, "/x"), "ok:null");
    auto main = platform_->window("main");
    ASSERT_TRUE(main->hide().has_value());
    // The click comes from another thread, and the join makes sure it has happened. run_until_idle
    // then runs the window work, which is carried out on the main thread.
    std::thread([this] { platform_->toasts().click(0); }).join();
    platform_->loop().run_until_idle();
    EXPECT_TRUE(main->visible());
    EXPECT_EQ(clicks(), std::vector<std::string>{R"("/x")"});

    // Without a main window the event still goes to every other window.
    ASSERT_TRUE(
        app_->create_window({.label = "doc-docs-a", .url = "app://localhost/"}).has_value());
    // Clearing the handler set in SetUp lets user_close remove the main window, as the nullptr
    // check confirms.
    app_->window("main")->set_event_handler({});
    main->user_close();
    ASSERT_EQ(app_->window("main"), nullptr);
    platform_->toasts().click(0);
    // With no main window, the click event reaches the document window.
    EXPECT_EQ(platform_->window("doc-docs-a")->headless_webview().delivered_events().back().event,
              kToastClickEvent);
}

}  // namespace
}  // namespace tavro::shell
