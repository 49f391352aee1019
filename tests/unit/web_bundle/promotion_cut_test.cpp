// A start that promotes a pending bundle, killed at each of its calls that change the store: the
// start runs in a process of its own (store_write_program.cpp) under strace, which delivers SIGKILL
// on entry to one chosen call, so the call never runs and everything before it has. What the kill
// left is then started again, and the new bundle fails over the two starts after that. In every
// row the bundle served at a start is confirmed or on probation (the watchdog looks at it), and the
// bundle that was confirmed before the promotion is the one served once the new one has failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_command.h"
#include "support/temp_dir.h"
#include "web_bundle/bundle_state.h"
#include "web_bundle/bundle_store.h"
#include "web_bundle/probation.h"

namespace tavro::web_bundle {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

constexpr const char* kB = "2026.11.18-1";
constexpr const char* kC = "2026.11.19-1";
constexpr const char* kP = "2026.11.20-1";

// The calls that change what a later start finds: names, contents made lasting, folders.
constexpr const char* kChangingCalls =
    "rename,renameat,renameat2,unlink,unlinkat,rmdir,fsync,fdatasync,syncfs";

// The store before the start: its markers, the bundles that had confirmed their boot, and the one
// of them to be served again once P has failed (none: the built-in front end, always confirmed).
struct Before {
    std::string what;
    std::vector<std::pair<Marker, std::string>> markers;
    std::optional<std::string> strikes;
    std::set<std::string> confirmed;
    std::optional<std::string> back_to;
};

// A traced call's text without its result.
std::string without_result(const std::string& line) {
    std::string text = line.substr(0, line.rfind(" = "));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// One traced call: its name and which call of that name it was in the process (strace counts each
// name on its own), and its line in the trace.
struct Call {
    std::string name;
    int ordinal = 0;
    std::string line;
};

class PromotionCut : public ::testing::Test {
protected:
    PromotionCut() { paths_.root = dir_.path() / "web-bundles"; }

    const fs::path& root() const { return paths_.root; }

    void lay_out(const Before& before) {
        fs::remove_all(root());
        for (const char* version : {kB, kC, kP}) {
            write_file(root() / version / "index.html", std::string("<p>") + version + "</p>");
        }
        write_file(root() / marker_name(Marker::Pending), kP);
        for (const auto& [marker, text] : before.markers) {
            write_file(root() / marker_name(marker), text);
        }
        if (before.strikes) write_file(root() / "strikes", *before.strikes);
    }

    // The start in its own process under strace: every changing call traced, and with `kill_at`
    // the process killed on entry to that call. The trace, one line a call.
    std::vector<std::string> traced_start(const std::optional<Call>& kill_at) {
        const fs::path log = dir_.path() / "calls.log";
        std::vector<std::string> command{
            // The leak checker stops the world through ptrace, which a traced program cannot do.
            "env",    "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1",
            "strace", "-qq",
            "-s",     "4096",
            "-e",     "signal=none",
            "-e",     std::string("trace=") + kChangingCalls,
            "-o",     log.string()};
        if (kill_at) {
            command.insert(command.end(), {"-e", "inject=" + kill_at->name + ":signal=KILL:when=" +
                                                     std::to_string(kill_at->ordinal)});
        }
        command.insert(command.end(), {STORE_WRITE_PROGRAM, "start", root().string()});
        const auto outcome = testing::run_command(command);
        std::vector<std::string> lines;
        std::istringstream in(testing::read_file(log));
        for (std::string line; std::getline(in, line);) {
            if (line.find('(') != std::string::npos) lines.push_back(line);
        }
        if (kill_at) {
            // strace ends as its program did, by the signal; the call it was killed on has no
            // result.
            EXPECT_EQ(outcome.exit_code, -1) << outcome.output;
            EXPECT_TRUE(!lines.empty() && lines.back().ends_with("= ?")) << outcome.output;
        } else {
            EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
        }
        return lines;
    }

    // The calls of a whole start, each with its place among the calls of its name.
    std::vector<Call> calls_of_a_start(const Before& before) {
        lay_out(before);
        std::vector<Call> calls;
        std::map<std::string, int> seen;
        const std::regex name_at_start("^([a-z0-9_]+)\\(");
        for (const std::string& line : traced_start(std::nullopt)) {
            std::smatch name;
            if (!std::regex_search(line, name, name_at_start)) continue;
            calls.push_back({name[1].str(), ++seen[name[1].str()], line});
        }
        return calls;
    }

    // The call as a row's name: its text up to its result, the store's folder left out.
    std::string shown(const Call& call) const {
        std::string text = without_result(call.line);
        const std::string prefix = root().string() + "/";
        for (std::size_t at; (at = text.find(prefix)) != std::string::npos;) {
            text.erase(at, prefix.size());
        }
        return text;
    }

    // Where the served bundle stands after a start's reconciliation; empty when all is well.
    std::string served_unconfirmed(const std::optional<std::string>& on_probation,
                                   const std::set<std::string>& confirmed) const {
        const std::optional<std::string> served = active_version(paths_);
        if (on_probation) {
            if (served != on_probation) return "the bundle on probation is not the one served";
            return {};
        }
        if (served && !confirmed.contains(*served)) {
            return *served + " is served unconfirmed, and no watchdog looks at it";
        }
        return {};
    }

    // The starts after the cut: P, on probation, never confirms, and is rolled back at the second
    // watchdog step; then the bundle confirmed before is served, whole.
    void starts_after_the_cut(const Before& before, const std::string& row) {
        for (int start = 1; start <= 3; ++start) {
            SCOPED_TRACE("start " + std::to_string(start) + " after the cut");
            remove_bundle_state_leftover(root());
            const std::optional<std::string> on_probation = reconcile_bundles_on_start(paths_);
            clear_leftovers_at_start(paths_);
            EXPECT_EQ(served_unconfirmed(on_probation, before.confirmed), "") << row;
            if (before.back_to) {
                EXPECT_EQ(read_file(root() / *before.back_to / "index.html"),
                          "<p>" + *before.back_to + "</p>")
                    << row << ": the confirmed bundle is gone";
            }
            if (start < 3) {
                EXPECT_EQ(on_probation, kP) << row;
                // The watchdog step of that start, as the web-bundle task runs it.
                if (on_probation) (void)check_boot_probation(paths_, gate_);
            } else {
                EXPECT_EQ(on_probation, std::nullopt) << row;
                EXPECT_EQ(active_version(paths_), before.back_to) << row;
            }
        }
    }

    testing::TempDir dir_;
    WebBundlePaths paths_;
    StoreGate gate_;
};

TEST_F(PromotionCut, AStartKilledAtAnyWriteOfThePromotionServesOnlyConfirmedOrProbation) {
    const std::vector<Before> befores{
        {"C confirmed, B before it",
         {{Marker::Current, kC}, {Marker::Previous, kB}},
         {},
         {kB, kC},
         kC},
        {"C on probation, B before it",
         {{Marker::Current, kC}, {Marker::Probation, kC}, {Marker::Previous, kB}},
         {},
         {kB},
         kB},
        {"C on probation with one strike, B before it",
         {{Marker::Current, kC}, {Marker::Probation, kC}, {Marker::Previous, kB}},
         "1",
         {kB},
         kB},
        {"C on probation, nothing before it",
         {{Marker::Current, kC}, {Marker::Probation, kC}},
         {},
         {},
         std::nullopt},
    };
    for (const Before& before : befores) {
        SCOPED_TRACE(before.what);

        const std::vector<Call> calls = calls_of_a_start(before);
        // Every write of the promotion is among the calls a kill lands on: the three markers
        // written (renamed into place), "strikes" and "pending" removed.
        std::string all;
        for (const Call& call : calls) all += shown(call) + "\n";
        for (const std::string marker : {"previous", "probation", "current"}) {
            const bool renamed = std::any_of(calls.begin(), calls.end(), [&](const Call& call) {
                return call.name.starts_with("rename") &&
                       call.line.find('"' + marker + ".tmp\"") != std::string::npos &&
                       call.line.find('"' + marker + "\")") != std::string::npos;
            });
            // "previous" is removed instead where nothing is kept to go back to.
            const bool removed = all.find("unlink(\"" + marker + "\")") != std::string::npos;
            EXPECT_TRUE(renamed || (marker == "previous" && removed)) << marker << " not written:\n"
                                                                      << all;
        }
        for (const std::string removed : {"unlink(\"strikes\")", "unlink(\"pending\")"}) {
            EXPECT_NE(all.find(removed), std::string::npos) << removed << " not made:\n" << all;
        }

        for (std::size_t i = 0; i < calls.size(); ++i) {
            const Call& call = calls[i];
            const std::string row = "killed on entry to call " + std::to_string(i + 1) + " of " +
                                    std::to_string(calls.size()) + ", " + shown(call);
            SCOPED_TRACE(row);
            lay_out(before);
            const std::vector<std::string> made = traced_start(call);
            // The kill landed on that very call: the same calls led up to it.
            ASSERT_FALSE(made.empty());
            EXPECT_EQ(without_result(made.back()), without_result(call.line));
            starts_after_the_cut(before, row);
        }
        // And the start that was not cut short.
        lay_out(before);
        (void)traced_start(std::nullopt);
        starts_after_the_cut(before, "not killed");
    }
}

}  // namespace
}  // namespace tavro::web_bundle
