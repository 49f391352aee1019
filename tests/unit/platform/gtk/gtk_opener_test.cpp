// The GTK backend's opener against GIO itself and a file manager the test plays on the session bus
// (one that accepts every call, as Nautilus does even for a file that is gone, and one that holds
// its answers). Revealing needs a session bus and is skipped without one. Opening a link runs in a
// desktop that knows no handler for https (empty XDG folders and no session bus): its failure is the
// system's own text, which a caller may show without giving away the link it was asked to open.
#include "platform/gtk/gtk_opener.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_bus_service.h"
#include "support/main_context.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavro::platform_gtk {
namespace {

constexpr const char* kInterfaceXml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg direction="in" type="as"/><arg direction="in" type="s"/></method>
  </interface>
</node>)";

std::unique_ptr<testing::FakeBusService> file_manager(testing::FakeBusService::Answer answer) {
    std::string why_not;
    auto service = testing::FakeBusService::start("org.freedesktop.FileManager1",
                                                  "/org/freedesktop/FileManager1", kInterfaceXml,
                                                  std::move(answer), &why_not);
    if (service == nullptr) ADD_FAILURE() << "the test's file manager did not start: " << why_not;
    return service;
}

// Reveals `path` and keeps its answer in `answers` once it comes.
void reveal(GtkOpener& opener, const std::filesystem::path& path,
            std::vector<std::optional<Status>>& answers) {
    answers.emplace_back();
    opener.reveal_path(path, [&answers, index = answers.size() - 1](Status done) {
        answers[index] = std::move(done);
    });
}

bool all_answered(const std::vector<std::optional<Status>>& answers) {
    return std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a.has_value(); });
}

TEST(GtkOpener, AFileGoneSinceIsRefusedBeforeTheFileManagerIsAsked) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
    auto manager = file_manager([](const std::string&, GVariant*) { return g_variant_new("()"); });
    ASSERT_NE(manager, nullptr);
    testing::TempDir folder;
    const auto kept = folder.path() / "kept report.pdf";
    const auto deleted = folder.path() / "deleted.pdf";
    std::ofstream(kept) << "%PDF";
    std::ofstream(deleted) << "%PDF";
    std::filesystem::remove(deleted);

    GtkOpener opener;
    std::vector<std::optional<Status>> answers;
    reveal(opener, kept, answers);
    ASSERT_TRUE(testing::pump_main_context_until([&] { return all_answered(answers); }));
    EXPECT_TRUE(*answers[0]);
    ASSERT_EQ(manager->methods(), std::vector<std::string>{"ShowItems"});
    EXPECT_NE(manager->parameters_text(0).find("/kept%20report.pdf"), std::string::npos)
        << manager->parameters_text(0);

    reveal(opener, deleted, answers);
    ASSERT_TRUE(testing::pump_main_context_until([&] { return all_answered(answers); }));
    ASSERT_FALSE(*answers[1]);
    EXPECT_EQ(answers[1]->error(), "reveal " + deleted.string() + ": No such file or directory");
    EXPECT_EQ(manager->methods().size(), 1u) << "the file manager was asked about it";
}

// A file manager that takes its time holds no thread: a couple of hundred reveals wait for it
// together, each answered when it answers.
TEST(GtkOpener, RevealsWaitingForTheFileManagerHoldNoThread) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
    auto manager = file_manager([](const std::string&, GVariant*) -> GVariant* { return nullptr; });
    ASSERT_NE(manager, nullptr);
    testing::TempDir folder;
    const auto file = folder.path() / "a.pdf";
    std::ofstream(file) << "%PDF";
    // Longer than any run of this test: every reveal waits for the file manager's answer.
    GtkOpener opener(std::chrono::minutes(30));
    constexpr std::size_t kReveals = 200;
    std::vector<std::optional<Status>> answers;
    answers.reserve(kReveals);
    for (std::size_t i = 0; i < kReveals; ++i) reveal(opener, file, answers);
    ASSERT_TRUE(testing::pump_main_context_until(
        [&] { return manager->methods().size() == kReveals; }, std::chrono::seconds(120)))
        << manager->methods().size() << " of " << kReveals << " reveals reached the file manager";
    EXPECT_EQ(std::count_if(answers.begin(), answers.end(), [](auto& a) { return a.has_value(); }),
              0);
    manager->answer_held(g_variant_new("()"));
    ASSERT_TRUE(testing::pump_main_context_until([&] { return all_answered(answers); }));
    for (const auto& answer : answers) EXPECT_TRUE(*answer) << answer->error();
}

using testing::ScopedEnv;

// A file manager that does not answer in time is passed over for the folder; here no program
// opens folders, so the reveal answers why.
TEST(GtkOpener, AFileManagerThatDoesNotAnswerInTimeIsPassedOverForTheFolder) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
    testing::TempDir desktop;
    const std::string data = (desktop.path() / "data").string();
    const std::string config = (desktop.path() / "config").string();
    const ScopedEnv data_home("XDG_DATA_HOME", data), data_dirs("XDG_DATA_DIRS", data);
    const ScopedEnv config_home("XDG_CONFIG_HOME", config), config_dirs("XDG_CONFIG_DIRS", config);
    auto manager = file_manager([](const std::string&, GVariant*) -> GVariant* { return nullptr; });
    ASSERT_NE(manager, nullptr);
    const auto file = desktop.path() / "a.pdf";
    std::ofstream(file) << "%PDF";
    GtkOpener opener(std::chrono::milliseconds(50));
    std::vector<std::optional<Status>> answers;
    reveal(opener, file, answers);
    ASSERT_TRUE(testing::pump_main_context_until([&] { return all_answered(answers); }));
    EXPECT_EQ(manager->methods(), std::vector<std::string>{"ShowItems"});
    ASSERT_FALSE(*answers[0]);
    const std::string folder_uri = "file://" + desktop.path().string();
    EXPECT_TRUE(
        answers[0]->error().starts_with("reveal " + file.string() + ": open " + folder_uri + ": "))
        << answers[0]->error();
}

TEST(GtkOpener, AFailureToOpenIsTheSystemsTextWithoutTheLink) {
    testing::TempDir desktop;
    const std::string data = (desktop.path() / "data").string();
    const std::string config = (desktop.path() / "config").string();
    const ScopedEnv data_home("XDG_DATA_HOME", data), data_dirs("XDG_DATA_DIRS", data);
    const ScopedEnv config_home("XDG_CONFIG_HOME", config), config_dirs("XDG_CONFIG_DIRS", config);
    const ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    const std::string flow(43, 'F');
    const std::string ticket(43, 'T');
    const std::string link =
        "https://tavro.im/auth/identity/app#flow=" + flow + "&ticket=" + ticket;

    GtkOpener opener;
    const Status opened = opener.open_url(link);
    ASSERT_FALSE(opened) << "a handler for https was found after all";
    EXPECT_FALSE(opened.error().empty());
    for (const std::string& part : {flow, ticket, std::string("tavro.im")}) {
        EXPECT_EQ(opened.error().find(part), std::string::npos) << opened.error();
    }
}

}  // namespace
}  // namespace tavro::platform_gtk
