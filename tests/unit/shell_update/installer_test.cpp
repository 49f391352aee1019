// The installer: telling the kinds apart, choosing the program inside a ZIP under the rules of
// bundle installation, taking only a program for this machine, putting it in place of the
// installed program, and shell_update_apply around it — real files in a temporary folder.
#include "shell_update/installer.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "commands/product_router.h"
#include "shell_update/elf_program.h"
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

// The running test program's own header: this build's class, byte order and machine.
ElfW(Ehdr) own_header() {
    ElfW(Ehdr) header{};
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pread(fd, &header, sizeof(header), 0), static_cast<ssize_t>(sizeof(header)));
    ::close(fd);
    return header;
}

const std::uint16_t kOwnMachine = own_header().e_machine;
const std::uint16_t kOtherMachine = kOwnMachine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;

// What an ELF file of this build's class and byte order looks like.
struct ElfShape {
    std::uint16_t type = ET_DYN;
    std::uint16_t machine = kOwnMachine;
    bool interpreter = true;  // a PT_INTERP program header
    bool pie_flag = false;    // a dynamic section with DF_1_PIE
    unsigned char elf_class = own_header().e_ident[EI_CLASS];
    std::string body = "new program";
};

// A small ELF file: the header, its program headers, the interpreter's name, the dynamic section
// and a body.
std::string elf_file(const ElfShape& shape) {
    std::vector<ElfW(Phdr)> programs;
    std::string tail;
    const std::size_t table = sizeof(ElfW(Ehdr));
    const std::size_t count = (shape.interpreter ? 1 : 0) + (shape.pie_flag ? 1 : 0);
    std::size_t at = table + count * sizeof(ElfW(Phdr));
    if (shape.interpreter) {
        const std::string name = "/lib64/ld-linux-x86-64.so.2";
        ElfW(Phdr) interpreter{};
        interpreter.p_type = PT_INTERP;
        interpreter.p_offset = at;
        interpreter.p_filesz = name.size() + 1;
        programs.push_back(interpreter);
        tail += name + '\0';
        at += name.size() + 1;
    }
    if (shape.pie_flag) {
        const ElfW(Dyn) entries[] = {{.d_tag = DT_FLAGS_1, .d_un = {.d_val = DF_1_PIE}},
                                     {.d_tag = DT_NULL, .d_un = {.d_val = 0}}};
        ElfW(Phdr) dynamic{};
        dynamic.p_type = PT_DYNAMIC;
        dynamic.p_offset = at;
        dynamic.p_filesz = sizeof(entries);
        programs.push_back(dynamic);
        tail.append(reinterpret_cast<const char*>(entries), sizeof(entries));
    }
    ElfW(Ehdr) header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = shape.elf_class;
    header.e_ident[EI_DATA] = own_header().e_ident[EI_DATA];
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = shape.type;
    header.e_machine = shape.machine;
    header.e_version = EV_CURRENT;
    header.e_phoff = programs.empty() ? 0 : table;
    header.e_ehsize = sizeof(ElfW(Ehdr));
    header.e_phentsize = sizeof(ElfW(Phdr));
    header.e_phnum = static_cast<std::uint16_t>(programs.size());
    std::string out(reinterpret_cast<const char*>(&header), sizeof(header));
    for (const auto& program : programs) {
        out.append(reinterpret_cast<const char*>(&program), sizeof(program));
    }
    return out + tail + shape.body;
}

// A position-independent executable, as compilers make programs now.
const std::string kProgram = elf_file({});

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string read_whole(const fs::path& path) {
    return testing::read_file(path);
}

// What the installer puts in place of a program, or its error.
std::string installed_from(const std::string& installer, std::uint64_t cap = 1 << 20) {
    testing::TempDir dir;
    const fs::path target = dir.path() / "tavro";
    testing::write_file(target, "old program");
    const auto installed = install_from_installer(bytes_of(installer), cap, target);
    if (!installed) {
        EXPECT_EQ(read_whole(target), "old program");
        return "error:" + installed.error();
    }
    return read_whole(target);
}

