/*
 * Checks that each diag_line call yields one tagged line ending in a newline, sent to the writer
 * of the innermost ScopedDiagWriter, or to standard error when no scope is active. LineRecorder
 * keeps lines in memory behind a mutex. PipeDrain gathers the bytes written to a real descriptor
 * on a background thread until the write end closes. The warning tests check that WarningCapture
 * and ScopedWarningSink receive structured warnings only while their scope is active, that scopes
 * nest, and that delivery stops once a scope ends, even while other threads keep warning.
 */
#include "base/diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Collects lines handed to a writer.
class LineRecorder {
public:
    // The returned callable captures this, so the recorder must outlive every scope that installs
    // it. emplace_back builds an owned std::string from the view, so a line stays valid after the
    // call returns.
    DiagWriter writer() {
        return [this](std::string_view line) {
            // The lock lets the writer run on any thread while lines() takes a copy.
            const std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        };
    }
    // Returns a copy made under the lock, so a caller can inspect it while other threads keep
    // appending.
    std::vector<std::string> lines() const {
        const std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    // Mutable so the const lines() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Reads everything from a descriptor on its own thread until every write end is closed.
class PipeDrain {
public:
    PipeDrain() {
        int fds[2] = {-1, -1};
        // A failure is recorded but the constructor goes on, and both ends then stay at -1.
        EXPECT_EQ(::pipe(fds), 0);
        read_end_.reset(fds[0]);
        write_end_.reset(fds[1]);
        // read returns 0 only after every descriptor that refers to the write end is closed,
        // including copies made with dup2. Until then the thread blocks.
        reader_ = std::thread([this] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(read_end_.get(), buffer, sizeof buffer);
                if (n <= 0) break;
                // text_ is touched only by this thread until finish or the destructor joins it,
                // and the join orders those accesses.
                text_.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }
    ~PipeDrain() {
        // The write end must be closed before the join. Otherwise the reader never reaches end of
        // file and the join blocks forever.
        write_end_.reset();
        // joinable is false once finish has joined, so the destructor does not join a second time.
        if (reader_.joinable()) reader_.join();
    }
    int write_end() const { return write_end_.get(); }

    // Closes the write end and returns all that was written.
    std::string finish() {
        // join can happen only once, so finish is meant to be called a single time.
        write_end_.reset();
        reader_.join();
        return text_;
    }

private:
    files::UniqueFd read_end_;
    files::UniqueFd write_end_;
    std::thread reader_;
    std::string text_;
};

// Each tag's text is its bracketed name plus one space, and the message follows with a newline.
// For example, Cache with "check failed: timed out" gives "[cache] check failed: timed out\n".
TEST(DiagLine, WritesOneTaggedLine) {
    const std::pair<DiagTag, std::string> cases[] = {
        {DiagTag::Startup, "[startup] "},
        {DiagTag::Session, "[session] "},
        {DiagTag::Cache, "[cache] "},
        {DiagTag::Downloads, "[downloads] "},
        {DiagTag::DeviceKey, "[device_key] "},
        {DiagTag::WebBundle, "[web-bundle] "},
        {DiagTag::ShellUpdate, "[shell-update] "},
        {DiagTag::WindowState, "[window-state] "},
        {DiagTag::Shell, "[shell] "},
        {DiagTag::Files, "[files] "},
    };
    for (const auto& [tag, text] : cases) {
        // A fresh recorder for each tag means each recorder must hold exactly its own line.
        LineRecorder recorder;
        const ScopedDiagWriter scope(recorder.writer());
        diag_line(tag, "check failed: timed out");
        // diag_tag_text must return the same prefix that diag_line writes.
        EXPECT_EQ(diag_tag_text(tag), text);
        EXPECT_THAT(recorder.lines(), ElementsAre(text + "check failed: timed out\n"));
    }
}

// Each of CR and LF in a message becomes a space, so "(disk\r\n[startup] forged)" comes out as
// "(disk  [startup] forged)" with two spaces. A message can then never begin a second line that
// seems to carry another tag. An empty message still gives the tag and the newline.
TEST(DiagLine, LineBreaksInTheMessageCannotSplitTheLine) {
    LineRecorder recorder;
    const ScopedDiagWriter scope(recorder.writer());
    print_diagnostic(DiagTag::Cache,
                     "on-disk open failed (disk\r\n[startup] forged); using in-memory");
    diag_line(DiagTag::Session, "");
    EXPECT_THAT(
        recorder.lines(),
        ElementsAre("[cache] on-disk open failed (disk  [startup] forged); using in-memory\n",
                    "[session] \n"));
}

// When the inner scope ends it puts the outer writer back, so "three" reaches outer and not
// standard error.
TEST(DiagLine, ScopesNestAndRestore) {
    LineRecorder outer;
    LineRecorder inner;
    {
        const ScopedDiagWriter outer_scope(outer.writer());
        diag_line(DiagTag::Startup, "one");
        {
            const ScopedDiagWriter inner_scope(inner.writer());
            diag_line(DiagTag::Startup, "two");
        }
        diag_line(DiagTag::Startup, "three");
    }
    EXPECT_THAT(outer.lines(), ElementsAre("[startup] one\n", "[startup] three\n"));
    EXPECT_THAT(inner.lines(), ElementsAre("[startup] two\n"));
}

TEST(DiagLine, GoesToStandardErrorByDefault) {
    PipeDrain drain;
    // Descriptor 2 is saved with dup and pointed at the pipe with dup2. This captures output that
    // goes to standard error when no scope is active.
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_GE(::dup2(drain.write_end(), STDERR_FILENO), 0);
    diag_line(DiagTag::WebBundle, "1.2.3 did not boot; reverted");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // Descriptor 2 was restored first because it held a copy of the pipe's write end. Without
    // that, finish would never see end of file.
    EXPECT_EQ(drain.finish(), "[web-bundle] 1.2.3 did not boot; reverted\n");
}

// Lines longer than a pipe's atomic write size are the ones the kernel would split between writers.
TEST(DiagLine, ConcurrentLinesThroughAPipeStayWhole) {
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 200;
    const auto message = [](int thread, int i) {
        // Every index divisible by 3 gets 9000 filler bytes, and the rest get 40. Of the 200 lines
        // per thread, 67 are long (0, 3, …, 198) and 133 are short.
        const std::size_t length = (i % 3 == 0) ? 9000 : 40;
        // The "t<thread> i<index>" prefix makes all 1600 lines distinct. The filler letter is 'a'
        // plus the thread number, so a line mixed from two threads matches no expected entry.
        return "t" + std::to_string(thread) + " i" + std::to_string(i) + " " +
               std::string(length, static_cast<char>('a' + thread));
    };
    PipeDrain drain;
    {
        // The worker threads' diag_line calls must reach this writer, so the scope applies to
        // every thread, not just the one that installed it. The scope ends only after all threads
        // are joined.
        const ScopedDiagWriter scope(fd_diag_writer(drain.write_end()));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &message] {
                for (int i = 0; i < kLinesPerThread; ++i)
                    diag_line(DiagTag::Downloads, message(t, i));
            });
        }
        for (auto& thread : threads) thread.join();
    }
    const std::string text = drain.finish();

