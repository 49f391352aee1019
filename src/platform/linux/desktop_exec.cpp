#include "platform/linux/desktop_exec.h"

#include <glib.h>

#include <memory>

namespace tavro::platform_linux {
namespace {

constexpr std::string_view kContext = "Exec";

std::string exec_error(std::string_view what) {
    return with_context(kContext, what);
}

// `value` as one word of the shell's language, as GLib quotes it (g_shell_quote).
void append_quoted(std::string& line, const std::string& value) {
    const std::unique_ptr<gchar, decltype(&g_free)> quoted(g_shell_quote(value.c_str()), &g_free);
    line += quoted.get();
}

// The words of `text` by GLib's shell rules.
Result<std::vector<std::string>> shell_words(const std::string& text) {
    gint count = 0;
    gchar** words = nullptr;
    GError* error = nullptr;
    if (g_shell_parse_argv(text.c_str(), &count, &words, &error) == FALSE) {
        const bool empty = g_error_matches(error, G_SHELL_ERROR, G_SHELL_ERROR_EMPTY_STRING);
        g_error_free(error);
        return fail(exec_error(empty ? "no program" : "unterminated quote or escape"));
    }
    std::vector<std::string> split(words, words + count);
    g_strfreev(words);
    return split;
}

// What a file code stands for. A local target is given as its path to a URL code too, as GIO
// gives it: the file managers we start met the path from GIO, and some take a file URL badly. A
// target with no path (a link) is its URI to every code.
const std::string& target_of(const ExecValues& values) {
    return values.path.empty() ? values.uri : values.path;
}

// Step 1: the line's text with its codes expanded, each value quoted; `target_placed` tells
// whether a file code took the target.
std::string expand_codes(std::string_view exec, const ExecValues& values, bool& target_placed) {
    std::string line;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        if (exec[i] != '%' || i + 1 == exec.size()) {
            line.push_back(exec[i]);
            continue;
        }
        switch (exec[++i]) {
            case 'f':
            case 'F':
            case 'u':
            case 'U':
                if (!target_placed) {
                    target_placed = true;
                    append_quoted(line, target_of(values));
                }
                break;
            case 'd':
            case 'D':
            case 'n':
            case 'N':
                // Retired, but GLib still gives a local target's folder or name here, and the
                // target is taken as by a file code; a link has neither.
                if (!target_placed) {
                    target_placed = true;
                    if (!values.path.empty()) {
                        const bool folder = exec[i] == 'd' || exec[i] == 'D';
                        const std::unique_ptr<gchar, decltype(&g_free)> part(
                            folder ? g_path_get_dirname(values.path.c_str())
                                   : g_path_get_basename(values.path.c_str()),
                            &g_free);
                        append_quoted(line, part.get());
                    }
                }
                break;
            case 'i':
                if (!values.icon.empty()) {
                    line += "--icon ";
                    append_quoted(line, values.icon);
                }
                break;
            case 'c':
                if (!values.name.empty()) append_quoted(line, values.name);
                break;
            case 'k':
                if (!values.desktop_file.empty()) append_quoted(line, values.desktop_file);
                break;
            case '%':
                line.push_back('%');
                break;
            default:
                // Unknown, or the retired %v %m: stands for nothing.
                break;
        }
    }
    return line;
}

}  // namespace

Result<std::vector<std::string>> exec_arguments(std::string_view exec, const ExecValues& values) {
    // The line reaches GLib's parser as a C string: a NUL would end it early, unseen.
    if (exec.find('\0') != std::string_view::npos) return fail(exec_error("a NUL byte"));
    const std::string written(exec);
    const auto as_written = TAVRO_TRY(shell_words(written));
    if (as_written.front().empty()) return fail(exec_error("no program"));
    // 1.
    bool target_placed = false;
    std::string line = expand_codes(written, values, target_placed);
    if (!target_placed) {
        line.push_back(' ');
        append_quoted(line, target_of(values));
    }
    // 2.
    auto arguments = TAVRO_TRY(shell_words(line));
    // A code in the program's word would run what it stands for: the target, or the name.
    if (arguments.front() != as_written.front()) {
        return fail(exec_error("a field code in the program's name"));
    }
    return arguments;
}

}  // namespace tavro::platform_linux