TEST(InstallerKind, IsToldByTheFirstBytes) {
    struct Case {
        std::string bytes;
        InstallerKind kind;
    };
    const std::vector<Case> cases{
        {kProgram, InstallerKind::Executable},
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
    EXPECT_EQ(installed_from("#!/bin/sh\n"), "error:invalid updater binary format");
}

// Only a program for this machine replaces the installed one: shell updates have no rollback, and
// a file that does not run would leave the user without a program.
TEST(InstallerProgram, IsAnExecutableOfThisMachine) {
    struct Case {
        std::string what;
        ElfShape shape;
        bool program;
    };
    ElfShape shared_library{.interpreter = false};
    ElfShape other_machine{.machine = kOtherMachine};
    ElfShape other_class{.elf_class = own_header().e_ident[EI_CLASS] == ELFCLASS64
                                          ? static_cast<unsigned char>(ELFCLASS32)
                                          : static_cast<unsigned char>(ELFCLASS64)};
    const std::vector<Case> cases{
        {"a position-independent executable", ElfShape{}, true},
        {"a static position-independent executable",
         ElfShape{.interpreter = false, .pie_flag = true}, true},
        {"a fixed-address executable", ElfShape{.type = ET_EXEC, .interpreter = false}, true},
        {"a shared library", shared_library, false},
        {"a build for another machine", other_machine, false},
        {"a build of the other class", other_class, false},
        {"an object file", ElfShape{.type = ET_REL, .interpreter = false}, false},
        {"a core dump", ElfShape{.type = ET_CORE}, false},
    };
    for (const Case& c : cases) {
        const std::string file = elf_file(c.shape);
        EXPECT_EQ(is_program_for_this_machine(zip::MemorySource(bytes_of(file))), c.program)
            << c.what;
        EXPECT_EQ(installed_from(file), c.program ? file : "error:invalid updater binary format")
            << c.what;
    }
    // A header cut short, and program headers that lie beyond the file.
    EXPECT_EQ(installed_from(kProgram.substr(0, kElfHeaderSize - 1)),
              "error:invalid updater binary format");
    EXPECT_EQ(installed_from(kProgram.substr(0, kElfHeaderSize + 4)),
              "error:invalid updater binary format");
}

// Real files: this test program is an executable, the zlib it is linked with a shared library.
TEST(InstallerProgram, TellsARealProgramFromARealLibrary) {
    const auto judged = [](const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        struct stat info {};
        EXPECT_EQ(::fstat(fd, &info), 0);
        const bool program = is_program_for_this_machine(
            zip::FileSource(fd, static_cast<std::uint64_t>(info.st_size)));
        ::close(fd);
        return program;
    };
    EXPECT_TRUE(judged("/proc/self/exe"));
    Dl_info zlib{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&zlibVersion), &zlib), 0);
    ASSERT_NE(zlib.dli_fname, nullptr);
    EXPECT_FALSE(judged(zlib.dli_fname)) << zlib.dli_fname;
}

