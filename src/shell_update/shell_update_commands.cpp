#include "shell_update/shell_update_commands.h"

#include <memory>
#include <optional>

#include "base/blocking.h"
#include "runtime/app.h"
#include "runtime/command_call.h"
#include "shell_update/installer.h"
#include "shell_update/shell_update.h"

namespace tavro::shell_update {

namespace {

std::optional<ShellUpdateStatus> read_status(ShellUpdate& shell) {
    auto slot = shell.status.lock();
    if (!slot) return std::nullopt;
    return **slot;
}

CommandReply shell_update_status(std::shared_ptr<ShellUpdate> state) {
    const auto status = read_status(*state);
    return status ? CommandReply::value(status_json(*status)) : CommandReply::null();
}

// The installation, under the download's lock: the installer's program over the installed one.
Status install(const ShellUpdate& shell, const DownloadedUpdate& update) {
    if (!shell.settings.install_target) return fail("no install location is known");
    const auto target = TAVRO_TRY(shell.settings.install_target());
    return install_from_installer(update.installer.bytes(),
                                  shell.settings.limits.max_installer_bytes, target);
}

// The apply command, in this order:
//   1. no stored status: false;
//   2. the download's lock poisoned: its text;
//   3. nothing downloaded: false;
//   4. holding that lock, the installation (its failure: its text);
//   5. the restart (its failure: its text); then no answer at all.
CommandReply shell_update_apply(AppHandle app, std::shared_ptr<ShellUpdate> state) {
    // A synchronous command by its row: the answer says whether the downloaded update went in.
    const ScopedAllowBlocking install_and_restart(BlockingAllowed::ShellUpdateApply);
    // 1.
    if (!read_status(*state)) return CommandReply::value(nlohmann::ordered_json(false));
    // 2.-3.
    auto slot = state->downloaded.lock();
    if (!slot) return CommandReply::message(kPoisonedLockText);
    if (!**slot) return CommandReply::value(nlohmann::ordered_json(false));
    // 4.
    if (auto installed = install(*state, ***slot); !installed) {
        return CommandReply::message(installed.error());
    }
    // 5. The process ends; the page is told nothing before it is gone.
    if (auto restarted = app->restart(); !restarted) {
        return CommandReply::message(restarted.error());
    }
    return CommandReply::no_answer();
}

}  // namespace

void register_shell_update_commands(commands::ProductRouter& router) {
    router.add<"shell_update_status">(&shell_update_status);
    router.add<"shell_update_apply">(&shell_update_apply);
}

}  // namespace tavro::shell_update
