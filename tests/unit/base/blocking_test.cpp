// The check that a thread which may not block does not: the program's blocking primitives stop a
// debug build there, the places allowed by name do not, and another thread is never concerned.
// The planted faults are the rule's own: a real file read, folder making and flush on a thread
// that disallows blocking.
#include "base/blocking.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/files.h"
#include "support/temp_dir.h"

namespace tavro {
namespace {

// Whether this build checks the rule (a debug build).
#ifndef NDEBUG
constexpr bool kChecked = true;
#else
constexpr bool kChecked = false;
#endif

constexpr const char* kStopped = "blocks a thread that may not block \\(the main loop\\)";

// The frames above the check that the failure shows: the caller, the test's own code, among them
// (by name where the sanitizers' symbolizer is built in, as in the debug builds the tests run).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
constexpr const char* kCaller = ".*called from #[0-9]+ [^\n]*TestBody";
#else
constexpr const char* kCaller = ".*called from #1 ";
#endif

TEST(BlockingDeathTest, ABlockingPrimitiveOnAThreadThatMayNotBlockStopsADebugBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::TempDir folder;
    const auto file = folder.path() / "kept.txt";
    ASSERT_TRUE(files::write_atomic(file, "kept"));
    struct Row {
        const char* what;
        std::function<void()> call;
    };
    const Row rows[] = {
        {"read a file", [&] { (void)files::read_file(file, 1024); }},
        {"make a folder", [&] { (void)files::create_private_dir(folder.path() / "new"); }},
        {"write a file and flush it", [&] { (void)files::write_atomic(file, "other"); }},
        {"write a file and flush it",
         [&] {
             (void)files::write_new_user_file(folder.path() / "new.bin",
                                              files::write_atomic_temporary_name("new.bin"), "x");
         }},
        {"flush a folder", [&] { (void)files::sync_folder(folder.path()); }},
        {"remove a file", [&] { (void)files::remove_file(file, files::IfMissing::Succeed); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto blocked = [&] {
            const ScopedDisallowBlocking no_blocking("the main loop");
            row.call();
        };
#ifndef NDEBUG
        EXPECT_DEATH(blocked(),
                     std::string("\\[blocking\\] ") + row.what + " in .*" + kStopped + kCaller);
#else
        blocked();
#endif
    }
    // Nothing of it ran: the file is as it was.
    EXPECT_EQ(files::read_file(file, 1024).value_or(""), "kept");
}

TEST(Blocking, APlaceAllowedByNameBlocksAndTheRuleComesBackAfterIt) {
    testing::TempDir folder;
    const ScopedDisallowBlocking no_blocking("the main loop");
    EXPECT_FALSE(blocking_allowed() && kChecked);
    {
        const ScopedAllowBlocking start_up(BlockingAllowed::StartUp);
        EXPECT_TRUE(blocking_allowed());
        EXPECT_TRUE(files::write_atomic(folder.path() / "state.json", "{}"));
        {
            // A page's call inside it may not block again.
            const ScopedDisallowBlocking call("a page's call on the main thread");
            EXPECT_FALSE(blocking_allowed() && kChecked);
        }
        EXPECT_TRUE(blocking_allowed());
    }
    EXPECT_FALSE(blocking_allowed() && kChecked);
}

TEST(Blocking, AnotherThreadIsNotConcerned) {
    testing::TempDir folder;
    const ScopedDisallowBlocking no_blocking("the main loop");
    bool allowed_there = false;
    Status written;
    std::thread([&] {
        allowed_there = blocking_allowed();
        written = files::write_atomic(folder.path() / "off.json", "{}");
    }).join();
    EXPECT_TRUE(allowed_there);
    EXPECT_TRUE(written) << written.error();
}

TEST(Blocking, EveryPlaceAllowedByNameHasAName) {
    for (const auto reason : {BlockingAllowed::StartUp, BlockingAllowed::ShellUpdateApply}) {
        EXPECT_NE(blocking_allowed_name(reason), "unknown");
    }
}

}  // namespace
}  // namespace tavro
