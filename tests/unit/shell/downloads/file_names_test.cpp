// The names the shell makes of what pages and the network suggest, and the free-name search in a
// real folder.
#include "shell/downloads/file_names.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/text.h"
#include "support/temp_dir.h"

namespace tavro::shell {
namespace {

std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out.append(unit);
    return out;
}

TEST(PercentDecodeName, DecodesValidEscapesOnlyAndReadsTheBytesAsUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"My%20Report%E2%80%93final.pdf", "My Report\u2013final.pdf"},
        {"%zz", "%zz"},
        {"%", "%"},
        {"a%4", "a%4"},
        {"%%41", "%A"},
        {"%C3%28", "\uFFFD("},
        {"a+b", "a+b"},
        {"%2F..%2Fx", "/../x"},
        {"%00", std::string(1, '\0')},
        {"\xC3", "\uFFFD"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(percent_decode_name(input), expected) << input;
    }
}

TEST(SanitizeFileName, FollowsEveryRuleInOrder) {
    const std::pair<std::string, std::string> cases[] = {
        // The last component of either separator.
        {"a/b\\c:d?.txt", "c_d_.txt"},
        {"../../x.exe", "x.exe"},
        {"dir/", "file"},
        // Reserved characters, controls, and what stays.
        {"\tname", "_name"},
        {"a\x7F"
         "b\u0085c\u009F",
         "a_b_c_"},
        {"q\"*:<>?|", "q_______"},
        {"r\u00E9sum\u00E9 #1 %20 (v2).pdf", "r\u00E9sum\u00E9 #1 %20 (v2).pdf"},
        {"line\nbreak ", "line_break"},
        // White space at both ends, Unicode included; a tab has become '_' by then.
        {"\u3000 report.pdf\u00A0 ", "report.pdf"},
        {"\t.txt", "_.txt"},
        // Leading dots, trailing dots and spaces.
        {"...", "file"},
        {"   ", "file"},
        {".bashrc", "bashrc"},
        {"name. . ", "name"},
        {" .txt", "txt"},
        {". a", " a"},
        {"", "file"},
        // Reserved device names, by the stem before the first dot.
        {"CON", "_CON"},
        {"con.txt", "_con.txt"},
        {"Aux.tar.gz", "_Aux.tar.gz"},
        {"COM1.log", "_COM1.log"},
        {"LPT0", "_LPT0"},
        {"nul", "_nul"},
        {"COM10", "COM10"},
        {"CONSOLE", "CONSOLE"},
        {"COM", "COM"},
        {"CON .txt", "CON .txt"},
        // Ill-formed bytes are read as U+FFFD.
        {"\xFF.txt", "\uFFFD.txt"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(sanitize_file_name(input), expected) << input;
    }
}

TEST(SanitizeFileName, CutsAtTheCharacterLimitThenAtTheByteLimitWithoutTrimmingAgain) {
    struct Case {
        std::string input, expected;
    };
    const Case cases[] = {
        // 180 characters of ASCII stay whole (180 bytes).
        {repeat("a", 200), repeat("a", kMaxFileNameChars)},
        // The extension of a long name falls to the cut.
        {repeat("b", 196) + ".pdf", repeat("b", kMaxFileNameChars)},
        // A cut that ends on a dot or a space keeps it.
        {repeat("c", 179) + ". tail", repeat("c", 179) + "."},
        {repeat("d", 179) + " tail", repeat("d", 179) + " "},
        // Two-byte characters: 180 of them would be 360 bytes, more than a Linux name holds; the
        // byte limit keeps whole characters only.
        {repeat("\u00E9", 200), repeat("\u00E9", kMaxFileNameBytes / 2)},
        // Four-byte characters are never split.
        {repeat("\U0001F600", 60), repeat("\U0001F600", kMaxFileNameBytes / 4)},
    };
    for (const auto& c : cases) {
        const std::string out = sanitize_file_name(c.input);
        EXPECT_EQ(out, c.expected) << c.input.size();
        EXPECT_LE(out.size(), kMaxFileNameBytes);
        EXPECT_TRUE(text::is_valid_utf8(out));
    }
    // The reserved-name prefix comes after the cut and may go one past it.
    const std::string reserved = sanitize_file_name("con." + repeat("x", 300));
    EXPECT_EQ(reserved, "_con." + repeat("x", kMaxFileNameChars - 4));
}

TEST(SanitizeFileName, AlwaysGivesOneSafeComponent) {
    const std::string inputs[] = {"..",     ".",        "/",   "\\",       "a/..",
                                  "%2e%2e", "..\\..\\", ". .", "\xC0\xAF", std::string("a\0b", 3)};
    for (const std::string& input : inputs) {
        const std::string out = sanitize_file_name(input);
        EXPECT_FALSE(out.empty()) << input;
        EXPECT_EQ(out.find('/'), std::string::npos) << input;
        EXPECT_EQ(out.find('\0'), std::string::npos) << input;
        EXPECT_NE(out.front(), '.') << input;
        EXPECT_TRUE(text::is_valid_utf8(out)) << input;
    }
}

TEST(SuggestedSaveName, ReadsThePercentEncodedHeaderAndRefusesAnythingElse) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"Quarterly%20report%20%E2%80%93%20Q3.pdf", "Quarterly report \u2013 Q3.pdf"},
        {"Quarterly report \xE2\x80\x93 Q3.pdf", "file"},
        {"caf\xC3\xA9.txt", "file"},
        {std::nullopt, "file"},
        {"", "file"},
        {"CON.txt", "_CON.txt"},
        {"../../x.exe", "x.exe"},
        {"%2E%2E%2Fx.exe", "x.exe"},
        {"a\tb.txt", "a_b.txt"},
        {"a\nb.txt", "file"},
        {"a\x7F.txt", "file"},
        {"%0A.txt", "_.txt"},
    };
    for (const auto& [header, expected] : cases) {
        EXPECT_EQ(suggested_save_name(header), expected) << header.value_or("<absent>");
    }
}

