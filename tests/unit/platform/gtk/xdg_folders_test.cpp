// The user-dirs.dirs reading of the GTK backend's known folders, the folders it answers from the
// environment, and the webview folders it creates (real files in a temporary folder).
#include "platform/gtk/xdg_folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>

namespace tavro::platform_gtk {
namespace {

// One table row: the user-dirs.dirs text to read and the folder it should give, where an empty
// expected value means the text must give no download folder at all.
struct UserDirsCase {
    const char* name;
    const char* text;
    std::optional<std::string> expected;
};

// The home folder is passed in rather than read from the environment, so each row shows how $HOME
// expands: "$HOME/x/../dl" becomes "<home>/dl", while "$HOMEdl" is not $HOME followed by a slash
// or the end, so it gives nothing.
TEST(UserDirs, DownloadDirIsReadAsTheDesktopWritesIt) {
    const std::filesystem::path home = "/home/ada";
    const UserDirsCase cases[] = {
        {"home relative", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/ada/Downloads"},
        {"absolute", "XDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/data/dl"},
        {"indented among others",
         "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  "
         "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
         "/home/ada/Téléchargements"},
        {"last line wins", "XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n",
         "/home/ada/b"},
        {"relative value ignored", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
        {"unquoted ignored", "XDG_DOWNLOAD_DIR=$HOME/Downloads\n", std::nullopt},
        {"unterminated quote ignored", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\n", std::nullopt},
        {"not set", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt},
        {"empty file", "", std::nullopt},
        {"dot segments normalised", "XDG_DOWNLOAD_DIR=\"$HOME/x/../dl\"\n", "/home/ada/dl"},
        {"the home folder alone", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/ada"},
        {"a name that only starts like $HOME ignored", "XDG_DOWNLOAD_DIR=\"$HOMEdl\"\n",
         std::nullopt},
    };
    // Each row is run on its own, and its name is streamed into any failure so the broken row can
    // be found.
    for (const auto& c : cases) {
        const auto found = download_dir_of_user_dirs(c.text, home);
        if (c.expected) {
            ASSERT_TRUE(found.has_value()) << c.name;
            EXPECT_EQ(found->string(), *c.expected) << c.name;
        } else {
            // A gtest failure message is built only when the check fails, so found->string() runs
            // only when found holds a value.
            EXPECT_FALSE(found.has_value()) << c.name << ": " << found->string();
        }
    }
}

// Points HOME and XDG_CONFIG_HOME at a temporary root for each test and puts back all four
// variables the tests touch afterwards, so one test's environment never reaches the next.
class KnownFoldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The root is named after the process id, so test processes running side by side do not
        // share a folder; within a process every test reuses the name, which TearDown removes.
        root_ =
            std::filesystem::temp_directory_path() / ("tavro-xdg-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root_ / "config");
        // XDG_DATA_HOME and XDG_CACHE_HOME are saved although SetUp leaves them alone, because the
        // tests set them; the order here must match the indices restore uses in TearDown.
        saved_ = {get("HOME"), get("XDG_DATA_HOME"), get("XDG_CONFIG_HOME"), get("XDG_CACHE_HOME")};
        ::setenv("HOME", root_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    }
    void TearDown() override {
        restore("HOME", saved_[0]);
        restore("XDG_DATA_HOME", saved_[1]);
        restore("XDG_CONFIG_HOME", saved_[2]);
        restore("XDG_CACHE_HOME", saved_[3]);
        std::filesystem::remove_all(root_);
    }
    // An unset variable is kept as nullopt so that restore unsets it, rather than setting it to an
    // empty value.
    static std::optional<std::string> get(const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // The temporary stream replaces the whole file and closes at the end of the statement, so the
    // file is complete before downloads() reads it.
    void write_user_dirs(const std::string& text) {
        std::ofstream(root_ / "config" / "user-dirs.dirs") << text;
    }

    std::filesystem::path root_;
    // Gives the permission bits only, with the file type masked off: a private folder reads 0700.
    // A path that cannot be stat'ed gives 0, which matches no expected mode.
    static unsigned mode_of(const std::filesystem::path& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return 0;
        return info.st_mode & 07777;
    }

    std::array<std::optional<std::string>, 4> saved_;
    // Built before SetUp changes the environment; the tests only pass if its answers are read from
    // the environment at each call, not captured at construction.
    XdgKnownFolders folders_;
};

TEST_F(KnownFoldersTest, FoldersFollowTheEnvironmentAtEachCall) {
    ::setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(folders_.app_data_base().value(), "/srv/data");
    // A relative XDG_DATA_HOME is ignored, as the base-directory rules say.
    ::setenv("XDG_DATA_HOME", "relative/data", 1);
    // With HOME set to root_, a rejected relative value falls back to <root>/.local/share, the
    // same answer as when the variable is unset.
    EXPECT_EQ(folders_.app_data_base().value(), root_ / ".local" / "share");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(folders_.app_data_base().value(), root_ / ".local" / "share");
}

TEST_F(KnownFoldersTest, CacheBaseFollowsTheEnvironment) {
    ::setenv("XDG_CACHE_HOME", "/srv/cache", 1);
    EXPECT_EQ(folders_.cache_base().value(), "/srv/cache");
    ::setenv("XDG_CACHE_HOME", "relative/cache", 1);
    EXPECT_EQ(folders_.cache_base().value(), root_ / ".cache");
    ::unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(folders_.cache_base().value(), root_ / ".cache");
}

// The cache folder is made beforehand with mode 0755 and a child inside it; the test expects
// preparation to leave it at 0700 with its contents untouched.
TEST_F(KnownFoldersTest, WebviewFoldersAreTheApplicationsOwnAndPrivate) {
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    // A cache folder left readable by all (an older run, a restored backup) holds what it held.
    std::filesystem::create_directories(root_ / "cache" / "inc.qorv.tavro" / "webview" / "kept");
    ::chmod((root_ / "cache" / "inc.qorv.tavro" / "webview").c_str(), 0755);

    const auto made = prepare_webview_folders(folders_, "inc.qorv.tavro");
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(made->data, root_ / "data" / "inc.qorv.tavro" / "webview");
    EXPECT_EQ(made->cache, root_ / "cache" / "inc.qorv.tavro" / "webview");
    // The roots and the application folders created on the way are the user's alone.
    for (const auto& folder : {made->data, made->data.parent_path(), made->cache}) {
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    }
    EXPECT_TRUE(std::filesystem::is_directory(made->cache / "kept"));
    // A second start finds them as they are.
    EXPECT_TRUE(prepare_webview_folders(folders_, "inc.qorv.tavro").has_value());
}

// "app" is blocked by a plain file where its data folder belongs, and the other three identifiers
// are empty, a parent reference or contain a slash; every one must fail with the "webview storage:
// " prefix.
TEST_F(KnownFoldersTest, WebviewFoldersThatCannotBeMadeAreAnError) {
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    std::filesystem::create_directories(root_ / "data" / "app");
    std::ofstream(root_ / "data" / "app" / "webview") << "a file where the folder goes";
    struct Case {
        const char* app_id;
    };
    for (const Case c : {Case{"app"}, Case{""}, Case{".."}, Case{"a/b"}}) {
        const auto made = prepare_webview_folders(folders_, c.app_id);
        ASSERT_FALSE(made.has_value()) << c.app_id;
        EXPECT_TRUE(made.error().starts_with("webview storage: ")) << made.error();
    }
    // A bad identifier creates nothing anywhere.
    EXPECT_FALSE(std::filesystem::exists(root_ / "cache"));
    // A slash in the identifier must not lead to a folder named after its first part.
    EXPECT_FALSE(std::filesystem::exists(root_ / "a"));
}

// Without a user-dirs.dirs file, downloads() gives <home>/Downloads. Although the parser returns
// the home folder itself for "$HOME/", downloads() treats that answer as not set and falls back to
// the same default.
TEST_F(KnownFoldersTest, DownloadsFallBackToTheHomeDownloadsFolder) {
    EXPECT_EQ(folders_.downloads().value(), root_ / "Downloads");
    write_user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
    EXPECT_EQ(folders_.downloads().value(), root_ / "Incoming");
    // The home folder itself means "not set".
    write_user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
    EXPECT_EQ(folders_.downloads().value(), root_ / "Downloads");
}

}  // namespace
}  // namespace tavro::platform_gtk
