// The device-key store on disk: its name rules, the caps of the vault's byte arguments, the error
// record's JSON, and the blocking store operations against real files — replacement, modes, and
// what a failed or interrupted put leaves behind.
#include "identity/device_keys/device_key_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "identity/device_keys/binary_argument.h"
#include "identity/device_keys/device_key_error.h"
#include "support/temp_dir.h"

namespace tavro::identity {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

constexpr auto kInvalidName = DeviceKeyErrorName::InvalidName;
constexpr auto kInvalidInput = DeviceKeyErrorName::InvalidInput;
constexpr auto kUnknown = DeviceKeyErrorName::UnknownError;

// The three messages of validate_store_name, in the order its rules are checked.
const std::string kLength = "a store name is 1 to 64 characters";
const std::string kStart = "a store name starts with a letter or digit";
const std::string kChars = "a store name uses only A-Z a-z 0-9 . _ -";

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Lists what a put or a failure left in the folder.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(StoreName, RulesAreCheckedInOrder) {
    struct Case {
        std::string name;
        std::string message;  // empty: accepted
    };
    std::string two_byte_characters;
    for (int i = 0; i < 40; ++i) two_byte_characters += "\xC3\xA9";  // "é", 80 bytes in all
    // Length counts bytes, so 40 two-byte characters make 80 bytes and fail on length. Length is
    // checked before the first character (65 dots), and the first character before the rest
    // (/etc). A non-ASCII byte fails like any other character that is not allowed.
    const Case cases[] = {
        {"a", ""},
        {std::string(64, 'a'), ""},
        {"Z9.key_v2-final", ""},
        {"0", ""},
        {"a.", ""},
        {"", kLength},
        {std::string(65, 'a'), kLength},
        {two_byte_characters, kLength},
        {std::string(65, '.'), kLength},
        {".a", kStart},
        {"-a", kStart},
        {"_a", kStart},
        {".", kStart},
        {"..", kStart},
        {"\xC3\xA9", kStart},
        {"/etc", kStart},
        {"a/b", kChars},
        {"a b", kChars},
        {"a:b", kChars},
        {"a\\b", kChars},
        {std::string("a\0b", 3), kChars},
        {"a\xC3\xA9", kChars},
    };
    for (const Case& c : cases) {
        const DeviceKeyStatus checked = validate_store_name(c.name);
        if (c.message.empty()) {
            EXPECT_TRUE(checked) << "[" << c.name << "]";
        } else {
            ASSERT_FALSE(checked) << "[" << c.name << "]";
            EXPECT_EQ(checked.error(), (DeviceKeyError{kInvalidName, c.message, std::nullopt}))
                << "[" << c.name << "]";
        }
    }
}

TEST(BinaryArgument, CapsAreTestedOnTheTextBeforeDecoding) {
    struct Cap {
        std::string key;
        std::size_t cap;
    };
    const Cap caps[] = {
        {"value", kValueTextCap}, {"data", kPlaintextTextCap},
        {"data", kSealedTextCap}, {"aad", kAadTextCap},
        {"salt", kSaltTextCap},   {"allowCredentials", kCredentialIdTextCap},
    };
    // c.cap / 4 * 3 is the decoded size only when each cap is a multiple of four. For example,
    // 5,592,408 'A's decode to 4,194,306 bytes, which is over 4 MiB, so decoding sets no byte
    // limit of its own.
    for (const Cap& c : caps) {
        // A valid text of exactly the cap decodes, with no limit on the bytes beyond the cap.
        auto at_cap = decode_b64url_arg(c.key, std::string(c.cap, 'A'), c.cap);
        ASSERT_TRUE(at_cap) << c.key << " " << c.cap;
        EXPECT_EQ(at_cap->size(), c.cap / 4 * 3);
        // One more character is refused unread, whatever it holds.
        for (char fill : {'A', '!'}) {
            auto over = decode_b64url_arg(c.key, std::string(c.cap + 1, fill), c.cap);
            ASSERT_FALSE(over) << c.key << " " << c.cap;
            EXPECT_EQ(over.error(),
                      (DeviceKeyError{kInvalidInput, c.key + " is too large", std::nullopt}));
        }
    }
}

TEST(BinaryArgument, OnlyUnpaddedBase64urlDecodes) {
    const std::pair<std::string, std::vector<std::uint8_t>> accepted[] = {
        {"", {}},
        {"AA", {0}},
        {"_-8", {0xFF, 0xEF}},
        {"AAAA", {0, 0, 0}},
    };
    for (const auto& [text, bytes] : accepted) {
        auto decoded = decode_b64url_arg("value", text, kValueTextCap);
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(*decoded, bytes) << text;
    }
    // These are refused: any padding or whitespace, '+' and '/', a length of 1 mod 4 (A, AAAAA),
    // leftover bits that are not zero (AB, AAB), and non-ASCII text.
    for (std::string text : {"AA==", "AAA=", "=AAA", "AA A", " AA", "AA\n", "A+", "A/", "A",
                             "AAAAA", "AB", "AAB", "A\xC3\xA9"}) {
        auto decoded = decode_b64url_arg("value", text, kValueTextCap);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error(),
                  (DeviceKeyError{kInvalidInput, "value is not unpadded base64url", std::nullopt}))
            << text;
    }
}

