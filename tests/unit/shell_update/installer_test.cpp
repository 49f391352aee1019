// The installer: telling the kinds apart, choosing the executable inside a ZIP under the rules of
// bundle installation, putting it in place of the installed program, and shell_update_apply around
// it — real files in a temporary folder.
#include "shell_update/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "commands/product_router.h"
#include "shell_update/shell_update.h"
#include "shell_update/shell_update_commands.h"
#include "support/road_fixture.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace tavro::shell_update {
namespace {

namespace fs = std::filesystem;
using testing::deflated;
using testing::stored;

const std::string kElf = std::string(
                             "\x7f"
                             "ELF",
                             4) +
                         "\x02\x01\x01 new program";

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The executable an installer gives, or its error.
std::string executable_of(const std::string& installer, std::uint64_t cap = 1 << 20) {
    std::vector<std::uint8_t> storage;
    const auto executable = executable_from_installer(bytes_of(installer), cap, storage);
    if (!executable) return "error:" + executable.error();
    return std::string(executable->begin(), executable->end());
}

TEST(InstallerKind, IsToldByTheFirstBytes) {
    struct Case {
        std::string bytes;
        InstallerKind kind;
    };
    const std::vector<Case> cases{
        {kElf, InstallerKind::Executable},
        {std::string("PK\x03\x04", 4), InstallerKind::Zip},
        {std::string("PK\x05\x06", 4), InstallerKind::Zip},
        {std::string("PK\x07\x08", 4), InstallerKind::Zip},
        {std::string("PK00PK\x03\x04", 8), InstallerKind::Zip},
        {"MZ\x90", InstallerKind::Unknown},
        {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), InstallerKind::Unknown},
        {"PK\x01\x02", InstallerKind::Unknown},
        {"\x7f"
         "EL",
         InstallerKind::Unknown},
        {"", InstallerKind::Unknown},
    };
    for (const Case& c : cases) EXPECT_EQ(installer_kind(bytes_of(c.bytes)), c.kind) << c.bytes;
    EXPECT_EQ(executable_of("#!/bin/sh\n"), "error:invalid updater binary format");
}

TEST(InstallerZip, TakesTheFirstTopLevelExecutableByName) {
    struct Case {
        std::string what;
        std::vector<testing::ZipEntry> entries;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"sorted by name, not by place",
         {deflated("b-tavro", kElf + "b"), stored("a-tavro", kElf + "a")},
         kElf + "a"},
        {"files that are not executables are passed over",
         {stored("README", "read me"), deflated("tavro", kElf)},
         kElf},
        {"nothing below the top counts",
         {stored("bin/"), deflated("bin/tavro", kElf)},
         "error:binary for the current target not found in the archive"},
        {"no executable at all",
         {stored("README", "x")},
         "error:binary for the current target not found in the archive"},
        {"an unsafe name refuses the archive",
         {stored("../tavro", kElf), stored("tavro", kElf)},
         "error:installer archive: unsafe path `../tavro`"},
        {"an encrypted entry",
         {testing::ZipEntry{.name = "tavro",
                            .data = kElf,
                            .method = testing::ZipEntry::Method::Stored,
                            .flags = 1}},
         "error:installer archive: unsupported Zip archive: Password required to decrypt file"},
        {"a wrong checksum",
         {testing::ZipEntry{.name = "tavro", .data = kElf, .crc = 7}},
         "error:installer archive: Invalid checksum"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(executable_of(testing::build_zip(c.entries)), c.expected) << c.what;
    }
    EXPECT_EQ(executable_of(testing::build_zip({stored("tavro", kElf)}), 10),
              "error:installer archive: tavro: larger than 10 bytes");
    // Only the program counts against the cap: a larger file of another kind before it is passed
    // over.
    EXPECT_EQ(executable_of(testing::build_zip({deflated("data.pak", std::string(100'000, 'd')),
                                                stored("tavro", kElf)}),
                            kElf.size()),
              kElf);
    EXPECT_EQ(
        executable_of(std::string("PK\x03\x04 broken", 10)).rfind("error:installer archive: ", 0),
        0U);
}

TEST(InstallExecutable, ReplacesTheTargetInOneStepAsAnExecutable) {
    testing::TempDir dir;
    const fs::path target = dir.path() / "tavro";
    testing::write_file(target, "old program");
    ::chmod(target.c_str(), 0700);
    // What an install that was killed before its rename left, and what is not ours.
    testing::write_file(dir.path() / ".tavro.update-AAAAAAAAAAA", "half a program");
    testing::write_file(dir.path() / ".other.update-AAAAAAAAAAA", "another program's");
    fs::create_directory(dir.path() / ".tavro.update-folder");
    const mode_t old_umask = ::umask(0077);
    const auto installed = install_executable(bytes_of(kElf), target);
    ::umask(old_umask);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(testing::read_file(target), kElf);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755U);
    // Nothing of this program's installs is left beside it.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"tavro", ".other.update-AAAAAAAAAAA",
                                            ".tavro.update-folder"}));
}

