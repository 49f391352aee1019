// The start-up trace as the desktop benchmark reads it: one line per step, its start counted from
// the origin the launcher gave and its length, in milliseconds, steps of a sequence one after
// another. The trace is read once per process, so every case here runs with it on.
#include "base/startup_trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <sstream>
#include <string>
#include <vector>

namespace tavro::startup_trace {
namespace {

struct Line {
    double start_ms = -1;
    double duration_ms = -1;
    std::string name;
};

std::vector<Line> lines_of(const std::string& text) {
    std::vector<Line> lines;
    std::istringstream in(text);
    for (std::string row; std::getline(in, row);) {
        std::istringstream fields(row);
        std::string tag;
        Line line;
        fields >> tag >> line.start_ms >> line.duration_ms;
        std::getline(fields >> std::ws, line.name);
        EXPECT_EQ(tag, "[startup-trace]") << row;
        lines.push_back(line);
    }
    return lines;
}

class StartupTraceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long origin = static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
        ::setenv("TAVRO_STARTUP_TRACE", ("monotonic-ns:" + std::to_string(origin)).c_str(), 1);
    }
};

TEST_F(StartupTraceTest, EachStepIsOneLineFromTheGivenOrigin) {
    ASSERT_TRUE(enabled());
    ::testing::internal::CaptureStderr();
    {
        const Step outer("window", "part ");
        const Step inner("icon");
    }
    mark("page requested");
    const std::vector<Line> lines = lines_of(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 3u);
    // The inner step ends first; both started after the origin and last no less than nothing.
    EXPECT_EQ(lines[0].name, "icon");
    EXPECT_EQ(lines[1].name, "part window");
    EXPECT_EQ(lines[2].name, "page requested");
    for (const Line& line : lines) {
        EXPECT_GE(line.start_ms, 0.0) << line.name;
        EXPECT_GE(line.duration_ms, 0.0) << line.name;
    }
    EXPECT_LE(lines[1].start_ms, lines[0].start_ms);
    EXPECT_EQ(lines[2].duration_ms, 0.0);
}

TEST_F(StartupTraceTest, ASequenceTimesItsStepsOneAfterAnother) {
    ::testing::internal::CaptureStderr();
    {
        Sequence setup("setup: ");
        setup.next("cloud");
        setup.next("cache");
        setup.next("tray");
    }
    const std::vector<Line> lines = lines_of(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].name, "setup: cloud");
    EXPECT_EQ(lines[1].name, "setup: cache");
    EXPECT_EQ(lines[2].name, "setup: tray");
    // Each starts where the one before it ended (to the printed microsecond).
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_NEAR(lines[i].start_ms, lines[i - 1].start_ms + lines[i - 1].duration_ms, 0.0011);
    }
}

}  // namespace
}  // namespace tavro::startup_trace
