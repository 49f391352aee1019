// Desktop entries' command lines as GLib reads them: for each line, the argument vector that
// platform_linux::exec_arguments makes is the one GIO's own launch gives the program for the same
// entry and the same target. The program is the handler probe, put before each line; it records
// the arguments it was given. Lines with single quotes, double quotes and both, codes inside
// quotes, the other codes, escapes outside quotes, a comment.
//
// GIO leaves a link out of a line without a link code (it gives %f only a local path); the
// program gives it there on purpose (desktop_exec.h), so the rows without a code open a folder.
//
// Needs a session bus (GIO asks it whether the entry is activated over D-Bus); skipped without one.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/desktop_exec.h"
#include "support/temp_dir.h"

namespace tavro::platform_linux {
namespace {

using namespace std::chrono_literals;

// A guard against a hang, not a measure.
constexpr auto kSafetyNet = 30s;

const std::string kLink = "https://example.com/a?b=c#d";

enum class Target { Link, Folder };

struct Row {
    const char* name;
    const char* line;  // after the probe, its record file and its mode
    Target target;
};

// The arguments the probe recorded after its mode, joined by "|"; empty until it has run.
std::string recorded(const std::filesystem::path& record) {
    std::ifstream in(record);
    std::string line;
    if (!std::getline(in, line)) return {};
    const auto args = line.find(" args=");
    return args == std::string::npos ? std::string() : line.substr(args + 6);
}

std::string joined(const std::vector<std::string>& arguments, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < arguments.size(); ++i) {
        text += (i > from ? "|" : "") + arguments[i];
    }
    return text;
}

class ExecLines : public ::testing::TestWithParam<Row> {};

TEST_P(ExecLines, AreSplitAsGLibSplitsThem) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
    const Row& row = GetParam();
    testing::TempDir folder;
    const auto record = folder.path() / "record";
    const auto opened = folder.path() / "Down loads";
    std::filesystem::create_directories(opened);
    const std::string exec =
        std::string(HANDLER_PROBE) + " " + record.string() + " exit " + row.line;

    // The entry, written by GLib's key file (which escapes what the format escapes).
    const auto entry_file = folder.path() / "handler.desktop";
    GKeyFile* keys = g_key_file_new();
    g_key_file_set_string(keys, "Desktop Entry", "Type", "Application");
    g_key_file_set_string(keys, "Desktop Entry", "Name", "Ada's Browser");
    g_key_file_set_string(keys, "Desktop Entry", "Icon", "web browser");
    g_key_file_set_string(keys, "Desktop Entry", "Exec", exec.c_str());
    ASSERT_TRUE(g_key_file_save_to_file(keys, entry_file.c_str(), nullptr));
    g_key_file_unref(keys);
    GDesktopAppInfo* entry = g_desktop_app_info_new_from_filename(entry_file.c_str());
    ASSERT_NE(entry, nullptr) << "GLib does not load the entry";
    ASSERT_STREQ(g_app_info_get_commandline(G_APP_INFO(entry)), exec.c_str());

    // What the program makes of it, from what the entry says, as the handler's start reads it.
    gchar* uri = g_filename_to_uri(opened.c_str(), nullptr, nullptr);
    const ExecValues values{.path = row.target == Target::Folder ? opened.string() : "",
                            .uri = row.target == Target::Folder ? std::string(uri) : kLink,
                            .icon = "web browser",
                            .name = g_app_info_get_name(G_APP_INFO(entry)),
                            .desktop_file = g_desktop_app_info_get_filename(entry)};
    const auto ours = exec_arguments(g_app_info_get_commandline(G_APP_INFO(entry)), values);

    // What GIO gives the program.
    GList* uris = g_list_append(nullptr, const_cast<char*>(values.uri.c_str()));
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch_uris(G_APP_INFO(entry), uris, nullptr, &error);
    g_list_free(uris);
    g_free(uri);
    g_object_unref(entry);
    ASSERT_TRUE(launched) << error->message;
    const auto end = std::chrono::steady_clock::now() + kSafetyNet;
    std::string glib;
    while ((glib = recorded(record)).empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(glib.empty()) << "the probe GIO started wrote nothing";

    ASSERT_TRUE(ours.has_value()) << ours.error();
    ASSERT_GE(ours->size(), 3u);
    EXPECT_EQ(std::vector<std::string>(ours->begin(), ours->begin() + 3),
              (std::vector<std::string>{HANDLER_PROBE, record.string(), "exit"}));
    EXPECT_EQ(joined(*ours, 3), glib) << row.line;
}

INSTANTIATE_TEST_SUITE_P(
    GLib, ExecLines,
    ::testing::Values(
        Row{"AShellInSingleQuotes", R"(sh -c 'firefox-esr "$1"' sh %u)", Target::Link},
        Row{"AProgramInSingleQuotes", R"('/opt/My Browser/run' --new %u)", Target::Link},
        Row{"SingleQuotesKeepBackslashesAndDoubleQuotes", R"('a\b' 'c"d' '' %u)", Target::Link},
        Row{"SingleAndDoubleQuotes", R"('it'\''s' "say \"hi\"" 'a "b" c' "x 'y' z" %u)",
            Target::Link},
        Row{"DoubleQuotesAndTheirEscapes", R"("a \"b\" \`c\` \$d \\e \n" %u)", Target::Link},
        Row{"EscapesOutsideQuotes", R"(a\ b \"c\" \\ %u)", Target::Link},
        Row{"ACodeInSingleQuotes", "--to='%u'", Target::Link},
        Row{"ACodeInDoubleQuotes", R"("--to=%u")", Target::Link},
        Row{"ValuesWithQuotesAndSpaces", "--name=%c %i %k %u", Target::Link},
        Row{"AFolderToEveryFileCode", "--open=%f --also=%u %F", Target::Folder},
        Row{"NoCodeTakesTheFolderLast", "'--in single' \"--in double\"", Target::Folder},
        Row{"AComment", "--new # a comment", Target::Folder},
        Row{"OtherCodes", "100%% %x %v --files=%F 50%", Target::Folder},
        Row{"RetiredCodes", "%m --in=%d --name=%N %f", Target::Folder},
        Row{"RetiredCodesForALink", "--in=%D %u", Target::Link},
        Row{"TabsAndLineBreaks", "\t--tab\n%f", Target::Folder}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavro::platform_linux