TEST(InstallerZip, TakesTheFirstTopLevelProgramByName) {
    const std::string library = elf_file({.interpreter = false, .body = "a library"});
    const std::string foreign = elf_file({.machine = kOtherMachine, .body = "another machine's"});
    struct Case {
        std::string what;
        std::vector<testing::ZipEntry> entries;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"sorted by name, not by place",
         {deflated("b-tavro", kProgram + "b"), stored("a-tavro", kProgram + "a")},
         kProgram + "a"},
        {"files that are not programs are passed over",
         {stored("README", "read me"), deflated("tavro", kProgram)},
         kProgram},
        {"a library that sorts first is passed over",
         {deflated("libx.so", library), deflated("tavro", kProgram)},
         kProgram},
        {"a build for another machine is passed over",
         {stored("a-tavro", foreign), stored("b-tavro", kProgram)},
         kProgram},
        {"nothing below the top counts",
         {stored("bin/"), deflated("bin/tavro", kProgram)},
         "error:binary for the current target not found in the archive"},
        {"no program at all",
         {stored("README", "x"), deflated("libx.so", library), stored("tavro", foreign)},
         "error:binary for the current target not found in the archive"},
        {"an unsafe name refuses the archive",
         {stored("../tavro", kProgram), stored("tavro", kProgram)},
         "error:installer archive: unsafe path `../tavro`"},
        {"an encrypted entry",
         {testing::ZipEntry{.name = "tavro",
                            .data = kProgram,
                            .method = testing::ZipEntry::Method::Stored,
                            .flags = 1}},
         "error:installer archive: unsupported Zip archive: Password required to decrypt file"},
        {"a wrong checksum",
         {testing::ZipEntry{.name = "tavro", .data = kProgram, .crc = 7}},
         "error:installer archive: Invalid checksum"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(installed_from(testing::build_zip(c.entries)), c.expected) << c.what;
    }
    EXPECT_EQ(installed_from(testing::build_zip({stored("tavro", kProgram)}), 10),
              "error:installer archive: tavro: larger than 10 bytes");
    // Only the program counts against the cap: a larger file of another kind before it is passed
    // over.
    EXPECT_EQ(installed_from(testing::build_zip({deflated("data.pak", std::string(100'000, 'd')),
                                                 stored("tavro", kProgram)}),
                             kProgram.size()),
              kProgram);
    EXPECT_EQ(
        installed_from(std::string("PK\x03\x04 broken", 10)).rfind("error:installer archive: ", 0),
        0U);
}

TEST(InstallFromInstaller, ReplacesTheTargetInOneStepAsAnExecutable) {
    testing::TempDir dir;
    const fs::path target = dir.path() / "tavro";
    testing::write_file(target, "old program");
    ::chmod(target.c_str(), 0700);
    // What an install that was killed before its rename left, and what is not ours.
    testing::write_file(dir.path() / ".tavro.update-AAAAAAAAAAA", "half a program");
    testing::write_file(dir.path() / ".other.update-AAAAAAAAAAA", "another program's");
    fs::create_directory(dir.path() / ".tavro.update-folder");
    for (const std::string& installer :
         {kProgram, testing::build_zip({stored("README", "x"), deflated("tavro", kProgram)})}) {
        testing::write_file(target, "old program");
        const mode_t old_umask = ::umask(0077);
        const auto installed = install_from_installer(bytes_of(installer), 1 << 20, target);
        ::umask(old_umask);
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_EQ(testing::read_file(target), kProgram);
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
    // An archive without a program leaves nothing beside the target either.
    EXPECT_FALSE(install_from_installer(bytes_of(testing::build_zip({stored("README", "x")})),
                                        1 << 20, target));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

TEST(InstallFromInstaller, AnUnwritableFolderIsTheSystemsTextAndChangesNothing) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
    testing::TempDir dir;
    const fs::path folder = dir.path() / "ro";
    fs::create_directory(folder);
    testing::write_file(folder / "tavro", "old program");
    ::chmod(folder.c_str(), 0555);
    const auto installed = install_from_installer(bytes_of(kProgram), 1 << 20, folder / "tavro");
    ::chmod(folder.c_str(), 0755);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().rfind("create " + folder.string() + "/.tavro.update-", 0), 0U)
        << installed.error();
    EXPECT_NE(installed.error().find(": Permission denied"), std::string::npos);
    EXPECT_EQ(testing::read_file(folder / "tavro"), "old program");
}

// A downloaded installer lives in a file of its own that no one can open by name.
TEST(InstallerFileTest, IsAPrivateFileWithoutAName) {
    testing::TempDir dir;
    auto file = InstallerFile::create(dir.path() / "downloads");
    ASSERT_TRUE(file) << file.error();
    EXPECT_TRUE(file->bytes().empty());
    ASSERT_TRUE(file->append(bytes_of("first ")));
    ASSERT_TRUE(file->append(bytes_of("second")));
    ASSERT_TRUE(file->finish());
    EXPECT_EQ(std::string(file->bytes().begin(), file->bytes().end()), "first second");
    // In the folder given, with nothing in it to open.
    EXPECT_TRUE(fs::is_empty(dir.path() / "downloads"));
    const fs::path held = fs::read_symlink("/proc/self/fd/" + std::to_string(file->fd()));
    EXPECT_EQ(held.string().rfind((dir.path() / "downloads").string() + "/", 0), 0U) << held;
    EXPECT_NE(held.string().find("(deleted)"), std::string::npos) << held;
    struct stat info {};
    ASSERT_EQ(::fstat(file->fd(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600U);
    // A place where no folder can be made is the system's text.
    testing::write_file(dir.path() / "a-file", "x");
    EXPECT_FALSE(InstallerFile::create(dir.path() / "a-file" / "downloads"));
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
        // What the assembly's restart would start, and whether it can.
        app_->set_relauncher([this]() -> Status {
            ++starts_;
            if (start_failure_) return fail(*start_failure_);
            return {};
        });
    }

    void ready(const std::string& installer) {
        auto file = InstallerFile::create(dir_.path() / "downloads");
        ASSERT_TRUE(file) << file.error();
        ASSERT_TRUE(file->append(bytes_of(installer)));
        ASSERT_TRUE(file->finish());
        **shell_->downloaded.lock() = DownloadedUpdate{
            AvailableUpdate{"0.1.14", *Url::parse("https://tavro.im/x"), "sig"}, std::move(*file)};
        **shell_->status.lock() = ShellUpdateStatus{.version = "0.1.14"};
    }

    // The call made, and everything it set off run.
    std::shared_ptr<platform_headless::InvokeRecord> apply() {
        auto record = invoke("shell_update_apply");
        platform_->loop().run_until_idle();
        return record;
    }

    testing::TempDir dir_;
    fs::path target_ = dir_.path() / "tavro";
    std::optional<commands::ProductRouter> router_;
    std::shared_ptr<ShellUpdate> shell_;
    int starts_ = 0;
    std::optional<std::string> start_failure_;
};

TEST_F(ShellUpdateApply, WithNothingReadyItAnswersFalse) {
    EXPECT_EQ(call("shell_update_apply"), "ok:false");
    // A download without a status is not offered either.
    ready(kProgram);
    **shell_->status.lock() = std::nullopt;
    EXPECT_EQ(call("shell_update_apply"), "ok:false");
    EXPECT_FALSE(app_->restart_requested());
    EXPECT_EQ(starts_, 0);
}

// The process ends before any answer is sent.
TEST_F(ShellUpdateApply, AReadyExecutableReplacesTheProgramAndRestartsIt) {
    ready(kProgram);
    const auto record = apply();
    EXPECT_EQ(testing::read_file(target_), kProgram);
    EXPECT_EQ(starts_, 1);
    EXPECT_TRUE(app_->restart_requested());
    EXPECT_EQ(platform_->loop().exit_code(), 0);
    EXPECT_FALSE(record->answered());
}

// A new program that cannot be started leaves this one running, and the page hears why.
TEST_F(ShellUpdateApply, ANewProgramThatCannotStartKeepsThisOneRunning) {
    ready(kProgram);
    start_failure_ = "start " + target_.string() + ": Exec format error";
    EXPECT_EQ(call("shell_update_apply"),
              "error:\"start " + target_.string() + ": Exec format error\"");
    EXPECT_FALSE(app_->restart_requested());
    EXPECT_FALSE(platform_->loop().exit_code().has_value());
    EXPECT_EQ(call("shell_update_status"), R"(ok:{"kind":"restart","version":"0.1.14"})");
    // Once it can start, the same update applies.
    start_failure_.reset();
    const auto record = apply();
    EXPECT_EQ(starts_, 2);
    EXPECT_TRUE(app_->restart_requested());
    EXPECT_FALSE(record->answered());
}

TEST_F(ShellUpdateApply, AFailedInstallAnswersItsTextAndTheUpdateStaysReady) {
    struct Case {
        std::string installer;
        std::string answer;
    };
    const std::vector<Case> cases{
        {"plain text", "error:\"invalid updater binary format\""},
        {elf_file({.machine = kOtherMachine}), "error:\"invalid updater binary format\""},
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
    ready(kProgram);
    const std::string answer = call("shell_update_apply");
    EXPECT_EQ(answer.rfind("error:\"create " + installed.string() + "/.tavro.update-", 0), 0U)
        << answer;
    EXPECT_NE(answer.find(": Not a directory\""), std::string::npos) << answer;
    EXPECT_FALSE(app_->restart_requested());
    EXPECT_EQ(starts_, 0);
    target_ = installed;
    // Fixed on disk, the same update installs on the next call.
    ready(testing::build_zip({stored("tavro", kProgram)}));
    const auto record = apply();
    EXPECT_FALSE(record->answered());
    EXPECT_EQ(testing::read_file(target_), kProgram);
}

}  // namespace
}  // namespace tavro::shell_update