TEST(InstallExecutable, AnUnwritableFolderIsTheSystemsTextAndChangesNothing) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
    testing::TempDir dir;
    const fs::path folder = dir.path() / "ro";
    fs::create_directory(folder);
    testing::write_file(folder / "tavro", "old program");
    ::chmod(folder.c_str(), 0555);
    const auto installed = install_executable(bytes_of(kElf), folder / "tavro");
    ::chmod(folder.c_str(), 0755);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().rfind("create " + folder.string() + "/.tavro.update-", 0), 0U)
        << installed.error();
    EXPECT_NE(installed.error().find(": Permission denied"), std::string::npos);
    EXPECT_EQ(testing::read_file(folder / "tavro"), "old program");
}

class ShellUpdateApply : public testing::RoadFixture {
protected:
    void SetUp() override {
        router_.emplace();
        register_shell_update_commands(*router_);
        start(*router_);
        testing::write_file(target_, "old program");
        UpdaterSettings settings;
        settings.install_target = [this]() -> Result<fs::path> { return target_; };
        shell_ = std::make_shared<ShellUpdate>(std::move(settings));
        app_->manage(shell_);
    }

    void ready(const std::string& installer) {
        **shell_->downloaded.lock() =
            DownloadedUpdate{AvailableUpdate{"0.1.14", *Url::parse("https://tavro.im/x"), "sig"},
                             std::vector<std::uint8_t>(installer.begin(), installer.end())};
        **shell_->status.lock() = ShellUpdateStatus{.version = "0.1.14"};
    }

    testing::TempDir dir_;
    fs::path target_ = dir_.path() / "tavro";
    std::optional<commands::ProductRouter> router_;
    std::shared_ptr<ShellUpdate> shell_;
};

TEST_F(ShellUpdateApply, WithNothingReadyItAnswersFalse) {
    EXPECT_EQ(call("shell_update_apply"), "ok:false");
    // A download without a status is not offered either.
    **shell_->downloaded.lock() =
        DownloadedUpdate{AvailableUpdate{"0.1.14", *Url::parse("https://tavro.im/x"), "sig"}, {}};
    EXPECT_EQ(call("shell_update_apply"), "ok:false");
    EXPECT_FALSE(app_->restart_requested());
}

TEST_F(ShellUpdateApply, AReadyExecutableReplacesTheProgramAndRestartsIt) {
    ready(kElf);
    EXPECT_EQ(call("shell_update_apply"), "ok:true");
    EXPECT_EQ(testing::read_file(target_), kElf);
    EXPECT_TRUE(app_->restart_requested());
}

TEST_F(ShellUpdateApply, AFailedInstallAnswersItsTextAndTheUpdateStaysReady) {
    struct Case {
        std::string installer;
        std::string answer;
    };
    const std::vector<Case> cases{
        {"plain text", "error:\"invalid updater binary format\""},
        {testing::build_zip({stored("README", "x")}),
         "error:\"binary for the current target not found in the archive\""},
    };
    for (const Case& c : cases) {
        ready(c.installer);
        EXPECT_EQ(call("shell_update_apply"), c.answer);
        EXPECT_EQ(testing::read_file(target_), "old program");
        EXPECT_FALSE(app_->restart_requested());
        EXPECT_EQ(call("shell_update_status"), R"(ok:{"kind":"restart","version":"0.1.14"})");
        ASSERT_TRUE(**shell_->downloaded.lock());
    }
    // A location that cannot be written is the system's text; the update stays ready.
    const fs::path installed = target_;
    target_ = installed / "tavro";
    ready(kElf);
    const std::string answer = call("shell_update_apply");
    EXPECT_EQ(answer.rfind("error:\"create " + installed.string() + "/.tavro.update-", 0), 0U)
        << answer;
    EXPECT_NE(answer.find(": Not a directory\""), std::string::npos) << answer;
    EXPECT_FALSE(app_->restart_requested());
    target_ = installed;
    // Fixed on disk, the same update installs on the next call.
    ready(testing::build_zip({stored("tavro", kElf)}));
    EXPECT_EQ(call("shell_update_apply"), "ok:true");
    EXPECT_EQ(testing::read_file(target_), kElf);
}

}  // namespace
}  // namespace tavro::shell_update
