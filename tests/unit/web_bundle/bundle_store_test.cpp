/*
 * Checks the on-disk store of the bundle root. The root holds marker files with version text, a
 * strikes counter and state.json, and rewrites go through a ".tmp" sibling. The tests also cover
 * how the active and newest known versions are chosen from the baked-in version and the markers.
 * Each test uses a fresh data/web-bundles root, which most store calls create on demand. install
 * writes a version folder with index.html, and put writes raw bytes at a name under the root so
 * that readers can be fed malformed text.
 */
#include "web_bundle/bundle_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "base/diagnostics.h"
#include "support/temp_dir.h"
#include "web_bundle/bundle_state.h"

namespace tavro::web_bundle {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::read_file;
using testing::write_file;

class BundleStore : public ::testing::Test {
protected:
    // Nested two levels below the temporary folder, so a test can block root creation by putting a
    // file at "data".
    fs::path root() const { return temp_.path() / "data" / "web-bundles"; }
    // Only the root is set; the baked-in version keeps its default.
    WebBundlePaths paths() const { return WebBundlePaths{.root = root()}; }

    void install(std::string_view version) {
        write_file(root() / version / "index.html", "<!doctype html><p>hi</p>");
    }
    void put(std::string_view name, std::string_view bytes) { write_file(root() / name, bytes); }

    testing::TempDir temp_;
};

// A marker is trimmed of Unicode white space at both ends and must then parse as a version. It is
// returned as written, leading zeros kept. Invalid UTF-8, a NUL, a second line, or a character
// outside the white-space set all give nullopt. The byte-order mark, U+200B and \x1c are outside
// that set.
TEST_F(BundleStore, MarkerReadTrimsUnicodeWhiteSpace) {
    struct Case {
        std::string content;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"2026.11.18-1", "2026.11.18-1"},
        {"2026.11.18-1\r\n", "2026.11.18-1"},
        {"   2026.11.18-1", "2026.11.18-1"},
        {"\t\v\f 2026.11.18-1 \n", "2026.11.18-1"},
        {"\xc2\x85"
         "2026.11.18-1\xc2\xa0",
         "2026.11.18-1"},  // U+0085, U+00A0
        {"\xe1\x9a\x80"
         "2026.11.18-1\xe2\x80\x8a",
         "2026.11.18-1"},  // U+1680, U+200A
        {"\xe2\x80\xa8"
         "2026.11.18-1\xe2\x80\xa9",
         "2026.11.18-1"},  // U+2028, U+2029
        {"\xe2\x80\xaf\xe2\x81\x9f"
         "2026.11.18-1\xe3\x80\x80",
         "2026.11.18-1"},                        // 202F 205F 3000
        {"2026.011.018-01", "2026.011.018-01"},  // the text as written, not rebuilt
        {"", std::nullopt},
        {"   \n", std::nullopt},
        {"latest", std::nullopt},
        {"\xef\xbb\xbf"
         "2026.11.18-1",
         std::nullopt},  // a byte-order mark is not white space
        {"\xe2\x80\x8b"
         "2026.11.18-1",
         std::nullopt},  // nor is U+200B
        {"\x1c"
         "2026.11.18-1",
         std::nullopt},                      // nor an information separator
        {"2026.11.18-1\xff", std::nullopt},  // not UTF-8
        {"2026.11.18-1\0"s, std::nullopt},
        {"2026.11.18-1\n2026.11.19-1", std::nullopt},
    };
    for (const Case& c : cases) {
        // The same pending file is overwritten for every case.
        put("pending", c.content);
        EXPECT_EQ(read_marker(root(), Marker::Pending), c.expected) << '"' << c.content << '"';
    }
}

// A missing root, a folder in the marker's place and a FIFO all read as absent. The FIFO must not
// block the reader.
TEST_F(BundleStore, MissingOrUnreadableMarkersAreAbsent) {
    EXPECT_EQ(read_marker(root(), Marker::Current), std::nullopt);  // no root at all
    fs::create_directories(root() / "current");                     // a folder of that name
    EXPECT_EQ(read_marker(root(), Marker::Current), std::nullopt);
    ASSERT_EQ(::mkfifo((root() / "previous").c_str(), 0600), 0);  // never blocks the reader
    EXPECT_EQ(read_marker(root(), Marker::Previous), std::nullopt);
}

TEST_F(BundleStore, SetMarkerWritesExactlyTheTextAndCreatesTheRoot) {
    ASSERT_TRUE(set_marker(root(), Marker::Pending, "2026.11.18-1"));
    EXPECT_EQ(read_file(root() / "pending"), "2026.11.18-1");
    // 12 bytes is exactly the version text, so no line break is appended, and the temporary
    // sibling is gone after the rename.
    EXPECT_EQ(fs::file_size(root() / "pending"), 12u);
    EXPECT_FALSE(fs::exists(root() / "pending.tmp"));

    // The text is not checked when written.
    ASSERT_TRUE(set_marker(root(), Marker::Probation, "not a version"));
    EXPECT_EQ(read_file(root() / "probation"), "not a version");
    EXPECT_EQ(read_marker(root(), Marker::Probation), std::nullopt);
}

