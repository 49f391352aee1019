// The GTK backend's opener against GIO itself and desktop services the test plays on the session bus
// (a file manager that accepts every call, as Nautilus does even for a file that is gone, one that
// holds its answers, and a folder program activated over D-Bus that never answers). Revealing needs
// a session bus and is skipped without one. Opening a link runs in a desktop that knows no handler
// for https (empty XDG folders and no session bus): its failure is the system's own text, which a
// caller may show without giving away the link it was asked to open.
#include "platform/gtk/gtk_opener.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gtk/compat.h"
#include "support/fake_bus_service.h"
#include "support/main_context.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_desktop.h"

namespace tavro::platform_gtk {
namespace {

using testing::bus_can_start;
using testing::kApplicationXml;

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

    GtkMainLoop loop;
    GtkOpener opener(loop);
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
    GtkMainLoop loop;
    GtkOpener opener(loop, std::chrono::minutes(30));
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
    GtkMainLoop loop;
    GtkOpener opener(loop, std::chrono::milliseconds(50));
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

// The folder program that is activated over D-Bus: its application id, its object.
constexpr const char* kFolderAppId = "inc.qorv.tavro.TestFolders";
constexpr const char* kFolderAppPath = "/inc/qorv/tavro/TestFolders";

// How many times this process has been copied (fork) since the first call. GLib starts a
// program with fork, and a copy of this large process holds every thread that allocates meanwhile,
// the window's among them.
std::atomic<int> g_forks{0};

void count_fork() {
    g_forks.fetch_add(1);
}

int forks_made() {
    static const bool watching = ::pthread_atfork(&count_fork, nullptr, nullptr) == 0;
    EXPECT_TRUE(watching);
    return g_forks.load();
}

// What program opens folders in the test's desktop.
enum class FolderProgram {
    Command,        // a command that notes each argument it is given
    DBusActivated,  // an application activated over D-Bus, played by the test, which never answers
};

// Whether the file manager is on the bus.
enum class FileManager { Holds, Absent };

struct FolderCase {
    const char* name;
    FileManager file_manager;
    FolderProgram program;
};

// A desktop of the test's own: empty XDG folders but for one program that opens folders. GLib
// reads these folders once per process, so each desktop is a test of its own.
class FolderDesktop {
public:
    explicit FolderDesktop(FolderProgram program) {
        std::string entry;
        if (program == FolderProgram::Command) {
            const auto script = root() / "note-folder.sh";
            std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record().string()
                                  << "'\n";
            std::filesystem::permissions(script, std::filesystem::perms::owner_all);
            desktop_id_ = "tavro-test-folders.desktop";
            entry = "Exec=" + script.string() + " %U\n";
        } else {
            desktop_id_ = std::string(kFolderAppId) + ".desktop";
            entry = "Exec=/bin/false %U\nDBusActivatable=true\n";
        }
        desktop_.write_entry(desktop_id_, "Type=Application\nName=Folders\n" + entry +
                                              "MimeType=inode/directory;\nNoDisplay=true\n");
        desktop_.write_defaults("inode/directory=" + desktop_id_ + "\n");
    }

    [[nodiscard]] const std::filesystem::path& root() const { return desktop_.root(); }
    // The arguments the command has been given, one a line.
    [[nodiscard]] std::filesystem::path record() const { return root() / "folders"; }
    [[nodiscard]] std::string recorded() const {
        std::ifstream in(record());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    testing::TestDesktop desktop_;
    std::string desktop_id_;
};

void PrintTo(const FolderCase& folder_case, std::ostream* out) {
    *out << folder_case.name;
}

class FolderFallback : public ::testing::TestWithParam<FolderCase> {};

// Where the file manager does not answer in time or is not there, the folder's program is started
// without a copy of this process, and the reveal is answered once it has started: a program that
// is activated over D-Bus and never answers does not hold the reveal.
TEST_P(FolderFallback, TheFoldersProgramStartsWithoutACopyOfThisProcessAndIsNotWaitedFor) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
    const FolderCase& folder_case = GetParam();
    if (folder_case.file_manager == FileManager::Absent &&
        bus_can_start("org.freedesktop.FileManager1")) {
        GTEST_SKIP() << "this desktop has a file manager the bus starts";
    }
    const int forks_before = forks_made();
    FolderDesktop desktop(folder_case.program);
    std::unique_ptr<testing::FakeBusService> manager;
    if (folder_case.file_manager == FileManager::Holds) {
        manager = file_manager([](const std::string&, GVariant*) -> GVariant* { return nullptr; });
        ASSERT_NE(manager, nullptr);
    }
    std::unique_ptr<testing::FakeBusService> activated;
    if (folder_case.program == FolderProgram::DBusActivated) {
        std::string why_not;
        activated = testing::FakeBusService::start(
            kFolderAppId, kFolderAppPath, kApplicationXml,
            [](const std::string&, GVariant*) -> GVariant* { return nullptr; }, &why_not);
        ASSERT_NE(activated, nullptr) << why_not;
    }
    const auto file = desktop.root() / "a.pdf";
    std::ofstream(file) << "%PDF";

    GtkMainLoop loop;
    GtkOpener opener(loop, std::chrono::milliseconds(100));
    std::vector<std::optional<Status>> answers;
    reveal(opener, file, answers);
    const auto program_asked = [&] {
        if (activated != nullptr) return !activated->methods().empty();
        return !desktop.recorded().empty();
    };
    ASSERT_TRUE(testing::pump_main_context_until([&] { return all_answered(answers); }));
    ASSERT_TRUE(*answers[0]) << answers[0]->error();
    ASSERT_TRUE(testing::pump_main_context_until(program_asked));
    if (activated != nullptr) {
        EXPECT_EQ(activated->methods(), std::vector<std::string>{"Open"});
        EXPECT_NE(activated->parameters_text(0).find("'file://" + desktop.root().string() + "'"),
                  std::string::npos)
            << activated->parameters_text(0);
        EXPECT_EQ(activated->held(), 1u) << "the program was expected never to answer";
    } else {
        EXPECT_EQ(desktop.recorded(), desktop.root().string() + "\n");
    }
    if (manager != nullptr) {
        EXPECT_EQ(manager->methods(), std::vector<std::string>{"ShowItems"});
    }
    EXPECT_EQ(forks_made(), forks_before) << "this process was copied to start a program";
}

INSTANTIATE_TEST_SUITE_P(
    GtkOpener, FolderFallback,
    ::testing::Values(
        FolderCase{"FileManagerHoldsCommand", FileManager::Holds, FolderProgram::Command},
        FolderCase{"NoFileManagerCommand", FileManager::Absent, FolderProgram::Command},
        FolderCase{"NoFileManagerDBusProgramHolds", FileManager::Absent,
                   FolderProgram::DBusActivated},
        FolderCase{"FileManagerHoldsDBusProgramHolds", FileManager::Holds,
                   FolderProgram::DBusActivated}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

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

    GtkMainLoop loop;
    GtkOpener opener(loop);
    std::optional<Status> opened;
    opener.open_url(link, [&opened](Status done) { opened = std::move(done); });
    ASSERT_TRUE(testing::pump_main_context_until([&] { return opened.has_value(); }));
    ASSERT_FALSE(*opened) << "a handler for https was found after all";
    EXPECT_EQ(opened->error(), "no application is registered for \"https\" links");
    for (const std::string& part : {flow, ticket, std::string("tavro.im")}) {
        EXPECT_EQ(opened->error().find(part), std::string::npos) << opened->error();
    }
}

}  // namespace
}  // namespace tavro::platform_gtk