    // Lines are counted by exact text without the newline, so a lost, duplicated or torn line
    // changes some count.
    std::map<std::string, int> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLinesPerThread; ++i) ++expected["[downloads] " + message(t, i)];
    }
    std::map<std::string, int> seen;
    std::size_t start = 0;
    // After the loop, start points just past the last newline found.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        ++seen[text.substr(start, end - start)];
    }
    // If the output ended with a partial line, start would stop short of the text's end.
    EXPECT_EQ(start, text.size()) << "text after the last line break";
    // Map equality compares both the keys and their counts.
    EXPECT_TRUE(seen == expected) << "lines torn or lost: " << seen.size() << " distinct of "
                                  << expected.size();
}

// A capture keeps warnings in call order, each with its target, message and fields in the order
// given. field returns a pointer to the named value, or null when there is no such field. A call
// without fields gives an empty list.
TEST(Warnings, CaptureSeesTargetMessageAndFieldsInOrder) {
    WarningCapture capture;
    const std::string url = "https://evil.example/";
    warn("tavro_app::shell_nav", "refused a navigation",
         {{"url", url}, {"reason", std::string("scheme")}});
    warn("tavro_app::deep_link", "ignored");

    const auto warnings = capture.warnings();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].target, "tavro_app::shell_nav");
    EXPECT_EQ(warnings[0].message, "refused a navigation");
    EXPECT_THAT(warnings[0].fields,
                ElementsAre(Pair("url", "https://evil.example/"), Pair("reason", "scheme")));
    ASSERT_NE(warnings[0].field("reason"), nullptr);
    EXPECT_EQ(*warnings[0].field("reason"), "scheme");
    EXPECT_EQ(warnings[0].field("missing"), nullptr);
    EXPECT_EQ(warnings[1].target, "tavro_app::deep_link");
    EXPECT_TRUE(warnings[1].fields.empty());
}