// Each Marker value writes a file with the lowercase name shown.
TEST_F(BundleStore, MarkerNamesAreTheFileNames) {
    const std::pair<Marker, std::string_view> cases[] = {
        {Marker::Current, "current"},
        {Marker::Pending, "pending"},
        {Marker::Previous, "previous"},
        {Marker::Probation, "probation"},
    };
    for (const auto& [marker, name] : cases) {
        ASSERT_TRUE(set_marker(root(), marker, "1.2.3-4"));
        EXPECT_EQ(read_file(root() / name), "1.2.3-4") << name;
    }
}

// Removal is a no-op success when the file or even the root is missing, and the root is created
// either way. A folder in the marker's place cannot be removed, so that case fails.
TEST_F(BundleStore, RemovingAMarker) {
    // Missing marker and missing root: success, and the root now exists.
    ASSERT_TRUE(set_marker(root(), Marker::Previous, std::nullopt));
    EXPECT_TRUE(fs::is_directory(root()));

    put("previous", "2026.11.18-1");
    ASSERT_TRUE(set_marker(root(), Marker::Previous, std::nullopt));
    EXPECT_FALSE(fs::exists(root() / "previous"));

    // Any other failure is an error.
    fs::create_directories(root() / "current");
    EXPECT_FALSE(set_marker(root(), Marker::Current, std::nullopt));
}

TEST_F(BundleStore, SetMarkerFailsWhenTheRootCannotBeCreated) {
    // A file at "data" makes creating the root impossible, so the call must fail with a non-empty
    // message.
    write_file(temp_.path() / "data", "a file where the folder should be");
    const auto result = set_marker(root(), Marker::Pending, "2026.11.18-1");
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().empty());
}

// The temporary sibling's name replaces the extension: "current" uses current.tmp and "state.json"
// uses state.tmp. When the final rename fails, the new text stays in that sibling.
TEST_F(BundleStore, WriteStoreFileGoesThroughTheTmpSibling) {
    fs::create_directories(root());
    ASSERT_TRUE(write_store_file(root() / "state.json", "new"));
    EXPECT_EQ(read_file(root() / "state.json"), "new");

    // A rename that cannot replace the target (a non-empty folder stands there) leaves the new text
    // in the fixed temporary sibling and the target as it was.
    write_file(root() / "current" / "keep", "x");
    EXPECT_FALSE(write_store_file(root() / "current", "2026.11.18-1"));
    EXPECT_EQ(read_file(root() / "current.tmp"), "2026.11.18-1");
    EXPECT_TRUE(fs::is_directory(root() / "current"));

    // Moves a non-empty folder into state.json's place and keeps the old file as "saved", so the
    // next rename has a target it cannot replace.
    write_file(root() / "state.json.d" / "keep", "x");
    fs::rename(root() / "state.json", root() / "saved");
    fs::rename(root() / "state.json.d", root() / "state.json");
    EXPECT_FALSE(write_store_file(root() / "state.json", "newer"));
    EXPECT_EQ(read_file(root() / "state.tmp"), "newer");

    // write_store_file creates no folder.
    EXPECT_FALSE(write_store_file(root() / "missing" / "current", "x"));
    EXPECT_FALSE(fs::exists(root() / "missing"));
}

// Four writers alternate two texts by thread parity, and one reader checks each read. The texts
// differ in length and letter, so a mix of the two would show. An empty read is allowed before the
// first write lands.
TEST_F(BundleStore, ConcurrentWritersNeverTearAFile) {
    fs::create_directories(root());
    const std::string a(64 * 1024, 'a');
    const std::string b(48 * 1024, 'b');
    std::atomic<bool> torn = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                (void)write_store_file(root() / "state.json", t % 2 ? a : b);
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            const std::string seen = read_file(root() / "state.json");
            if (!seen.empty() && seen != a && seen != b) torn = true;
        }
    });
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(torn);
    const std::string last = read_file(root() / "state.json");
    EXPECT_TRUE(last == a || last == b);
}

TEST_F(BundleStore, ActiveVersionNeedsIndexHtmlAsARegularFile) {
    EXPECT_EQ(active_version(paths()), std::nullopt);

    put("current", " 2026.11.18-1\n");
    EXPECT_EQ(active_version(paths()), std::nullopt);  // no folder

    fs::create_directories(root() / "2026.11.18-1" / "index.html");  // a folder, not a file
    EXPECT_EQ(active_version(paths()), std::nullopt);

    fs::remove(root() / "2026.11.18-1" / "index.html");
    install("2026.11.18-1");
    EXPECT_EQ(active_version(paths()), "2026.11.18-1");

    put("current", "garbage");
    EXPECT_EQ(active_version(paths()), std::nullopt);
}

