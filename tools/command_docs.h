// docs/commands.md, rendered from a command table and a Markdown template.
//
// The template holds the prose; "@COUNT@" stands for the number of commands and "@ROWS@" for the
// table's rows, one Markdown line each, in table order. Pure functions, any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "runtime/command_row.h"

namespace tavro::tools {

// The document; fails when the template lacks either placeholder.
[[nodiscard]] Result<std::string> render_command_docs(std::string_view markdown_template,
                                                      std::span<const CommandRow> table);

}  // namespace tavro::tools