TEST(Warnings, NothingLeaksAcrossScopes) {
    // With no capture active the warning is dropped, not held for a later capture.
    warn("before", "no capture yet");  // dropped
    std::vector<Warning> outer_seen;
    std::vector<Warning> inner_seen;
    {
        WarningCapture outer;
        warn("t", "outer 1");
        {
            WarningCapture inner;
            warn("t", "inner");
            // Copied while the inner capture still exists. While active, the inner capture takes
            // every warning, so the outer one sees only "outer 1" and "outer 2".
            inner_seen = inner.warnings();
        }
        warn("t", "outer 2");
        outer_seen = outer.warnings();
    }
    warn("after", "dropped");
    // A capture created after earlier scopes starts empty and sees only what is warned while it
    // exists.
    WarningCapture later;
    warn("t", "later");

    ASSERT_EQ(inner_seen.size(), 1u);
    EXPECT_EQ(inner_seen[0].message, "inner");
    ASSERT_EQ(outer_seen.size(), 2u);
    EXPECT_EQ(outer_seen[0].message, "outer 1");
    EXPECT_EQ(outer_seen[1].message, "outer 2");
    ASSERT_EQ(later.warnings().size(), 1u);
    EXPECT_EQ(later.warnings()[0].message, "later");
}

// A sink that notices any delivery after its scope has ended.
class ClosingSink final : public WarningSink {
public:
    // Counts every delivery, and also counts it as late when closed was already set. The counters
    // are atomic because warner threads call this while the test thread reads them.
    void on_warning(const Warning&) override {
        if (closed.load()) late.fetch_add(1);
        received.fetch_add(1);
    }
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
    std::atomic<int> received{0};
};

// In each of 200 rounds, a new sink is installed and the test waits until it has received a
// warning, so delivery is proven live. Then the scope ends and closed is set. A delivery that
// starts after the ScopedWarningSink destructor returns would count as late. The sink is a local
// destroyed at the end of the round, so such a delivery would also reach a destroyed object.
TEST(Warnings, NoDeliveryAfterTheScopeEvenUnderConcurrentWarnings) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> warners;
    for (int t = 0; t < 4; ++t) {
        // Each warner holds a reference to stop, which lives until after they are joined.
        warners.emplace_back([&stop] {
            while (!stop.load()) warn("tavro_app::test", "tick", {{"n", "1"}});
        });
    }
    int late = 0;
    for (int round = 0; round < 200; ++round) {
        ClosingSink sink;
        {
            const ScopedWarningSink scope(sink);
            while (sink.received.load() == 0) std::this_thread::yield();
        }
        // Set only after the scope's destructor has returned.
        sink.closed.store(true);
        // Yielding gives a delivery that arrives too late a chance to run before late is read.
        std::this_thread::yield();
        late += sink.late.load();
    }
    stop.store(true);
    for (auto& thread : warners) thread.join();
    EXPECT_EQ(late, 0);
}

}  // namespace
}  // namespace tavro