TEST(DeviceKeyErrorRecord, MembersAreInNameOrderAndCodeOnlyWhenSet) {
    // The expected texts have their keys in alphabetical order, and code appears only when it is
    // set.
    EXPECT_EQ(serialize_dk_error({kInvalidName, kLength, std::nullopt}).dump(),
              R"({"message":"a store name is 1 to 64 characters","name":"InvalidName"})");
    EXPECT_EQ(serialize_dk_error({DeviceKeyErrorName::KeyUnavailable, "m", "E42"}).dump(),
              R"({"code":"E42","message":"m","name":"KeyUnavailable"})");
    const std::pair<DeviceKeyErrorName, std::string> names[] = {
        {DeviceKeyErrorName::InvalidName, "InvalidName"},
        {DeviceKeyErrorName::InvalidInput, "InvalidInput"},
        {DeviceKeyErrorName::KeyUnavailable, "KeyUnavailable"},
        {DeviceKeyErrorName::OperationError, "OperationError"},
        {DeviceKeyErrorName::UnknownError, "UnknownError"},
        {DeviceKeyErrorName::PrfUnsupported, "PrfUnsupported"},
    };
    for (const auto& [name, text] : names) EXPECT_EQ(to_string(name), text);
}

TEST(DeviceKeyErrorRecord, AFailedJobSaysWhichTaskPanickedAndWhy) {
    // The what() of a std::exception is quoted with its inner quotes escaped. A thrown value that
    // is not a std::exception, such as 42, gives only the task number.
    EXPECT_EQ(
        join_error_to_dk_error(7, std::make_exception_ptr(std::runtime_error("no \"entropy\""))),
        (DeviceKeyError{kUnknown, R"(task 7 panicked with message "no \"entropy\"")",
                        std::nullopt}));
    EXPECT_EQ(join_error_to_dk_error(8, std::make_exception_ptr(42)),
              (DeviceKeyError{kUnknown, "task 8 panicked", std::nullopt}));
}

class StoreFiles : public ::testing::Test {
protected:
    fs::path folder() const { return temp_.path() / "inc.qorv.tavro" / "device-keys"; }

    // A failed read fails the test and also comes back as nullopt, the same as a missing entry;
    // the expectation is what tells the two apart.
    std::optional<std::string> get(std::string_view name) const {
        auto read = store_get_blocking(folder(), name);
        EXPECT_TRUE(read) << read.error().message;
        if (!read || !*read) return std::nullopt;
        return std::string((*read)->begin(), (*read)->end());
    }

    // ASSERT_TRUE inside a void helper only leaves the helper; the calling test goes on.
    void put(std::string_view name, std::string_view value) const {
        auto written = store_put_blocking(folder(), name, bytes_of(value));
        ASSERT_TRUE(written) << written.error().message;
    }

    testing::TempDir temp_;
};

