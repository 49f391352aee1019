// Window capabilities: which windows may call which commands, as config/capabilities/*.json says.
//
// A capability names the windows it is for (label patterns, see glob_pattern.h), whether it covers
// the pages that the application serves itself ("local") and which remote URLs, and the permissions
// it grants, as references into the permission manifests (permission_manifest.h). The application
// commands it grants are not listed in the file: "applicationCommands" picks them from the command
// table's window column ("all", or "documentWindows" for the commands marked for document windows),
// so that a command and its window access are written down once, in the table.
//
// Parsed on the context thread at start-up; a plain value afterwards. `parse` fails with the
// reader's message, or "unknown field `{key}`", or "invalid value ... expected all, documentWindows
// or none".
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "commands/command_table.h"

namespace tavro::config {

struct Capability {
    std::string identifier{};
    std::vector<std::string> windows{};
    std::vector<std::string> webviews{};
    bool local = true;
    std::vector<std::string> remote_urls{};
    // References in order: the file's own, then the "allow-" permissions of the application
    // commands it takes from the table.
    std::vector<std::string> permissions{};

    [[nodiscard]] static Result<Capability> parse(std::string_view json_text,
                                                  std::span<const CommandRow> commands);
};

}  // namespace tavro::config
