// The order in which the store's writes reach the device, seen from outside: a program performs
// one write of the store (store_write_program.cpp) under strace, and the test reads the renames,
// removals and flushes it made. What a power cut leaves behind depends on that order alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/bundle_update_fixture.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace tavro::web_bundle {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

constexpr const char* kB = "2026.11.18-1";
constexpr const char* kC = "2026.11.19-1";

// The traced calls of one run of the program, one line each, in the order they were made.
std::vector<std::string> traced_calls(const std::vector<std::string>& program_args,
                                      const fs::path& log) {
    std::vector<std::string> command{
        // The leak checker stops the world through ptrace, which a traced program cannot do.
        "env",
        "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1",
        "strace",
        "-f",
        "-qq",
        "-y",
        "-s",
        "4096",
        "-e",
        "signal=none",
        "-e",
        "trace=unlink,unlinkat,rename,renameat,renameat2,fsync,fdatasync,syncfs",
        "-o",
        log.string(),
        STORE_WRITE_PROGRAM};
    command.insert(command.end(), program_args.begin(), program_args.end());
    const auto outcome = testing::run_command(command);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
    std::vector<std::string> lines;
    std::istringstream in(testing::read_file(log));
    for (std::string line; std::getline(in, line);) {
        if (line.find('(') != std::string::npos && line.find(" = 0") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The first call at or after `from` that holds every one of `parts`.
std::optional<std::size_t> find_call(const std::vector<std::string>& calls,
                                     const std::vector<std::string>& parts, std::size_t from = 0) {
    for (std::size_t i = from; i < calls.size(); ++i) {
        bool all = true;
        for (const std::string& part : parts) all = all && calls[i].find(part) != std::string::npos;
        if (all) return i;
    }
    return std::nullopt;
}

std::string joined(const std::vector<std::string>& calls) {
    std::string out;
    for (const std::string& call : calls) out += call + "\n";
    return out;
}

class StoreWriteOrder : public ::testing::Test {
protected:
    StoreWriteOrder() : root_(dir_.path() / "web-bundles") {}

    void bundle(const std::string& version) {
        write_file(root_ / version / "index.html", "<p>" + version + "</p>");
    }
    void mark(const std::string& name, const std::string& text) { write_file(root_ / name, text); }
    // The root folder's descriptor as strace shows it in a call.
    std::string root_descriptor() const { return "<" + root_.string() + ">)"; }

    testing::TempDir dir_;
    fs::path root_;
    fs::path log_ = dir_.path() / "calls.log";
};

// After a power cut, neither "probation" nor "strikes" comes back to count a strike against a
// bundle whose boot was confirmed.
TEST_F(StoreWriteOrder, AConfirmationFlushesTheRootAfterItsRemovals) {
    bundle(kC);
    mark("current", kC);
    mark("probation", kC);
    mark("strikes", "1");
    const auto calls = traced_calls({"confirm", root_.string()}, log_);
    const auto strikes = find_call(calls, {"unlink", "\"" + (root_ / "strikes").string() + "\""});
    const auto probation =
        find_call(calls, {"unlink", "\"" + (root_ / "probation").string() + "\""});
    ASSERT_TRUE(strikes && probation) << joined(calls);
    EXPECT_TRUE(find_call(calls, {"fsync(", root_descriptor()}, *probation))
        << "no flush of the root after the removals:\n"
        << joined(calls);
    EXPECT_FALSE(fs::exists(root_ / "probation"));
}

// The marker is written only once the bundle's files and its folder's name are on the device.
TEST_F(StoreWriteOrder, AnInstallWritesTheMarkerLast) {
    const std::string zip = testing::build_zip(
        {testing::deflated("index.html", "<p>new</p>"), testing::stored("a/b.js", "b")});
    const fs::path incoming = dir_.path() / "incoming.zip";
    write_file(incoming, zip);
    const auto calls = traced_calls(
        {"install", root_.string(), incoming.string(), kB, testing::hex_digest(zip)}, log_);
    const fs::path unpack = root_ / "staging" / (std::string(kB) + ".partial");
    const auto files_flushed = find_call(calls, {"syncfs(", "<" + unpack.string() + ">)"});
    ASSERT_TRUE(files_flushed) << joined(calls);
    const auto renamed = find_call(
        calls, {"rename", "\"" + unpack.string() + "\"", "\"" + (root_ / kB).string() + "\""},
        *files_flushed);
    ASSERT_TRUE(renamed) << joined(calls);
    const auto marked = find_call(calls, {"rename", "\"pending\""}, *renamed);
    ASSERT_TRUE(marked) << joined(calls);
    const auto folder_flushed = find_call(calls, {"fsync(", root_descriptor()}, *renamed);
    ASSERT_TRUE(folder_flushed) << joined(calls);
    EXPECT_LT(*folder_flushed, *marked) << "the marker came before the folder's name was flushed:\n"
                                        << joined(calls);
    EXPECT_EQ(testing::read_file(root_ / "pending"), kB);
}

// A rollback puts the failure on record before it changes a marker, so a kill anywhere inside it
// never lets a later check install the failed version again.
TEST_F(StoreWriteOrder, ARollbackRecordsTheFailureFirst) {
    bundle(kB);
    bundle(kC);
    mark("current", kC);
    mark("previous", kB);
    mark("probation", kC);
    mark("strikes", "1");
    const auto calls = traced_calls({"rollback", root_.string()}, log_);
    const auto strike = find_call(calls, {"rename", "\"strikes\""});
    ASSERT_TRUE(strike) << joined(calls);
    const auto recorded = find_call(calls, {"rename", "\"state.json\""}, *strike);
    const auto current = find_call(calls, {"rename", "\"current\""}, *strike);
    const auto probation =
        find_call(calls, {"unlink", "\"" + (root_ / "probation").string() + "\""}, *strike);
    ASSERT_TRUE(recorded && current && probation) << joined(calls);
    EXPECT_LT(*recorded, *current) << joined(calls);
    EXPECT_LT(*recorded, *probation) << joined(calls);
    EXPECT_EQ(testing::read_file(root_ / "current"), kB);
    EXPECT_FALSE(fs::exists(root_ / kC));
}

}  // namespace
}  // namespace tavro::web_bundle