TEST_F(StoreFiles, AnEntryIsItsNameAndItsBytesPrivately) {
    // Nothing is made by looking.
    EXPECT_EQ(get("key"), std::nullopt);
    // Deleting a missing entry succeeds and still creates no folder.
    EXPECT_TRUE(store_delete_blocking(folder(), "key"));
    EXPECT_FALSE(fs::exists(folder()));

    const std::string binary("\0\xff\n raw", 7);
    put("key", binary);
    EXPECT_EQ(testing::read_file(folder() / "key"), binary);
    EXPECT_EQ(mode_of(folder()), 0700u);
    // The parent, inc.qorv.tavro, is made 0700 too.
    EXPECT_EQ(mode_of(folder().parent_path()), 0700u);
    EXPECT_EQ(mode_of(folder() / "key"), 0600u);
    EXPECT_EQ(get("key"), binary);

    // A shorter value replaces the old one whole; an empty one is an empty entry, not none.
    put("key", "s");
    EXPECT_EQ(get("key"), "s");
    put("key", "");
    EXPECT_EQ(get("key"), "");
    // Replacing the value leaves no other file beside the entry.
    EXPECT_EQ(names_in(folder()), std::set<std::string>{"key"});

    EXPECT_TRUE(store_delete_blocking(folder(), "key"));
    EXPECT_EQ(get("key"), std::nullopt);
    // A second delete succeeds too, and the folder outlives its last entry.
    EXPECT_TRUE(store_delete_blocking(folder(), "key"));
    EXPECT_TRUE(fs::is_directory(folder()));
}

TEST_F(StoreFiles, AFolderLeftWiderIsTightened) {
    fs::create_directories(folder());
    // fs::perms::all is 0777, and the put narrows it to 0700.
    fs::permissions(folder(), fs::perms::all);
    put("key", "v");
    EXPECT_EQ(mode_of(folder()), 0700u);
}

TEST_F(StoreFiles, EveryOperationChecksTheNameFirst) {
    // Both "../x" calls fail the first-character rule before anything touches the disk.
    for (const auto& outcome : {store_put_blocking(folder(), "../x", bytes_of("v")),
                                store_delete_blocking(folder(), "../x")}) {
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), (DeviceKeyError{kInvalidName, kStart, std::nullopt}));
    }
    // "a/../../x" passes the first-character rule and then fails on '/'.
    auto read = store_get_blocking(folder(), "a/../../x");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), (DeviceKeyError{kInvalidName, kChars, std::nullopt}));
    EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(StoreFiles, TheStoreStepRefusesMoreThanFourMebibytes) {
    // kMaxValueBytes bytes are accepted. One more byte is refused, and the stored value stays as
    // it was.
    EXPECT_TRUE(store_put_blocking(folder(), "big", std::vector<std::uint8_t>(kMaxValueBytes, 7)));
    auto refused =
        store_put_blocking(folder(), "big", std::vector<std::uint8_t>(kMaxValueBytes + 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (DeviceKeyError{kInvalidInput, "value is too large", std::nullopt}));
    EXPECT_EQ(get("big"), std::string(kMaxValueBytes, 7));
}

TEST_F(StoreFiles, WhatIsNotAnEntryFileIsAnErrorNotAValue) {
    fs::create_directories(folder() / "dir" / "inside");
    ::mkfifo((folder() / "pipe").c_str(), 0600);
    // A FIFO reads as "not a regular file", and a file one byte over kMaxValueBytes reads as "file
    // too large".
    testing::write_file(folder() / "huge", std::string(kMaxValueBytes + 1, 'x'));
    const std::pair<std::string, std::string> cases[] = {
        {"dir", "read " + (folder() / "dir").string() + ": Is a directory"},
        {"pipe", "read " + (folder() / "pipe").string() + ": not a regular file"},
        {"huge", "read " + (folder() / "huge").string() + ": file too large"},
    };
    for (const auto& [name, message] : cases) {
        auto read = store_get_blocking(folder(), name);
        ASSERT_FALSE(read) << name;
        EXPECT_EQ(read.error(), (DeviceKeyError{kUnknown, message, std::nullopt}));
    }
    // Deleting a directory fails with UnknownError and leaves it and its contents in place.
    auto removed = store_delete_blocking(folder(), "dir");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().name, kUnknown);
    EXPECT_TRUE(fs::is_directory(folder() / "dir" / "inside"));
}