// The counter allows surrounding white space, one optional "+", and digits that may carry leading
// zeros. A value above 4294967295, any other text, or a missing file reads as 0.
TEST_F(BundleStore, StrikesReadAsACountOrZero) {
    struct Case {
        std::string content;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"2", 2},
        {"2\n", 2},
        {"+2", 2},
        {" \t7\r\n", 7},
        {"007", 7},
        {"4294967295", 4294967295u},
        {"00000000004294967295", 4294967295u},
        {"4294967296", 0},
        {"99999999999999999999999", 0},
        {"-1", 0},
        {"abc", 0},
        {"", 0},
        {"+", 0},
        {"++2", 0},
        {"2 2", 0},
        {"\xef\xbb\xbf"
         "2",
         0},
    };
    for (const Case& c : cases) {
        put("strikes", c.content);
        EXPECT_EQ(read_strikes(root()), c.expected) << '"' << c.content << '"';
    }
    fs::remove(root() / "strikes");
    EXPECT_EQ(read_strikes(root()), 0u);
}

// Written without a sign or line break, and the largest 32-bit value round-trips.
TEST_F(BundleStore, StrikesAreWrittenAsBareDigits) {
    fs::create_directories(root());
    ASSERT_TRUE(write_strikes(root(), 2));
    EXPECT_EQ(read_file(root() / "strikes"), "2");
    ASSERT_TRUE(write_strikes(root(), 4294967295u));
    EXPECT_EQ(read_strikes(root()), 4294967295u);
}

// The newest of the baked-in version, a valid active version and the pending marker, compared by
// number. On a tie the later candidate, pending, wins.
TEST_F(BundleStore, NewestKnownVersion) {
    // Nothing but the baked-in version.
    EXPECT_EQ(newest_known_version(paths()), "2026.11.17-1");

    // Active 18, pending 19: pending.
    install("2026.11.18-1");
    put("current", "2026.11.18-1");
    put("pending", "2026.11.19-1");
    EXPECT_EQ(newest_known_version(paths()), "2026.11.19-1");

    // Equal numbers, different texts: the later candidate (pending) wins.
    put("pending", "2026.011.018-01");
    EXPECT_EQ(newest_known_version(paths()), "2026.011.018-01");

    // An active version older than the baked-in one loses to it.
    fs::remove(root() / "pending");
    install("2026.11.16-1");
    put("current", "2026.11.16-1");
    EXPECT_EQ(newest_known_version(paths()), "2026.11.17-1");

    // A current marker whose folder lacks index.html takes no part; the pending folder is not
    // checked.
    put("current", "2026.12.1-1");
    put("pending", "2026.11.20-1");
    EXPECT_EQ(newest_known_version(paths()), "2026.11.20-1");
}

// A baked-in version of all zeros is not reported on its own, though a pending marker with the
// same text is. An unparsable baked-in version with no markers also gives nullopt.
TEST_F(BundleStore, NewestKnownVersionWithAnAllZeroBakedVersion) {
    WebBundlePaths zero = paths();
    zero.baked_version = "0000.00.00-0";
    EXPECT_EQ(newest_known_version(zero), std::nullopt);
    put("pending", "0000.00.00-0");
    EXPECT_EQ(newest_known_version(zero), "0000.00.00-0");

    zero.baked_version = "not a version";
    fs::remove(root() / "pending");
    EXPECT_EQ(newest_known_version(zero), std::nullopt);
}

// ---- state.json ---------------------------------------------------------------------------

constexpr std::string_view kDefaultStateText =
    R"({"last_check":null,"last_error":null,"shell_update_needed":false,"failed_version":null})";

// The default state has every field present in fixed order. Saving creates the root and leaves no
// state.tmp behind.
TEST_F(BundleStore, DefaultStateIsWrittenAs87Bytes) {
    EXPECT_EQ(state_json_text(State{}), kDefaultStateText);
    EXPECT_EQ(kDefaultStateText.size(), 87u);

    save_bundle_state(root(), State{});  // creates the root
    EXPECT_EQ(read_file(root() / "state.json"), kDefaultStateText);
    EXPECT_FALSE(fs::exists(root() / "state.tmp"));
}

