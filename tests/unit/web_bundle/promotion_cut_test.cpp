// A start that promotes a pending bundle, killed at each of its calls that change the store: the
// start runs in a process of its own (store_write_program.cpp) under strace, which delivers SIGKILL
// on entry to one chosen call, so the call never runs and everything before it has. What the kill
// left is then started again, and the new bundle fails over the two starts after that. In every
// row the bundle served at a start is confirmed or on probation (the watchdog looks at it), and the
// bundle that was confirmed before the promotion is the one served once the new one has failed.
#include <gtest/gtest.h>
#include <unistd.h>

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
#include "web_bundle/bundle_version.h"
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

// The kills stand for a process killed, not for a power cut: what the store flushes need not
// reach a disk, and on a memory file system the many flushes of the rows cost nothing.
fs::path memory_folder_if_any() {
    std::error_code error;
    const fs::path shared_memory = "/dev/shm";
    if (fs::is_directory(shared_memory, error) && ::access(shared_memory.c_str(), W_OK) == 0) {
        return shared_memory;
    }
    return fs::temp_directory_path();
}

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
        return traced("start", kill_at);
    }

    // `operation` of store_write_program on the store as it is, traced as `traced_start` says.
    std::vector<std::string> traced(const std::string& operation,
                                    const std::optional<Call>& kill_at) {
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
        command.insert(command.end(), {STORE_WRITE_PROGRAM, operation, root().string()});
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
        return calls_of("start");
    }

    // The calls of a whole `operation` on the store as it is (which it changes).
    std::vector<Call> calls_of(const std::string& operation) {
        std::vector<Call> calls;
        std::map<std::string, int> seen;
        const std::regex name_at_start("^([a-z0-9_]+)\\(");
        for (const std::string& line : traced(operation, std::nullopt)) {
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

    // What decides the bundle a later start serves: the markers and "strikes" with their texts,
    // the names in the root, and which folders hold index.html. Left out: "state.json" (it
    // records a failure, it never decides one), the temporaries of a write (the next write of
    // that name replaces them) and what a deletion left inside a folder on its way out (a start
    // deletes it).
    std::string store_text() const {
        std::vector<std::string> entries;
        for (const auto& entry : fs::directory_iterator(root())) {
            const std::string name = entry.path().filename().string();
            std::string line = name;
            if (name == "state.json" || name.ends_with(".tmp")) continue;
            if (entry.is_regular_file()) line += " = " + read_file(entry.path());
            if (is_bundle_version(name) && fs::is_regular_file(entry.path() / "index.html")) {
                line += "/index.html";
            }
            entries.push_back(std::move(line));
        }
        std::sort(entries.begin(), entries.end());
        std::string text;
        for (const std::string& line : entries) text += line + "\n";
        return text;
    }

    // Whether a kill on entry to `call` leaves what a kill at another row leaves, so that a row of
    // its own would only repeat that one: a flush (the next call's row, or the whole run's after
    // the last), and the end of the deletion of a folder already renamed out of the store's names
    // (removing it, or the folder left empty: the row of the deletion's first call, since every
    // start deletes such a folder whatever it still holds).
    static bool repeats_another_row(const Call& call) {
        if (call.name == "fsync" || call.name == "fdatasync" || call.name == "syncfs") return true;
        return (call.name == "unlink" || call.name == "rmdir") &&
               without_result(call.line).ends_with(".partial\")");
    }

    // The store as it is now, kept aside as `name`, and put back in its place.
    void keep_store(const std::string& name) {
        fs::remove_all(kept(name));
        fs::create_directories(kept(name).parent_path());
        fs::copy(root(), kept(name), fs::copy_options::recursive);
    }
    void put_store_back(const std::string& name) {
        fs::remove_all(root());
        fs::copy(kept(name), root(), fs::copy_options::recursive);
    }
    fs::path kept(const std::string& name) const { return dir_.path() / "kept" / name; }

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
                EXPECT_EQ(on_probation, std::string(kP)) << row;
                // The watchdog step of that start, as the web-bundle task runs it.
                if (on_probation) (void)check_boot_probation(paths_, gate_);
            } else {
                EXPECT_EQ(on_probation, std::nullopt) << row;
                EXPECT_EQ(active_version(paths_), before.back_to) << row;
            }
        }
    }

    testing::TempDir dir_{memory_folder_if_any()};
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

// Two cuts in a row: the watchdog's rollback of C killed at each of its calls, then the start
// that promotes the pending P killed at each of its own. A rollback cut short may leave the count
// that made it ("strikes" 2) after it has removed "probation"; P, once on probation, is judged by
// its own boot windows only: it is on probation at the next two starts and fails only after them,
// and then B, confirmed before, is served.
TEST_F(PromotionCut, ARollbackAndThenAPromotionCutShortNeverFailTheNewBundleUnserved) {
    const Before before{"C on probation with one strike, B before it",
                        {{Marker::Current, kC}, {Marker::Probation, kC}, {Marker::Previous, kB}},
                        "1",
                        {kB},
                        kB};
    lay_out(before);
    const std::vector<Call> rollback_calls = calls_of("rollback");
    ASSERT_EQ(read_marker(root(), Marker::Current), kB) << "the rollback did not run";

    // Each store a cut of the rollback leaves, with the first cut that left it, kept aside under
    // its number.
    struct Left {
        std::string row;
        std::string kept_as;
    };
    std::map<std::string, Left> left;
    for (std::size_t i = 0; i <= rollback_calls.size(); ++i) {
        const bool cut = i < rollback_calls.size();
        if (cut && repeats_another_row(rollback_calls[i])) continue;
        const std::string row =
            cut ? "the rollback killed on entry to call " + std::to_string(i + 1) + " of " +
                      std::to_string(rollback_calls.size()) + ", " + shown(rollback_calls[i])
                : std::string("the rollback not killed");
        lay_out(before);
        const std::vector<std::string> made =
            traced("rollback", cut ? std::optional<Call>(rollback_calls[i]) : std::nullopt);
        if (cut) {
            ASSERT_FALSE(made.empty()) << row;
            EXPECT_EQ(without_result(made.back()), without_result(rollback_calls[i].line)) << row;
        }
        const std::string kept_as = std::to_string(left.size());
        if (left.try_emplace(store_text(), Left{row, kept_as}).second) keep_store(kept_as);
    }

    for (const auto& [store, rollback] : left) {
        SCOPED_TRACE(rollback.row + "; the store it left:\n" + store);
        put_store_back(rollback.kept_as);
        const std::vector<Call> calls = calls_of("start");
        for (std::size_t i = 0; i <= calls.size(); ++i) {
            const bool cut = i < calls.size();
            if (cut && repeats_another_row(calls[i])) continue;
            const std::string row = cut ? "then the start killed on entry to call " +
                                              std::to_string(i + 1) + " of " +
                                              std::to_string(calls.size()) + ", " + shown(calls[i])
                                        : std::string("then the start not killed");
            SCOPED_TRACE(row);
            put_store_back(rollback.kept_as);
            (void)traced_start(cut ? std::optional<Call>(calls[i]) : std::nullopt);
            starts_after_the_cut(before, row);
        }
    }
}

}  // namespace
}  // namespace tavro::web_bundle
