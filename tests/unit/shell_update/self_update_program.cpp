// A small program that updates itself the way the shell does, for self_update_test.cpp.
//
//   self_update_program <log file> <installer file> [more arguments...]
//
// Its version is the text after "TAVRO-TEST-VERSION:" in the last line of its own file, "0.1.13"
// when there is none (the built program). It appends one line to the log: its version and its
// arguments joined by "|". The old version then has the installer ready as a verified update and
// calls shell_update_apply from its main window's page; its restart starts the installed program
// again with the same arguments (as the assembly does), the loop ends, and it exits 0 when the
// call went unanswered. Any failure exits 1 with a line on standard error.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "commands/product_router.h"
#include "platform/headless/headless_platform.h"
#include "platform/linux/relaunch.h"
#include "runtime/command_router.h"
#include "shell_update/shell_update.h"
#include "shell_update/shell_update_commands.h"

namespace {

using namespace tavro;

constexpr std::string_view kVersionMark = "TAVRO-TEST-VERSION:";

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

std::string own_version() {
    const auto self = platform_linux::own_executable();
    if (!self) return "unknown";
    std::string bytes = read_all(self->string());
    // Only a last line of its own names a version: the mark's text also lies inside the program.
    if (bytes.empty() || bytes.back() != '\n') return "0.1.13";
    bytes.pop_back();
    const std::size_t line = bytes.rfind('\n');
    const std::string_view last =
        std::string_view(bytes).substr(line == std::string::npos ? 0 : line + 1);
    if (!last.starts_with(kVersionMark)) return "0.1.13";
    return std::string(last.substr(kVersionMark.size()));
}

// The log, once the arguments are read: a failure goes there too, for the test to see.
std::string log_path;

int failed(const std::string& what) {
    std::fprintf(stderr, "self_update_program: %s\n", what.c_str());
    if (!log_path.empty()) std::ofstream(log_path, std::ios::app) << "failed: " << what << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() < 3) return failed("usage: <log file> <installer file> ...");
    const std::string version = own_version();
    log_path = args[1];
    {
        std::string line = version;
        for (std::size_t i = 1; i < args.size(); ++i) line += "|" + args[i];
        std::ofstream log(args[1], std::ios::app);
        log << line << "\n";
    }
    if (version != "0.1.13") return 0;

    auto headless = platform_headless::make_headless_app();
    AppHandle app = headless.app;
    commands::ProductRouter router;
    shell_update::register_shell_update_commands(router);
    app->set_command_handler(make_command_handler(app, router));
    if (auto window = app->create_window({.label = "main", .url = "app://localhost/"}); !window) {
        return failed(window.error());
    }
    // Found before the file is replaced, as the program does at start-up.
    const auto executable = platform_linux::installed_executable();
    if (!executable) return failed(executable.error());
    shell_update::UpdaterSettings settings;
    settings.install_target = [executable] { return executable; };
    auto shell = std::make_shared<shell_update::ShellUpdate>(std::move(settings));
    const std::string installer = read_all(args[2]);
    auto file = shell_update::InstallerFile::create(std::filesystem::path(args[2]).parent_path());
    if (!file) return failed(file.error());
    const std::span<const std::uint8_t> bytes(
        reinterpret_cast<const std::uint8_t*>(installer.data()), installer.size());
    if (auto written = file->append(bytes); !written) return failed(written.error());
    if (auto mapped = file->finish(); !mapped) return failed(mapped.error());
    **shell->downloaded.lock() = shell_update::DownloadedUpdate{
        shell_update::AvailableUpdate{"0.1.14", *Url::parse("https://tavro.im/files/tavro"), ""},
        std::move(*file)};
    **shell->status.lock() = shell_update::ShellUpdateStatus{.version = "0.1.14"};
    app->manage(shell);
    // What the assembly's restart does, without a single-instance guard.
    app->set_relauncher(
        [executable, args] { return platform_linux::start_detached(*executable, args); });

    // The page calls once the loop runs, as a page of the program does.
    std::shared_ptr<platform_headless::InvokeRecord> call;
    app->post_to_main([&] {
        call = headless.platform->window("main")->headless_webview().page_invoke(
            "shell_update_apply", platform::JsonPayload{"{}"});
    });
    const int exit_code = app->run();
    if (!app->restart_requested()) {
        return failed("no restart; the answer was " +
                      (call && call->answered() ? std::string("given") : std::string("not given")));
    }
    if (call == nullptr || call->answered()) return failed("the page heard an answer");
    app->shutdown();
    return exit_code;
}
