/*
 * Renders the command reference from a template: each CommandRow becomes one pipe-delimited
 * Markdown line of eight cells (name, mode, injected values, arguments, result, error form,
 * windows, module), and the row count and the joined rows replace the first "@COUNT@" and "@ROWS@"
 * in the template. The helpers only build strings; the single failure is a template missing a
 * placeholder.
 */
#include "command_docs.h"

namespace tavro::tools {
namespace {

constexpr std::string_view kCountPlaceholder = "@COUNT@";
constexpr std::string_view kRowsPlaceholder = "@ROWS@";

// Joins the injected values with "; ", or gives "none" for an empty list; only State values carry
// a parameter name and type, shown as "`name`: `type`".
std::string describe_injected(const CommandRow& command) {
    if (command.injected.empty()) return "none";
    std::string out;
    for (const InjectedValue& value : command.injected) {
        if (!out.empty()) out += "; ";
        switch (value.kind) {
            case InjectedKind::App:
                out += "`app`";
                break;
            case InjectedKind::RawRequest:
                out += "raw request (body and headers)";
                break;
            case InjectedKind::State:
                out += "`" + std::string(value.param_name) + "`: `" + std::string(value.type) + "`";
                break;
        }
    }
    return out;
}

// Joins the arguments with "; " (two arguments a and b give "`a`: …; `b`: …"), adding the record
// type after the kind only when it is non-empty; an empty list gives "none".
std::string describe_args(const CommandRow& command) {
    if (command.args.empty()) return "none";
    std::string out;
    for (const CommandArg& arg : command.args) {
        if (!out.empty()) out += "; ";
        out += "`" + std::string(arg.name) + "`: " + std::string(to_string(arg.kind));
        if (!arg.record_type.empty()) out += " `" + std::string(arg.record_type) + "`";
    }
    return out;
}

// Only MainAndDocs adds the doc-* windows; every other value renders as "main".
std::string_view describe_windows(WindowAccess windows) {
    return windows == WindowAccess::MainAndDocs ? "main, doc-*" : "main";
}

std::string render_rows(std::span<const CommandRow> table) {
    std::string out;
    for (const CommandRow& command : table) {
        out += "| `" + std::string(command.name) + "` | " + std::string(to_string(command.mode)) +
               " | " + describe_injected(command) + " | " + describe_args(command) + " | " +
               std::string(command.result) + " | " + std::string(to_string(command.error_form)) +
               " | " + std::string(describe_windows(command.windows)) + " | " +
               std::string(command.module) + " |\n";
    }
    return out;
}

// Replaces only the first occurrence; a second copy of the placeholder stays in the output
// verbatim.
Status replace_once(std::string& text, std::string_view placeholder, std::string_view value) {
    const std::size_t at = text.find(placeholder);
    if (at == std::string::npos) {
        return fail("the template has no " + std::string(placeholder) + " placeholder");
    }
    text.replace(at, placeholder.size(), value);
    return {};
}

}  // namespace

Result<std::string> render_command_docs(std::string_view markdown_template,
                                        std::span<const CommandRow> table) {
    std::string out(markdown_template);
    // The count is substituted before the rows, so text inside the rendered rows is never searched
    // for "@COUNT@"; an empty table gives "0" and no rows.
    TAVRO_TRY(replace_once(out, kCountPlaceholder, std::to_string(table.size())));
    TAVRO_TRY(replace_once(out, kRowsPlaceholder, render_rows(table)));
    return out;
}

}  // namespace tavro::tools
