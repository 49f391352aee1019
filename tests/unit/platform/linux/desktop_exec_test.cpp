// A desktop entry's command line made into the argument vector that opens a folder or a link:
// quoting, every field code, and the lines that are refused.
#include "platform/linux/desktop_exec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro::platform_linux {
namespace {

using Args = std::vector<std::string>;

const ExecValues kValues{.path = "/home/ada/Down loads",
                         .uri = "file:///home/ada/Down%20loads",
                         .icon = "system-file-manager",
                         .name = "Files",
                         .desktop_file = "/usr/share/applications/files.desktop"};

TEST(ExecArguments, TheFolderTakesThePlaceOfTheFirstFileCode) {
    struct Case {
        const char* exec;
        Args arguments;
    };
    const Case cases[] = {
        {"nautilus --new-window %U", {"nautilus", "--new-window", "/home/ada/Down loads"}},
        {"thunar %F", {"thunar", "/home/ada/Down loads"}},
        {"dolphin %u", {"dolphin", "/home/ada/Down loads"}},
        {"pcmanfm --open=%f", {"pcmanfm", "--open=/home/ada/Down loads"}},
        // No file code: the folder's path last.
        {"caja --browser", {"caja", "--browser", "/home/ada/Down loads"}},
        // Only the first file code stands for the folder.
        {"fm %U %F --x=%f", {"fm", "/home/ada/Down loads", "--x="}},
        {"  spaced   out  %f ", {"spaced", "out", "/home/ada/Down loads"}},
        // Quoting: spaces and the four escapes kept inside; other backslashes stay.
        {R"("/opt/My Files/fm" "a \"b\" \`c\` \$d \\e \n" %f)",
         {"/opt/My Files/fm", R"(a "b" `c` $d \e \n)", "/home/ada/Down loads"}},
        {R"(fm pre"quoted part"post %f)", {"fm", "prequoted partpost", "/home/ada/Down loads"}},
        {R"(fm "" %f)", {"fm", "", "/home/ada/Down loads"}},
        // The other codes.
        {"fm %i %f", {"fm", "--icon", "system-file-manager", "/home/ada/Down loads"}},
        {"fm --name=%c --desktop=%k 100%% %f",
         {"fm", "--name=Files", "--desktop=/usr/share/applications/files.desktop", "100%",
          "/home/ada/Down loads"}},
        {"fm %d %D %n %N %v %m --x%d %f", {"fm", "--x", "/home/ada/Down loads"}},
        // Field codes are expanded once: a "%" in a value is not read again.
        {"fm %c", {"fm", "Files", "/home/ada/Down loads"}},
    };
    for (const auto& c : cases) {
        const auto arguments = exec_arguments(c.exec, kValues);
        ASSERT_TRUE(arguments.has_value()) << c.exec << ": " << arguments.error();
        EXPECT_EQ(*arguments, c.arguments) << c.exec;
    }
    ExecValues no_icon = kValues;
    no_icon.icon.clear();
    no_icon.name = "100%f";
    EXPECT_EQ(exec_arguments("fm %i --title=%c %f", no_icon).value(),
              (Args{"fm", "--title=100%f", "/home/ada/Down loads"}));
    // A folder without a path of its own is given by its URI where the line takes one.
    ExecValues no_path = kValues;
    no_path.path.clear();
    EXPECT_EQ(exec_arguments("fm --uri=%u", no_path).value(),
              (Args{"fm", "--uri=file:///home/ada/Down%20loads"}));
}

// A link has no local path: its handler is given the link wherever its line puts the target, even
// a line written for files, and at the end of one without a code.
TEST(ExecArguments, ALinkIsGivenToItsHandlerWhereverTheLineTakesTheTarget) {
    const std::string link = "https://example.com/a?b=c#d";
    const ExecValues values{.path = "", .uri = link, .icon = "", .name = "Web", .desktop_file = ""};
    struct Case {
        const char* exec;
        Args arguments;
    };
    const Case cases[] = {
        {"firefox-esr %u", {"firefox-esr", link}},
        {"/usr/bin/chromium %U", {"/usr/bin/chromium", link}},
        {"lynx %f", {"lynx", link}},
        {"browser --new-tab=%u", {"browser", "--new-tab=" + link}},
        {"browser", {"browser", link}},
    };
    for (const auto& c : cases) {
        const auto arguments = exec_arguments(c.exec, values);
        ASSERT_TRUE(arguments.has_value()) << c.exec << ": " << arguments.error();
        EXPECT_EQ(*arguments, c.arguments) << c.exec;
    }
}

TEST(ExecArguments, ALineTheFormatDoesNotAllowIsRefused) {
    struct Case {
        const char* exec;
        const char* error;
    };
    const Case cases[] = {
        {"", "Exec: no program"},
        {"   ", "Exec: no program"},
        {R"("" %f)", "Exec: no program"},
        {R"(fm "unterminated %f)", "Exec: unterminated quote"},
        {R"(fm "ends in an escape\)", "Exec: unterminated quote"},
        {"fm %", "Exec: a \"%\" without a field code"},
        {"fm %x", "Exec: unknown field code %x"},
        {"fm --files=%F", "Exec: %F inside an argument"},
        {"fm --icon=%i", "Exec: %i inside an argument"},
    };
    for (const auto& c : cases) {
        const auto arguments = exec_arguments(c.exec, kValues);
        ASSERT_FALSE(arguments.has_value()) << c.exec;
        EXPECT_EQ(arguments.error(), c.error) << c.exec;
    }
}

}  // namespace
}  // namespace tavro::platform_linux
