#include "platform/linux/desktop_exec.h"

#include <optional>
#include <utility>

namespace tavro::platform_linux {
namespace {

constexpr std::string_view kContext = "Exec";

std::string exec_error(std::string_view what) {
    return with_context(kContext, what);
}

// The arguments of the line with their quoting undone, field codes still in them.
Result<std::vector<std::string>> split_arguments(std::string_view exec) {
    enum class State { Between, Unquoted, Quoted, QuotedEscape };
    State state = State::Between;
    std::vector<std::string> arguments;
    for (const char c : exec) {
        switch (state) {
            case State::Between:
                if (c == ' ') break;
                arguments.emplace_back();
                if (c == '"') {
                    state = State::Quoted;
                } else {
                    arguments.back().push_back(c);
                    state = State::Unquoted;
                }
                break;
            case State::Unquoted:
                if (c == ' ') {
                    state = State::Between;
                } else if (c == '"') {
                    state = State::Quoted;
                } else {
                    arguments.back().push_back(c);
                }
                break;
            case State::Quoted:
                if (c == '"') {
                    state = State::Unquoted;
                } else if (c == '\\') {
                    state = State::QuotedEscape;
                } else {
                    arguments.back().push_back(c);
                }
                break;
            case State::QuotedEscape:
                // Only the four characters the format escapes; any other keeps its backslash.
                if (c != '"' && c != '`' && c != '$' && c != '\\') arguments.back().push_back('\\');
                arguments.back().push_back(c);
                state = State::Quoted;
                break;
        }
    }
    if (state == State::Quoted || state == State::QuotedEscape) {
        return fail(exec_error("unterminated quote"));
    }
    return arguments;
}

bool is_file_code(char code) {
    return code == 'f' || code == 'F' || code == 'u' || code == 'U';
}

// What a file code stands for. A local target is given as its path to a URL code too, as GIO
// gives it: the file managers we start met the path from GIO, and some take a file URL badly. A
// target with no path (a link) is its URI to every code.
const std::string& target_of(const ExecValues& values) {
    return values.path.empty() ? values.uri : values.path;
}

bool is_retired_code(char code) {
    return code == 'd' || code == 'D' || code == 'n' || code == 'N' || code == 'v' || code == 'm';
}

// Expands one argument into `out`; `target_placed` tells whether a file code came before.
Status expand_argument(const std::string& argument, const ExecValues& values, bool& target_placed,
                       std::vector<std::string>& out) {
    // The codes that stand only as a whole argument.
    if (argument.size() == 2 && argument[0] == '%') {
        const char code = argument[1];
        if (code == 'i') {
            if (!values.icon.empty()) {
                out.emplace_back("--icon");
                out.push_back(values.icon);
            }
            return {};
        }
        if (is_file_code(code) || is_retired_code(code)) {
            if (is_file_code(code) && !target_placed) {
                target_placed = true;
                out.push_back(target_of(values));
            }
            return {};
        }
    }
    std::string expanded;
    for (std::size_t i = 0; i < argument.size(); ++i) {
        if (argument[i] != '%') {
            expanded.push_back(argument[i]);
            continue;
        }
        if (i + 1 == argument.size()) return fail(exec_error("a \"%\" without a field code"));
        const char code = argument[++i];
        if (code == '%') {
            expanded.push_back('%');
        } else if (code == 'f' || code == 'u') {
            if (!target_placed) {
                target_placed = true;
                expanded += target_of(values);
            }
        } else if (code == 'c') {
            expanded += values.name;
        } else if (code == 'k') {
            expanded += values.desktop_file;
        } else if (is_retired_code(code)) {
            // No longer used: stands for nothing.
        } else if (code == 'F' || code == 'U' || code == 'i') {
            return fail(exec_error(std::string("%") + code + " inside an argument"));
        } else {
            return fail(exec_error(std::string("unknown field code %") + code));
        }
    }
    out.push_back(std::move(expanded));
    return {};
}

}  // namespace

Result<std::vector<std::string>> exec_arguments(std::string_view exec, const ExecValues& values) {
    const auto arguments = TAVRO_TRY(split_arguments(exec));
    std::vector<std::string> expanded;
    bool target_placed = false;
    for (const std::string& argument : arguments) {
        TAVRO_TRY(expand_argument(argument, values, target_placed, expanded));
    }
    if (expanded.empty() || expanded.front().empty()) return fail(exec_error("no program"));
    if (!target_placed) expanded.push_back(target_of(values));
    return expanded;
}

}  // namespace tavro::platform_linux
