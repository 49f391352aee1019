/*
 * Tests the file helpers: atomic replacement through a temporary and a rename, new user files that
 * never replace an existing name, folder creation with fixed or umask-based modes, capped reads
 * that tell a missing file from other failures, removal, shortening of error texts, the descriptor
 * owner and the whole-buffer write. FilesTest gives each test a fresh temporary folder and helpers
 * to write, read, stat and list it. ConcurrentWriters runs the same tear checks against each
 * replacing writer, from threads and from forked processes. FilesOnTheWire uses a syscall watch to
 * make sync, rename and link calls fail and to record them, and it skips when no watch is
 * available.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "support/captured_diag_lines.h"
#include "support/syscall_watch.h"
#include "support/temp_dir.h"

namespace tavro::files {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class FilesTest : public ::testing::Test {
protected:
    fs::path path(const std::string& name) const { return dir_ / name; }

    // Writes with plain ofstream instead of the code under test, so a test can plant old or
    // foreign content.
    static void put(const fs::path& p, const std::string& content) {
        std::ofstream(p, std::ios::binary) << content;
    }
    static std::string get(const fs::path& p) {
        // The cap is 1 << 24, which is 16,777,216 bytes. A failed read is reported and gives "".
        auto read = read_file(p, 1 << 24);
        EXPECT_TRUE(read.has_value()) << read.error();
        return read.value_or("");
    }
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
        // file-type bits, so the result compares directly with values such as 0600.
        return st.st_mode & 07777;
    }
    // Names in `folder`, to show that no temporary was left behind.
    static std::set<std::string> names_in(const fs::path& folder) {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename());
        return names;
    }

    testing::TempDir temp_;
    // dir_ is initialised from temp_, so temp_ must stay declared above it.
    const fs::path dir_ = temp_.path();
};

TEST_F(FilesTest, WriteAtomicCreatesOrReplacesWithPrivateModeAndNoLeftovers) {
    const fs::path target = path("state.json");
    ASSERT_TRUE(write_atomic(target, "first"));
    EXPECT_EQ(get(target), "first");
    // The old content is longer than any new content. If the file were overwritten in place rather
    // than replaced, its tail would survive.
    put(target, "a much longer old content that must not survive as a tail");
    // Starting from 0644 shows that the replacement gets 0600 whatever mode the old file had.
    ASSERT_TRUE(::chmod(target.c_str(), 0644) == 0);

    // The explicit length keeps the NUL bytes, which a plain literal would cut off at the first
    // one.
    const std::string binary("\0\xff\n\r last", 10);
    ASSERT_TRUE(write_atomic(target, binary));
    EXPECT_EQ(get(target), binary);
    EXPECT_EQ(mode_of(target), 0600u);
    ASSERT_TRUE(write_atomic(target, ""));
    EXPECT_EQ(get(target), "");
    // Only the target remains, so no temporary was left behind by any of the three writes.
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"state.json"});
}

// Each error reads "<step> <path>: <cause>". A folder at the target fails at the rename. A file or
// a missing entry where the parent folder should be fails at opening the folder. In all three
// cases the existing entries stay as they were and no temporary remains.
TEST_F(FilesTest, WriteAtomicFailureLeavesTargetAndRemovesTemporary) {
    put(path("file"), "i am a file");
    fs::create_directory(path("dir-at-target"));
    put(path("dir-at-target") / "inside", "kept");

    struct Case {
        fs::path target;
        std::string error_start;
        std::string cause;
    };
    const Case cases[] = {
        {path("dir-at-target"), "rename over " + path("dir-at-target").string() + ": ",
         "Is a directory"},
        {path("file") / "child", "open folder " + path("file").string() + ": ", "Not a directory"},
        {path("missing") / "child", "open folder " + path("missing").string() + ": ",
         "No such file or directory"},
    };
    for (const auto& c : cases) {
        const Status result = write_atomic(c.target, "new content");
        ASSERT_FALSE(result) << c.target;
        EXPECT_EQ(result.error(), c.error_start + c.cause);
    }
    EXPECT_EQ(get(path("file")), "i am a file");
    EXPECT_EQ(get(path("dir-at-target") / "inside"), "kept");
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"dir-at-target", "file"}));
}

// A file-size limit makes write(2) fail part way, as a full disk would.
TEST_F(FilesTest, WriteAtomicFailingWriteKeepsOldContent) {
    const fs::path target = path("state.json");
    put(target, "old");
    // The current limit is saved so it can be restored right after the call.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ is ignored so that going past the limit makes write fail with EFBIG, "File too
    // large", instead of killing the process.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // A 4096-byte limit against 100,000 bytes of content makes the write stop part way.
    limited.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The limit and the handler are restored right after this call, before any assertion can leave
    // the test early.
    const Status result = write_atomic(target, std::string(100'000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(result);
    // The error names the target, not the temporary.
    EXPECT_EQ(result.error(), "write " + target.string() + ": File too large");
    EXPECT_EQ(get(target), "old");
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"state.json"});
}

TEST_F(FilesTest, WriteAtomicNamedGoesThroughTheGivenNameOnly) {
    const fs::path target = path("entry");
    // The temporary is created under the caller's name in the target's folder, and the result has
    // mode 0600 like write_atomic.
    ASSERT_TRUE(write_atomic_named(target, ".entry.one.tmp", "first"));
    EXPECT_EQ(get(target), "first");
    EXPECT_EQ(mode_of(target), 0600u);

    // A name that is taken belongs to someone else: neither file is touched.
    put(path(".entry.taken.tmp"), "another writer's");
    const Status taken = write_atomic_named(target, ".entry.taken.tmp", "second");
    ASSERT_FALSE(taken);
    // Creating the temporary is exclusive: an existing file at that name fails with EEXIST.
    EXPECT_EQ(taken.error(), "create temporary for " + target.string() + ": File exists");
    EXPECT_EQ(get(path(".entry.taken.tmp")), "another writer's");
    EXPECT_EQ(get(target), "first");

    // Names that would leave the folder or write the target in place.
    for (const char* name : {"", ".", "..", "sub/x.tmp", "entry"}) {
        const Status refused = write_atomic_named(target, name, "third");
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error(),
                  "create temporary for " + target.string() + ": Invalid argument");
    }
    EXPECT_EQ(get(target), "first");
    // The listing shows that the refused names created nothing and the other writer's file is
    // still there.
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{".entry.taken.tmp", "entry"}));
}

// A new file, as a download is written: the whole file under its name, or nothing there; never
// over a file that has the name, and no temporary left either way.
TEST_F(FilesTest, WriteNewUserFileNamesOnlyAWholeFileAndNeverReplacesOne) {
    // Unlike write_atomic's fixed 0600, a user file follows the umask: 0666 with 022 removed gives
    // 0644.
    const mode_t saved_umask = ::umask(022);
    const fs::path target = path("report.pdf");
    const std::string bytes(300'000, 'r');
    const Status written =
        write_new_user_file(target, write_atomic_temporary_name("report.pdf"), bytes);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(get(target), bytes);
    EXPECT_EQ(mode_of(target), 0644u);

    // The name is taken by the time the file is whole: it stays as it was.
    const Status taken =
        write_new_user_file(target, write_atomic_temporary_name("report.pdf"), "newer");
    // The second call fails at naming, "name <path>: File exists", and the first file's 300,000
    // bytes stay.
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "name " + target.string() + ": File exists");
    EXPECT_EQ(get(target), bytes);

    // Names that would leave the folder or write the target in place.
    for (const char* name : {"", ".", "..", "sub/x.tmp", "report.pdf"}) {
        const Status refused = write_new_user_file(target, name, "third");
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error(),
                  "create temporary for " + target.string() + ": Invalid argument");
    }
    ::umask(saved_umask);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"report.pdf"});
    // A name from write_atomic_temporary_name is recognised by is_write_atomic_temporary for the
    // same target, so leftovers from either writer can be found the same way.
    EXPECT_TRUE(is_write_atomic_temporary(write_atomic_temporary_name("report.pdf"), "report.pdf"));
}

using Writer = Status (*)(const fs::path&, std::string_view);

class ConcurrentWriters : public FilesTest, public ::testing::WithParamInterface<Writer> {
protected:
    static constexpr int kWriters = 4;
    static constexpr int kWritesEach = 200;

    // Distinct contents of different lengths, so a torn or mixed file cannot equal any of them.
    static std::string content(int writer) {
        // Writers 0 to 3 write 20,000, 27,777, 35,554 and 43,331 bytes of A, B, C and D.
        return std::string(static_cast<std::size_t>(20'000 + 7'777 * writer),
                           static_cast<char>('A' + writer));
    }

    // Reads until `done`, counting reads that saw anything but one complete content.
    void check_reads_until(const std::atomic<bool>& done, const fs::path& target, int& bad_reads) {
        std::set<std::string> valid;
        for (int w = 0; w < kWriters; ++w) valid.insert(content(w));
        while (!done.load()) {
            // The cap is 1 MiB.
            auto read = read_file_if_exists(target, 1 << 20);
            // A read error counts as bad, and so does a present file that matches no content. An
            // absent file is not counted, because the target does not exist before the first
            // rename.
            if (!read || (*read && !valid.contains(**read))) ++bad_reads;
        }
    }
};

// Four threads make 200 writes each while one thread reads. Every write must succeed, so writers
// sharing a target never collide, and no temporary may remain.
TEST_P(ConcurrentWriters, ThreadsNeverTearTheFile) {
    const fs::path target = path("shared.json");
    std::atomic<bool> done{false};
    std::atomic<int> failed_writes{0};
    int bad_reads = 0;
    // bad_reads is a plain int written only by the reader thread and read after its join.
    std::thread reader([&] { check_reads_until(done, target, bad_reads); });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kWritesEach; ++i) {
                if (!GetParam()(target, content(w))) failed_writes.fetch_add(1);
            }
        });
    }
    for (auto& writer : writers) writer.join();
    done.store(true);
    reader.join();

    EXPECT_EQ(failed_writes.load(), 0);
    EXPECT_EQ(bad_reads, 0);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"shared.json"});
}

// Each child runs its 200 writes and reports through its exit status. _exit skips the atexit
// handlers and the test framework's teardown that the child inherited.
TEST_P(ConcurrentWriters, ProcessesNeverTearTheFile) {
    const fs::path target = path("shared.json");
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kWritesEach; ++i)
                failures += GetParam()(target, content(w)) ? 0 : 1;
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    std::atomic<bool> done{false};
    int bad_reads = 0;
    // The reader starts only after every fork, so each child is a copy of a parent with no other
    // threads running.
    std::thread reader([&] { check_reads_until(done, target, bad_reads); });
    int failed_children = 0;
    for (const pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child that was killed by a signal or exited non-zero counts as failed.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed_children;
    }
    done.store(true);
    reader.join();

    EXPECT_EQ(failed_children, 0);
    EXPECT_EQ(bad_reads, 0);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"shared.json"});
}

INSTANTIATE_TEST_SUITE_P(UniqueTemporary, ConcurrentWriters,
                         ::testing::Values(&write_atomic, &write_atomic_user_file));
// All writers of this variant share one fixed ".tmp" sibling name, yet they must pass the same
// tear checks as the variants with unique temporaries.
INSTANTIATE_TEST_SUITE_P(TmpSibling, ConcurrentWriters,
                         ::testing::Values(&write_atomic_via_tmp_sibling));

// Only the last extension is replaced by ".tmp", as in "a/b.tar.gz" to "a/b.tar.tmp". A name with
// no extension gets ".tmp" appended. A leading-dot name such as ".env" counts as having none, and
// a dot in a folder name is not an extension.
TEST(TmpSibling, ReplacesTheLastExtensionOnly) {
    const std::pair<fs::path, fs::path> cases[] = {
        {"root/state.json", "root/state.tmp"},
        {"root/current", "root/current.tmp"},
        {"staging/1.2.3.zip", "staging/1.2.3.tmp"},
        {"a/b.tar.gz", "a/b.tar.tmp"},
        {"root/.env", "root/.env.tmp"},
        {"strikes", "strikes.tmp"},
        {"dotted.d/strikes", "dotted.d/strikes.tmp"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(tmp_sibling(input), expected) << input;
}

TEST_F(FilesTest, WriteViaTmpSiblingKeepsTheTemporaryOnFailureAndTruncatesAStaleOne) {
    // The stale temporary is longer than "{}", so writing it in place without truncation would
    // leave its tail in the result.
    put(path("state.tmp"), "a stale and much longer temporary");
    ASSERT_TRUE(write_atomic_via_tmp_sibling(path("state.json"), "{}"));
    EXPECT_EQ(get(path("state.json")), "{}");
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"state.json"});

    fs::create_directory(path("current"));
    // The rename onto a folder fails, but the temporary stays with the new content and the folder
    // is untouched.
    const Status result = write_atomic_via_tmp_sibling(path("current"), "1.2.3");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), HasSubstr("Is a directory"));
    EXPECT_EQ(get(path("current.tmp")), "1.2.3");
    EXPECT_TRUE(fs::is_directory(path("current")));

    put(path("notes.tmp"), "kept");
    // A target whose sibling name is itself is refused, so the file keeps its content.
    EXPECT_FALSE(write_atomic_via_tmp_sibling(path("notes.tmp"), "torn?"));
    EXPECT_EQ(get(path("notes.tmp")), "kept");
}

// A link planted at the fixed temporary name must neither hang the writer (it could never match
// the locked file) nor send the bytes where it points.
TEST_F(FilesTest, WriteViaTmpSiblingRefusesALinkAtTheTemporaryName) {
    put(path("current"), "1.0.0");
    put(path("elsewhere"), "not ours to touch");
    struct Case {
        std::string link_target;
    };
    // One link points at an existing file and one is dangling. Neither target may be written or
    // created.
    const Case cases[] = {{path("elsewhere").string()}, {path("dangling").string()}};
    for (const Case& c : cases) {
        // Each case starts with only the new link at the temporary name.
        fs::remove(path("current.tmp"));
        fs::create_symlink(c.link_target, path("current.tmp"));
        const Status result = write_atomic_via_tmp_sibling(path("current"), "2.0.0");
        ASSERT_FALSE(result) << c.link_target;
        EXPECT_THAT(result.error(), HasSubstr("current.tmp")) << c.link_target;
        EXPECT_EQ(get(path("current")), "1.0.0");
        EXPECT_EQ(get(path("elsewhere")), "not ours to touch");
        EXPECT_FALSE(fs::exists(path("dangling")));
        // The link itself is left in place, not replaced or removed.
        EXPECT_TRUE(fs::is_symlink(path("current.tmp")));
    }
}

TEST_F(FilesTest, CreatePrivateDirMakesEveryMissingFolder0700WhateverTheUmask) {
    // 0777 with 0277 removed would give 0500, which blocks creating the next folder inside. The
    // 0700 results show the mode is set regardless of the umask.
    const mode_t saved = ::umask(0277);
    // A trailing slash is accepted.
    const Status result = create_private_dir(path("a/b/c/"));
    ::umask(saved);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(mode_of(path("a")), 0700u);
    EXPECT_EQ(mode_of(path("a/b")), 0700u);
    EXPECT_EQ(mode_of(path("a/b/c")), 0700u);
    // A folder that already exists counts as success.
    EXPECT_TRUE(create_private_dir(path("a/b/c")));  // already there
}

TEST_F(FilesTest, CreatePrivateDirTightensOnlyTheFinalFolderAndOnlyWhenAsked) {
    fs::create_directories(path("parent/existing"));
    ASSERT_EQ(::chmod(path("parent").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path("parent/existing").c_str(), 0755), 0);

    // Keep leaves the existing mode. Tighten sets only the final folder to 0700, and the parent
    // stays 0755.
    ASSERT_TRUE(create_private_dir(path("parent/existing"), ExistingMode::Keep));
    EXPECT_EQ(mode_of(path("parent/existing")), 0755u);
    ASSERT_TRUE(create_private_dir(path("parent/existing"), ExistingMode::Tighten));
    EXPECT_EQ(mode_of(path("parent/existing")), 0700u);
    EXPECT_EQ(mode_of(path("parent")), 0755u);
}

TEST_F(FilesTest, CreatePrivateDirRefusesAFileInTheWay) {
    put(path("file"), "x");
    const Status at = create_private_dir(path("file"));
    ASSERT_FALSE(at);
    // A file at the path or anywhere above it gives ENOTDIR.
    EXPECT_EQ(at.error(), "create folder " + path("file").string() + ": Not a directory");
    const Status below = create_private_dir(path("file/sub"));
    ASSERT_FALSE(below);
    EXPECT_THAT(below.error(), HasSubstr("Not a directory"));
}

// As the desktop makes the user's folders: 0755 less the umask, for every missing folder; a folder
// that is there is left as it is; a file in the way is refused.
TEST_F(FilesTest, CreateUserDirMakesMissingFoldersAsTheDesktopMakesTheUsersFolders) {
    struct Case {
        mode_t umask;
        mode_t made;
    };
    // The base mode is 0755 and the umask only removes bits from it: 0 and 022 both give 0755, 077
    // gives 0700, and 002 still gives 0755.
    for (const Case c : {Case{0, 0755}, Case{022, 0755}, Case{077, 0700}, Case{002, 0755}}) {
        // std::to_string gets the umask in decimal, so 022 becomes "u18" and 077 becomes "u63",
        // giving each case its own tree.
        const fs::path folder = path("u" + std::to_string(c.umask) + "/Files/Downloads");
        const mode_t saved = ::umask(c.umask);
        const Status result = create_user_dir(folder.string() + "/");
        ::umask(saved);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(mode_of(folder), c.made) << c.umask;
        // The created parent gets the same mode as the final folder.
        EXPECT_EQ(mode_of(folder.parent_path()), c.made) << c.umask;
    }
    fs::create_directories(path("kept"));
    ASSERT_EQ(::chmod(path("kept").c_str(), 0750), 0);
    EXPECT_TRUE(create_user_dir(path("kept")));
    // An existing folder keeps its own mode.
    EXPECT_EQ(mode_of(path("kept")), 0750u);
    put(path("file"), "x");
    const Status at = create_user_dir(path("file"));
    ASSERT_FALSE(at);
    EXPECT_EQ(at.error(), "create folder " + path("file").string() + ": Not a directory");
}

TEST_F(FilesTest, CreatePrivateDirRacesWithItself) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // All eight threads build the same chain, so a folder made by another thread in
            // between must count as success.
            if (!create_private_dir(path("x/y/z/w"))) failures.fetch_add(1);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(fs::is_directory(path("x/y/z/w")));
}

TEST_F(FilesTest, ReadFileHonoursTheCap) {
    put(path("ten"), "0123456789");
    // The cap is inclusive: a 10-byte file reads with cap 10, fails with cap 9, and an empty file
    // reads with cap 0.
    EXPECT_EQ(read_file(path("ten"), 10).value_or("?"), "0123456789");
    const auto over = read_file(path("ten"), 9);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "read " + path("ten").string() + ": file too large");
    put(path("empty"), "");
    EXPECT_EQ(read_file(path("empty"), 0).value_or("?"), "");
}

// /proc files report size 0, so only the bounded read can notice that they exceed the cap.
TEST(ReadFile, CapHoldsForFilesOfUnknownSize) {
    const auto whole = read_file("/proc/self/status", 1 << 20);
    ASSERT_TRUE(whole) << whole.error();
    // The file's text starts with "Name:", and a 16-byte cap is far below its length.
    EXPECT_THAT(*whole, StartsWith("Name:"));
    const auto capped = read_file("/proc/self/status", 16);
    ASSERT_FALSE(capped);
    EXPECT_THAT(capped.error(), HasSubstr("file too large"));
}

TEST_F(FilesTest, MissingIsAbsentButOtherFailuresAreErrors) {
    put(path("file"), "x");
    fs::create_directory(path("folder"));
    fs::create_symlink(path("loop-b"), path("loop-a"));
    fs::create_symlink(path("loop-a"), path("loop-b"));

    // ENOENT and a file in place of a folder (ENOTDIR) both count as absent for
    // read_file_if_exists, which gives an empty optional. read_file reports both as errors.
    for (const fs::path& missing : {path("nope"), path("file/child")}) {
        const auto read = read_file_if_exists(missing, 100);
        ASSERT_TRUE(read) << read.error();
        EXPECT_FALSE(read->has_value()) << missing;
        const auto strict = read_file(missing, 100);
        ASSERT_FALSE(strict);
        EXPECT_THAT(strict.error(), StartsWith("read " + missing.string() + ": "));
    }
    // A folder, a loop of two links that point at each other, and a 300-character name component
    // each give an error with the system's cause text.
    const std::pair<fs::path, std::string> errors[] = {
        {path("folder"), "Is a directory"},
        {path("loop-a"), "Too many levels of symbolic links"},
        {path(std::string(300, 'n')), "File name too long"},
    };
    for (const auto& [unreadable, cause] : errors) {
        const auto read = read_file_if_exists(unreadable, 100);
        ASSERT_FALSE(read) << unreadable;
        EXPECT_EQ(read.error(), "read " + unreadable.string() + ": " + cause);
    }
    // value_or(std::nullopt) unwraps the expected into the optional that holds "x".
    EXPECT_EQ(read_file_if_exists(path("file"), 100).value_or(std::nullopt), "x");
}

// A store that reads only regular files must not hang on a FIFO planted in its place, nor read a
// device; a regular file (through a link too) reads the same in both forms.
TEST_F(FilesTest, RegularOnlyReadsRefuseEverythingButRegularFiles) {
    put(path("file"), "abc");
    fs::create_symlink(path("file"), path("link"));
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    for (const fs::path& other : {path("fifo"), fs::path("/dev/null")}) {
        // The FIFO and /dev/null are both refused with "not a regular file".
        const auto read = read_file(other, 100, FileKinds::RegularOnly);
        ASSERT_FALSE(read) << other;
        EXPECT_EQ(read.error(), "read " + other.string() + ": not a regular file");
    }
    for (const fs::path& regular : {path("file"), path("link")}) {
        // A link to a regular file is followed. Both the string read and the byte read return the
        // file's bytes.
        EXPECT_EQ(read_file(regular, 100, FileKinds::RegularOnly).value_or("?"), "abc");
        EXPECT_EQ(read_file_bytes(regular, 100, FileKinds::RegularOnly)
                      .value_or(std::vector<std::uint8_t>{}),
                  (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    }
    EXPECT_THAT(read_file_bytes(path("file"), 2, FileKinds::RegularOnly).error(),
                HasSubstr("file too large"));
    const auto missing = read_file_if_exists(path("nope"), 100, FileKinds::RegularOnly);
    ASSERT_TRUE(missing) << missing.error();
    // A missing file is still absent, not an error, under RegularOnly.
    EXPECT_FALSE(missing->has_value());
}

TEST_F(FilesTest, RemoveFileTreatsMissingAsAsked) {
    put(path("file"), "x");
    EXPECT_TRUE(remove_file(path("file"), IfMissing::Fail));
    EXPECT_FALSE(fs::exists(path("file")));
    // With Succeed, a file already gone counts as removed. With Fail it is an ENOENT error.
    EXPECT_TRUE(remove_file(path("file"), IfMissing::Succeed));
    const Status strict = remove_file(path("file"), IfMissing::Fail);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error(), "remove " + path("file").string() + ": No such file or directory");

    fs::create_directory(path("folder"));
    // A folder is never removed, even with Succeed.
    EXPECT_FALSE(remove_file(path("folder"), IfMissing::Succeed));
    EXPECT_TRUE(fs::is_directory(path("folder")));

    // A file where a folder of the path should be: nothing can be there, as with a missing folder.
    put(path("plain"), "x");
    // A file in place of a folder is treated as missing under Succeed, and as ENOTDIR under Fail.
    EXPECT_TRUE(remove_file(path("plain") / "entry", IfMissing::Succeed));
    EXPECT_EQ(remove_file(path("plain") / "entry", IfMissing::Fail).error(),
              "remove " + (path("plain") / "entry").string() + ": Not a directory");
    EXPECT_EQ(get(path("plain")), "x");
}

TEST_F(FilesTest, RemoveTreeRemovesLinksNotWhatTheyPointAt) {
    fs::create_directories(path("outside"));
    put(path("outside/keep"), "kept");
    fs::create_directories(path("tree/a/b"));
    put(path("tree/a/b/file"), "x");
    fs::create_directory_symlink(path("outside"), path("tree/a/link"));

    // The link is removed, not the folder it points at, so outside/keep survives.
    ASSERT_TRUE(remove_tree(path("tree"), IfMissing::Fail));
    EXPECT_FALSE(fs::exists(path("tree")));
    EXPECT_EQ(get(path("outside/keep")), "kept");
    EXPECT_TRUE(remove_tree(path("tree"), IfMissing::Succeed));
    // A path below a file also counts as missing under Succeed.
    EXPECT_TRUE(remove_tree(path("outside/keep/below"), IfMissing::Succeed));
    EXPECT_FALSE(remove_tree(path("tree"), IfMissing::Fail));
}

// Error texts for a page name files by their place in the data folder, never by the home path.
TEST(TextRelativeTo, NamesEachPathByItsPlaceInTheFolder) {
    const std::string data = "/home/ada/.local/share/inc.qorv.tavro";
    // Each occurrence of the folder is cut from the text. Paths below it become relative, and the
    // folder itself and its parent become their last component. Text that does not contain the
    // folder stays the same, and "" stays "".
    const std::pair<std::string, std::string> cases[] = {
        {"write session: rename over " + data + "/session.json: Is a directory",
         "write session: rename over session.json: Is a directory"},
        {"create folder " + data + "/device-keys: Not a directory",
         "create folder device-keys: Not a directory"},
        {"read " + data + "/device-keys/w: x; remove " + data + "/device-keys/v: y",
         "read device-keys/w: x; remove device-keys/v: y"},
        {"mkdir: create folder " + data + ": Permission denied",
         "mkdir: create folder inc.qorv.tavro: Permission denied"},
        {"mkdir: create folder /home/ada/.local/share: Permission denied",
         "mkdir: create folder share: Permission denied"},
        {"keyring get: credential store: locked", "keyring get: credential store: locked"},
        {"", ""},
    };
    // The folder gives the same results with or without a trailing slash.
    for (const auto& folder : {fs::path(data), fs::path(data + "/")}) {
        for (const auto& [text, relative] : cases) {
            EXPECT_EQ(text_relative_to(text, folder), relative) << folder << " " << text;
        }
    }
    // With "/" as the folder, nothing is shortened.
    EXPECT_EQ(text_relative_to("rename over /x/y: z", "/"), "rename over /x/y: z");
}

// --- What a crash or a power cut may leave ---

class FilesOnTheWire : public FilesTest {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        std::string why;
        // instance gives null and fills why when no watch can be set up.
        watch_ = testing::SyscallWatch::instance(why);
        if (watch_ == nullptr) GTEST_SKIP() << "no syscall watch: " << why;
    }
    void TearDown() override {
        // The watch is a shared instance, so its rule is cleared to keep it out of later tests.
        if (watch_ != nullptr) watch_->set_rule({});
        FilesTest::TearDown();
    }

    testing::SyscallWatch* watch_ = nullptr;
};

// Once the rename is done the new content is what every reader sees; a folder that cannot be
// flushed afterwards only puts its lasting through a power cut in doubt, which the line says.
TEST_F(FilesOnTheWire, AFolderFlushThatFailsAfterTheRenameIsAWarningNotAFailedWrite) {
    struct Case {
        std::string name;
        std::function<Status(const fs::path&, std::string_view)> write;
    };
    const std::vector<Case> cases = {
        {"unique", [](const fs::path& p, std::string_view b) { return write_atomic(p, b); }},
        {"named", [](const fs::path& p,
                     std::string_view b) { return write_atomic_named(p, ".entry.tag.tmp", b); }},
        {"sibling",
         [](const fs::path& p, std::string_view b) { return write_atomic_via_tmp_sibling(p, b); }},
        {"user",
         [](const fs::path& p, std::string_view b) { return write_atomic_user_file(p, b); }},
    };
    // Every sync of a folder fails with EIO, and every other call goes through.
    watch_->set_rule([](const testing::SyscallEvent& call) {
        return call.kind == testing::SyscallEvent::Kind::Sync && call.folder ? EIO : 0;
    });
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        const fs::path target = path(one.name);
        put(target, "old");
        // Lines are captured per case, so each case sees only its own warning.
        testing::CapturedDiagLines lines;
        const Status written = one.write(target, "new");
        // Each of the four writers still succeeds and emits exactly one "[files]" line that
        // includes the errno text.
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(get(target), "new");
        EXPECT_EQ(lines.lines(),
                  std::vector<std::string>{"[files] " + target.string() +
                                           " was replaced, but its folder could not be flushed "
                                           "(Input/output error): the new content may not "
                                           "outlast a power cut\n"});
    }
    // Only the four targets remain, so no writer left a temporary behind.
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"named", "sibling", "unique", "user"}));
}

// A writer killed between creating its temporary and the rename leaves the temporary behind. The
// name alone tells ours from anything else in the folder.
TEST_F(FilesOnTheWire, TheTemporariesAKilledWriteLeavesAreFoundByTheirNamesAlone) {
    // The rename and the clean-up both fail, as if the process had ended in between.
    watch_->set_rule([](const testing::SyscallEvent& call) {
        const bool ours = call.path.ends_with(".tmp");
        // Every call on a path ending in ".tmp" fails with EIO, except syncs. That covers both the
        // rename away from the temporary and its removal.
        return ours && call.kind != testing::SyscallEvent::Kind::Sync ? EIO : 0;
    });
    watch_->start_recording();
    ASSERT_FALSE(write_atomic(path("session.json"), "sealed"));
    ASSERT_FALSE(write_atomic(path("session.json"), "sealed again"));
    watch_->set_rule({});
    std::vector<std::string> left;
    // A rename event's path is its source, the temporary. Two failed writes leave two distinct
    // temporaries.
    for (const auto& call : watch_->events()) {
        if (call.kind == testing::SyscallEvent::Kind::Rename) {
            left.push_back(fs::path(call.path).filename());
        }
    }
    ASSERT_EQ(left.size(), 2u);
    for (const auto& name : left) {
        EXPECT_TRUE(is_write_atomic_temporary(name, "session.json")) << name;
        // The match is tied to the exact target name, so a shortened target does not match.
        EXPECT_FALSE(is_write_atomic_temporary(name, "session.jso")) << name;
        EXPECT_TRUE(fs::exists(path(name)));
    }

    // Names that only look like ours stay, and so does every other file.
    const std::vector<std::string> others = {
        "session.json",
        ".session.json.tmp",
        "session.json.1.2.0123456789abcdef.tmp",
        ".session.json.1.2.0123456789abcdef",
        ".session.json.1.2.0123456789ABCDEF.tmp",
        ".session.json.1.2.0123456789abcde.tmp",
        ".session.json.x.2.0123456789abcdef.tmp",
        ".session.json.1..0123456789abcdef.tmp",
        ".session.json.1.2.0123456789abcdef.tmp.keep",
        ".other.json.1.2.0123456789abcdef.tmp",
        "notes.tmp",
    };
    for (const auto& name : others) {
        put(path(name), "theirs");
        EXPECT_FALSE(is_write_atomic_temporary(name, "session.json")) << name;
    }
    fs::create_directory(path(".session.json.7.8.0123456789abcdef.tmp"));
    // Only files with a matching name are removed. The matching folder and every other name stay.
    EXPECT_TRUE(remove_write_atomic_temporaries(dir_, "session.json"));
    std::set<std::string> expected(others.begin(), others.end());
    expected.insert(".session.json.7.8.0123456789abcdef.tmp");  // a folder is not a temporary
    EXPECT_EQ(names_in(dir_), expected);
    // No folder at all is nothing to remove.
    EXPECT_TRUE(remove_write_atomic_temporaries(path("missing"), "session.json"));
}

// A new file is made without a name and linked under its name once whole; where the file system
// cannot link such a file (here, no /proc to link it through) it is written through a named
// temporary, and where that cannot be renamed without replacing either (renameat2 answers EINVAL,
// as NFS does), named by a hard link: never over another file, on every road. A folder flush that
// fails afterwards is the warning line, not a failed write.
TEST_F(FilesOnTheWire, ANewFileIsNamedWithoutReplacingOnEveryRoad) {
    const fs::path target = path("report.pdf");
    const std::string wanted = target.string();
    watch_->start_recording();
    // On the first road, the recorded rename and link calls must show a single one, whose
    // destination is the target, so no named temporary was renamed.
    const Status nameless =
        write_new_user_file(target, write_atomic_temporary_name("report.pdf"), "nameless");
    ASSERT_TRUE(nameless) << nameless.error();
    EXPECT_EQ(get(target), "nameless");
    std::vector<std::string> names;
    for (const auto& call : watch_->events()) {
        if (call.kind == testing::SyscallEvent::Kind::Rename ||
            call.kind == testing::SyscallEvent::Kind::Link) {
            names.push_back(call.to);
        }
    }
    EXPECT_EQ(names, std::vector<std::string>{wanted}) << "one link, and no temporary renamed";
    // The target is removed so the next road starts with the name free.
    ASSERT_TRUE(remove_file(target, IfMissing::Fail));

    // Linking through /proc fails with ENOENT, renaming onto the target fails with EINVAL, and
    // folder syncs fail with EIO. This pushes the write onto the hard-link road, where the flush
    // warning then appears.
    watch_->set_rule([wanted](const testing::SyscallEvent& call) {
        if (call.kind == testing::SyscallEvent::Kind::Link && call.path.starts_with("/proc/")) {
            return ENOENT;
        }
        if (call.kind == testing::SyscallEvent::Kind::Rename && call.to == wanted) return EINVAL;
        return call.kind == testing::SyscallEvent::Kind::Sync && call.folder ? EIO : 0;
    });
    testing::CapturedDiagLines lines;
    const Status written =
        write_new_user_file(target, write_atomic_temporary_name("report.pdf"), "whole");
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(get(target), "whole");
    // A new file's warning says "was written", while a replaced file's says "was replaced".
    EXPECT_EQ(lines.lines(), std::vector<std::string>{
                                 "[files] " + target.string() +
                                 " was written, but its folder could not be flushed "
                                 "(Input/output error): the file may not outlast a power cut\n"});
    const Status taken =
        write_new_user_file(target, write_atomic_temporary_name("report.pdf"), "newer");
    ASSERT_FALSE(taken);
    // Even on the hard-link road an existing name fails with EEXIST and keeps its content.
    EXPECT_EQ(taken.error(), "name " + target.string() + ": File exists");
    EXPECT_EQ(get(target), "whole");
    // Only the target remains, so no temporary was left on any road.
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"report.pdf"});
}

// A removal lasts through a power cut only once its folder is flushed.
TEST_F(FilesOnTheWire, SyncFolderFlushesTheFolderItself) {
    watch_->start_recording();
    ASSERT_TRUE(sync_folder(dir_));
    const auto calls = watch_->events();
    // Exactly one sync is made, on the folder itself.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].folder);
    EXPECT_EQ(calls[0].path, dir_.string());
    const Status missing = sync_folder(path("missing"));
    ASSERT_FALSE(missing);
    // A missing folder fails at opening it, before any sync.
    EXPECT_EQ(missing.error(),
              "open folder " + path("missing").string() + ": No such file or directory");
}

// The one descriptor owner: it closes what it holds when it goes, when it is reset and when it is
// moved over, and never twice.
TEST(UniqueFdTest, ClosesWhatItOwnsExactlyOnce) {
    // fcntl with F_GETFD returns -1 for a descriptor that is not open.
    const auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    {
        UniqueFd reader(ends[0]);
        UniqueFd writer(ends[1]);
        UniqueFd moved(std::move(reader));
        // A moved-from owner is empty and will not close anything.
        EXPECT_FALSE(reader.valid());
        EXPECT_EQ(moved.get(), ends[0]);
        // Move assignment first closes the descriptor the destination held.
        writer = std::move(moved);  // the writer's end closes here
        EXPECT_FALSE(is_open(ends[1]));
        EXPECT_TRUE(is_open(ends[0]));
        // Returns 0 on success and leaves the owner empty.
        EXPECT_EQ(writer.close_reporting_errno(), 0);
        EXPECT_FALSE(writer.valid());
        EXPECT_FALSE(is_open(ends[0]));
    }
    ASSERT_EQ(::pipe(ends), 0);
    {
        UniqueFd kept(ends[0]);
        // release gives up ownership without closing. reset then takes ends[1], which closes at
        // the end of the scope, while ends[0] stays open and is closed by hand.
        const int released = kept.release();
        EXPECT_EQ(released, ends[0]);
        kept.reset(ends[1]);
    }
    EXPECT_FALSE(is_open(ends[1]));
    EXPECT_TRUE(is_open(ends[0]));
    ::close(ends[0]);
}

// The one whole-buffer write: every byte through a pipe that takes them in short pieces, and the
// failing write's errno otherwise.
TEST(WriteAllTest, WritesEveryByteOrAnswersTheErrno) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    // A 1 MiB buffer is more than a pipe takes at once, so write_all has to loop over short
    // writes. The drain must read at the same time or the writer would block for good.
    std::string bytes(1 << 20, '\0');
    // Values are i*7 reduced to a byte, for example i = 37 gives 259, which stores as 3. Lost or
    // reordered pieces would then change the result.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    std::string received;
    std::thread drain([&] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    EXPECT_EQ(write_all(writer.get(), std::string_view(bytes)), 0);
    // Closing the write end lets the drain see end of file.
    writer.reset();
    drain.join();
    EXPECT_EQ(received, bytes);

    // Writing to the read end fails, and the errno EBADF is returned.
    EXPECT_EQ(write_all(reader.get(), std::string_view("x")), EBADF);
    const std::uint8_t none[1] = {};
    // With nothing to write no call is made, so even descriptor -1 gives 0.
    EXPECT_EQ(write_all(-1, std::span(none, 0)), 0);  // nothing to write, nothing done
}

// The failure of a write to a named file reads as every other failed system call does.
TEST(WriteAllTest, AFailedWriteToAFileNamesTheFileAndTheCause) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const UniqueFd reader(ends[0]);
    const UniqueFd writer(ends[1]);
    const std::uint8_t byte[1] = {'x'};
    EXPECT_TRUE(write_to(writer.get(), byte, "/data/out.bin"));
    // A failure reads "write <name>: <errno text>". os_failure builds the same "<what>: <text>"
    // form.
    const Status refused = write_to(reader.get(), byte, "/data/out.bin");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "write /data/out.bin: " + os_error_text(EBADF));
    EXPECT_EQ(os_failure("pipe", EMFILE), "pipe: " + os_error_text(EMFILE));
}

}  // namespace
}  // namespace tavro::files