TEST_F(StoreFiles, AFailedRenameKeepsTheFolderAsItWas) {
    fs::create_directories(folder() / "taken" / "inside");
    auto written = store_put_blocking(folder(), "taken", bytes_of("v"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(),
              (DeviceKeyError{kUnknown,
                              "rename over " + (folder() / "taken").string() + ": Is a directory",
                              std::nullopt}));
    // The temporary written before the rename is gone, and only the directory remains.
    EXPECT_EQ(names_in(folder()), std::set<std::string>{"taken"});
}

// A file-size limit makes write(2) fail part way, as a full disk would.
TEST_F(StoreFiles, AFailedWriteKeepsTheOldValueAndLeavesNoTemporary) {
    put("key", "old");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, a write past the limit returns EFBIG ("File too large") instead of
    // ending the process.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // 4096 bytes is far below the 100,000 the put writes, so the write fails part way.
    limited.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto written = store_put_blocking(folder(), "key", std::vector<std::uint8_t>(100'000));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);

    // The limit and the handler were restored before this point, so an ASSERT that returns early
    // leaves neither behind.
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(),
              (DeviceKeyError{kUnknown, "write " + (folder() / "key").string() + ": File too large",
                              std::nullopt}));
    EXPECT_EQ(get("key"), "old");
    // The old value stays, and the partial temporary is removed.
    EXPECT_EQ(names_in(folder()), std::set<std::string>{"key"});
}

// What a process that ended between the write and the rename leaves: its temporary, holding part of
// the new value. It is never read as the entry, never addressable, and does not stop the next put.
TEST_F(StoreFiles, ATemporaryLeftByACrashIsNeverTheEntry) {
    put("key", "old value");
    // This leftover is named like the temporaries in the killed-writer test: '.', the entry name,
    // '.', eleven base64url characters, then ".tmp".
    const std::string leftover = ".key.AAAAAAAAAAA.tmp";
    testing::write_file(folder() / leftover, "new va");

    EXPECT_EQ(get("key"), "old value");
    auto addressed = store_get_blocking(folder(), leftover);
    ASSERT_FALSE(addressed);
    // A leading '.' fails the name rules, so the temporary can never be read as an entry.
    EXPECT_EQ(addressed.error().name, kInvalidName);

    put("key", "new value");
    EXPECT_EQ(get("key"), "new value");
    // The next put neither trips on the leftover nor removes it.
    EXPECT_EQ(names_in(folder()), (std::set<std::string>{".key.AAAAAAAAAAA.tmp", "key"}));
}

// A real crash: a child process that keeps replacing one entry is killed at whatever point it has
// reached. The entry must then hold one of the values whole, and the store must go on working.
TEST_F(StoreFiles, AKilledWriterLeavesAWholeValue) {
    // The two values differ in length and in letter, so any mix or truncation matches neither.
    const std::string first(1 << 20, 'a');
    const std::string second((1 << 20) + 4321, 'b');
    put("key", first);
    for (int round = 0; round < 5; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child alternates the two values forever. On a failed put, _exit(3) ends it without
        // running the test framework's exit handlers and leaves a status that is not a signal.
        if (child == 0) {
            for (int i = 0;; ++i) {
                const std::string& value = i % 2 == 0 ? second : first;
                if (!store_put_blocking(folder(), "key", bytes_of(value))) ::_exit(3);
            }
        }
        // The wait grows from 20 to 80 ms over the five rounds, so the writer is killed at
        // different points.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child only ends by itself after a failed put, so anything other than death by signal
        // means a put failed.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

        const auto value = get("key");
        ASSERT_TRUE(value == first || value == second)
            << "a torn entry of " << value.value_or("").size();
        // Temporaries may pile up across rounds, and each one must match the name pattern.
        for (const std::string& name : names_in(folder())) {
            if (name == "key") continue;
            // The only other thing a killed put leaves is its temporary.
            EXPECT_THAT(name, MatchesRegex(R"(\.key\.[A-Za-z0-9_-]{11}\.tmp)"));
        }
    }
    // After five kills, the store still replaces the entry.
    put("key", "after");
    EXPECT_EQ(get("key"), "after");
}

}  // namespace
}  // namespace tavro::identity
