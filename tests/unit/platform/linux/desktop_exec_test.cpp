// A desktop entry's command line made into the argument vector that opens a folder or a link:
// quoting, every field code, and the lines that are refused. (That GLib gives the same vector for
// the same line is held against GIO's own launch in tests/unit/platform/gtk/exec_lines_test.cpp.)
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
        // The retired codes: a folder's parent and name where GLib still gives them (the first
        // takes the target's place), %v and %m nothing.
        {"fm %v %m %d %D %n --x%N %f", {"fm", "/home/ada", "--x"}},
        {"fm --name=%n", {"fm", "--name=Down loads"}},
        // Field codes are expanded once: a "%" in a value is not read again.
        {"fm %c", {"fm", "Files", "/home/ada/Down loads"}},
        // What GLib makes of codes where the format does not put them: an unknown code stands
        // for nothing, a "%" at the end stays, and a code inside an argument is expanded there.
        {"fm %x", {"fm", "/home/ada/Down loads"}},
        {"fm 100%", {"fm", "100%", "/home/ada/Down loads"}},
        {"fm --files=%F", {"fm", "--files=/home/ada/Down loads"}},
        {"fm --icon=%i %f", {"fm", "--icon=--icon", "system-file-manager", "/home/ada/Down loads"}},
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

// The shell's quoting as GLib reads it: single quotes keep everything, double quotes keep all but
// their four escapes, a backslash outside quotes keeps the next character, and a value put in for
// a code is one word wherever it stands.
TEST(ExecArguments, QuotesAreReadByTheShellsRules) {
    const std::string link = "https://example.com/a?b=c#d";
    const ExecValues values{.path = "",
                            .uri = link,
                            .icon = "web browser",
                            .name = "Ada's Browser",
                            .desktop_file = "/home/ada/.local/share/applications/web.desktop"};
    struct Case {
        const char* exec;
        Args arguments;
    };
    const Case cases[] = {
        // The usual shape of a hand-made handler.
        {R"(sh -c 'firefox-esr "$1"' sh %u)", {"sh", "-c", R"(firefox-esr "$1")", "sh", link}},
        {R"('/opt/My Browser/run' %u)", {"/opt/My Browser/run", link}},
        {R"(b 'a\b' 'c"d' '' %u)", {"b", R"(a\b)", R"(c"d)", "", link}},
        {R"(b 'it'\''s' "say \"hi\"" 'a "b" c' "x 'y' z" %u)",
         {"b", "it's", R"(say "hi")", R"(a "b" c)", "x 'y' z", link}},
        {R"(b a\ b \"c\" \\ %u)", {"b", "a b", R"("c")", R"(\)", link}},
        // A code inside quotes: its value closes and opens them again, as GLib puts it in.
        {"b --to='%u'", {"b", "--to=" + link}},
        {R"(b "--to=%u")", {"b", "--to='" + link + "'"}},
        // Values with a quote or a space stay one word.
        {"b --name=%c %i %k %u",
         {"b", "--name=Ada's Browser", "--icon", "web browser",
          "/home/ada/.local/share/applications/web.desktop", link}},
        // A comment ends the line, the target appended to it included.
        {"b --new # a comment", {"b", "--new"}},
        {"b\t--tab\n%u", {"b", "--tab", link}},
    };
    for (const auto& c : cases) {
        const auto arguments = exec_arguments(c.exec, values);
        ASSERT_TRUE(arguments.has_value()) << c.exec << ": " << arguments.error();
        EXPECT_EQ(*arguments, c.arguments) << c.exec;
    }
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
        std::string_view exec;
        const char* error;
    };
    const Case cases[] = {
        {"", "Exec: no program"},
        {"   ", "Exec: no program"},
        {"# only a comment", "Exec: no program"},
        {R"("" %f)", "Exec: no program"},
        {R"(fm "unterminated %f)", "Exec: unterminated quote or escape"},
        {R"(fm 'unterminated %f)", "Exec: unterminated quote or escape"},
        {R"(fm "ends in an escape\)", "Exec: unterminated quote or escape"},
        {R"(fm ends in an escape \)", "Exec: unterminated quote or escape"},
        // Whole as written, open once the code's value is in: the escaped quote it meets.
        {R"(fm \%f)", "Exec: unterminated quote or escape"},
        // The program's word is never what a code stands for.
        {"%f --open", "Exec: a field code in the program's name"},
        {"%c", "Exec: a field code in the program's name"},
        {"'%u'", "Exec: a field code in the program's name"},
        {std::string_view("fm\0 %f", 6), "Exec: a NUL byte"},
    };
    for (const auto& c : cases) {
        const auto arguments = exec_arguments(c.exec, kValues);
        ASSERT_FALSE(arguments.has_value()) << c.exec;
        EXPECT_EQ(arguments.error(), c.error) << c.exec;
    }
}

}  // namespace
}  // namespace tavro::platform_linux