TEST(FileNameParts, SplitAtTheLastDotUnlessItIsTheFirstCharacter) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"report.pdf", "report", ".pdf"},
        {"archive.tar.gz", "archive.tar", ".gz"},
        {"README", "README", ""},
        {".env", ".env", ""},
        {"a.", "a", "."},
    };
    for (const auto& [name, stem, extension] : cases) {
        const FileNameParts parts = split_file_extension(name);
        EXPECT_EQ(parts.stem, stem) << name;
        EXPECT_EQ(parts.extension, extension) << name;
    }
    EXPECT_EQ(numbered_file_name(split_file_extension("archive.tar.gz"), "1"),
              "archive.tar (1).gz");
}

class FreeNameSearch : public ::testing::Test {
protected:
    void take(std::string_view name) { testing::write_file(dir_.path() / std::string(name), "x"); }
    std::string choose(std::string_view name) {
        return choose_free_path(dir_.path(), name).filename().string();
    }

    testing::TempDir dir_;
};

TEST_F(FreeNameSearch, TakesTheNameThenTheFirstFreeNumber) {
    EXPECT_EQ(choose("report.pdf"), "report.pdf");
    take("report.pdf");
    EXPECT_EQ(choose("report.pdf"), "report (1).pdf");
    take("report (1).pdf");
    EXPECT_EQ(choose("report.pdf"), "report (2).pdf");
    take("archive.tar.gz");
    EXPECT_EQ(choose("archive.tar.gz"), "archive.tar (1).gz");
    take("README");
    EXPECT_EQ(choose("README"), "README (1)");
    // A folder takes a name as a file does; a link to nothing does not (its metadata cannot be
    // read through it).
    std::filesystem::create_directory(dir_.path() / "taken");
    EXPECT_EQ(choose("taken"), "taken (1)");
    std::filesystem::create_symlink(dir_.path() / "nowhere", dir_.path() / "dangling");
    EXPECT_EQ(choose("dangling"), "dangling");
}

TEST_F(FreeNameSearch, AReservedNameIsSearchedUnderItsSanitisedForm) {
    take("_con.txt");
    EXPECT_EQ(choose(sanitize_file_name("con.txt")), "_con (1).txt");
}

TEST_F(FreeNameSearch, AfterNineHundredNinetyNineTakenNamesARandomOneIsTaken) {
    take("log.txt");
    for (int i = 1; i <= kMaxNumberedNames; ++i) take("log (" + std::to_string(i) + ").txt");
    const std::string first = choose("log.txt");
    const std::string second = choose("log.txt");
    const std::regex uuid_form(
        R"(log \([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\)\.txt)");
    EXPECT_TRUE(std::regex_match(first, uuid_form)) << first;
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace tavro::shell