TEST_F(BundleStore, StateWrittenFormEscapesAsJson) {
    const State state{
        .last_check = "2026-11-18T09:30:05.123456700+00:00",
        .last_error = "rolled back 2026.11.18-1: \"quoted\" \\ tab\t nl\n \x01 é",
        .shell_update_needed = true,
        .failed_version = "2026.11.18-1",
    };
    EXPECT_EQ(state_json_text(state),
              R"({"last_check":"2026-11-18T09:30:05.123456700+00:00",)"
              R"("last_error":"rolled back 2026.11.18-1: \"quoted\" \\ tab\t nl\n \u0001 é",)"
              R"("shell_update_needed":true,"failed_version":"2026.11.18-1"})");
    save_bundle_state(root(), state);
    EXPECT_EQ(load_bundle_state(paths()), state);
}

// An object must hold shell_update_needed as a bool. The other three keys are optional, as a
// string or null. Unknown keys, even nested or repeated, are ignored, and surrounding white space
// is allowed. A four-element array gives the fields in written order.
TEST_F(BundleStore, StateReadForms) {
    struct Case {
        std::string text;
        State expected;
    };
    const State flag_only{.shell_update_needed = true};
    const State full{.last_check = "t",
                     .last_error = "e",
                     .shell_update_needed = true,
                     .failed_version = "2026.11.18-1"};
    const Case cases[] = {
        {R"({"shell_update_needed":true})", flag_only},
        {R"({"shell_update_needed":true,"extra":{"deep":[1,2,{"x":null}]},"more":5})", flag_only},
        {R"({"x":1,"x":2,"shell_update_needed":true})", flag_only},
        {R"({"failed_version":"2026.11.18-1","last_error":"e","shell_update_needed":true,)"
         R"("last_check":"t"})",
         full},
        {R"({"last_check":null,"last_error":null,"shell_update_needed":true,"failed_version":null})",
         flag_only},
        {" \t\r\n{\"shell_update_needed\":true} \n", flag_only},
        {R"(["t","e",true,"2026.11.18-1"])", full},
        {R"([null,null,true,null])", flag_only},
        {std::string(kDefaultStateText), State{}},
    };
    for (const Case& c : cases) {
        put("state.json", c.text);
        EXPECT_EQ(load_bundle_state(paths()), c.expected) << c.text;
    }
}

// Every malformed form loads as the default State rather than failing. This covers a missing flag,
// a repeated known key, wrong types or key case, trailing data, a byte-order mark, a wrong array
// length, a non-container top level and truncation. A missing file or a folder in its place also
// loads as the default.
TEST_F(BundleStore, InvalidStateFilesLoadAsTheDefault) {
    const std::string cases[] = {
        "",
        "{}",
        R"({"last_check":"t"})",
        R"({"shell_update_needed":true,"shell_update_needed":true})",
        R"({"last_error":"a","last_error":"a","shell_update_needed":false})",
        R"({"shell_update_needed":null})",
        R"({"shell_update_needed":"true"})",
        R"({"shell_update_needed":1})",
        R"({"shell_update_needed":true,"last_check":5})",
        R"({"shell_update_needed":true,"failed_version":["x"]})",
        R"({"shell_update_needed":true} x)",
        R"({"shell_update_needed":true}{})",
        "\xef\xbb\xbf{\"shell_update_needed\":true}",
        R"({"Shell_update_needed":true})",
        R"(["t","e",true])",
        R"(["t","e",true,null,null])",
        R"(["t","e","true",null])",
        R"(true)",
        R"("state")",
        R"({"shell_update_needed":true)",
    };
    for (const std::string& text : cases) {
        put("state.json", text);
        EXPECT_EQ(load_bundle_state(paths()), State{}) << text;
    }
    fs::remove(root() / "state.json");
    EXPECT_EQ(load_bundle_state(paths()), State{});
    fs::create_directories(root() / "state.json");
    EXPECT_EQ(load_bundle_state(paths()), State{});
}

TEST_F(BundleStore, AFailedStateSaveKeepsTheOldFileAndSaysSo) {
    std::vector<std::string> lines;
    // Collects each diagnostic line written while capture is in scope.
    ScopedDiagWriter capture([&lines](std::string_view line) { lines.emplace_back(line); });
    put("state.json", R"({"shell_update_needed":true})");
    // A folder standing at the temporary's place makes the write fail.
    fs::create_directories(root() / "state.tmp");
    save_bundle_state(root(), State{.last_error = "x"});
    EXPECT_EQ(read_file(root() / "state.json"), R"({"shell_update_needed":true})");

    // No root can be made: nothing is written, nothing throws.
    write_file(temp_.path() / "blocked", "file");
    save_bundle_state(temp_.path() / "blocked" / "web-bundles", State{});

    // Each of the two failed saves logs exactly one line with the state-save prefix.
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        EXPECT_TRUE(line.starts_with("[web-bundle] could not save the bundle state: ")) << line;
    }
}

}  // namespace
}  // namespace tavro::web_bundle
