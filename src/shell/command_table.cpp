#include "shell/command_table.h"

namespace tavro::shell {

std::string permission_identifier(PermissionVerb verb, std::string_view command) {
    std::string out = verb == PermissionVerb::Allow ? "allow-" : "deny-";
    for (char c : command) out.push_back(c == '_' ? '-' : c);
    return out;
}

std::string_view to_string(CommandMode mode) {
    switch (mode) {
        case CommandMode::Sync:
            return "sync";
        case CommandMode::Async:
            return "async";
    }
    return "?";
}

std::string_view to_string(ArgKind kind) {
    switch (kind) {
        case ArgKind::Text:
            return "text";
        case ArgKind::Flag:
            return "flag";
        case ArgKind::Count:
            return "count";
        case ArgKind::OptionalFlag:
            return "optional flag";
        case ArgKind::Record:
            return "record";
        case ArgKind::RecordList:
            return "list of records";
        case ArgKind::AnyJson:
            return "any JSON value";
    }
    return "?";
}

std::string_view to_string(ErrorForm form) {
    switch (form) {
        case ErrorForm::None:
            return "none";
        case ErrorForm::Message:
            return "message";
        case ErrorForm::PushError:
            return "`PushError`";
        case ErrorForm::DeviceKeyError:
            return "`DeviceKeyError`";
        case ErrorForm::PasskeyError:
            return "`PasskeyError`";
    }
    return "?";
}

namespace {

std::string describe_injected(const CommandSpec& command) {
    if (command.injected.empty()) return "none";
    std::string out;
    for (const InjectedSpec& value : command.injected) {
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

std::string describe_args(const CommandSpec& command) {
    if (command.args.empty()) return "none";
    std::string out;
    for (const ArgSpec& arg : command.args) {
        if (!out.empty()) out += "; ";
        out += "`" + std::string(arg.name) + "`: " + std::string(to_string(arg.kind));
        if (!arg.record_type.empty()) out += " `" + std::string(arg.record_type) + "`";
    }
    return out;
}

std::string_view describe_windows(WindowAccess windows) {
    return windows == WindowAccess::MainAndDocs ? "main, doc-*" : "main";
}

}  // namespace

std::string render_command_docs() {
    std::string out;
    out +=
        "# Commands\n"
        "\n"
        "<!-- Generated from src/shell/command_table.h by the tavro_command_docs tool. Do not "
        "edit:\n"
        "     change the table and run `cmake --build <build> --target command_docs`. -->\n"
        "\n"
        "The front end calls the shell through these " +
        std::to_string(command_table.size()) +
        " commands with `window.__TAVRO__.invoke(name, args)`.\n"
        "Names match exactly (case-sensitive, no trimming). *sync* commands run on the main thread "
        "in\n"
        "the order of arrival; *async* commands each run as a task of their own and may answer in "
        "any\n"
        "order. Injected values are supplied by the shell and read first; JSON arguments are then "
        "read\n"
        "from the argument object by name, in the order listed, and the first failing one decides "
        "the\n"
        "answer.\n"
        "\n"
        "| kind | accepted JSON value | key absent | null |\n"
        "|---|---|---|---|\n"
        "| text | a string, the empty string included | refused | refused |\n"
        "| flag | true or false | refused | refused |\n"
        "| count | an integer from 0 to 4294967295 (no fraction, no exponent) | refused | refused "
        "|\n"
        "| optional flag | true or false | no value | no value |\n"
        "| record | an object of the record's fields, or an array of them in declared order "
        "| refused | refused |\n"
        "| list of records | an array of records | refused | refused |\n"
        "| any JSON value | any value | refused | accepted |\n"
        "\n"
        "Answers of the road itself (JSON strings): \"Command {} not allowed by ACL\", \"Command "
        "{} not\n"
        "found\", \"invalid args `{arg}` for command `{command}`: {cause}\" and \"state not "
        "managed for\n"
        "field `{param}` on command `{command}`. You must call `.manage()` before using this "
        "command\".\n"
        "A command's own failure is a message string, or the error record named in the table.\n"
        "\n"
        "| command | mode | injected | JSON arguments | result | error | windows | module |\n"
        "|---|---|---|---|---|---|---|---|\n";
    for (const CommandSpec& command : command_table) {
        out += "| `" + std::string(command.name) + "` | " + std::string(to_string(command.mode)) +
               " | " + describe_injected(command) + " | " + describe_args(command) + " | " +
               std::string(command.result) + " | " + std::string(to_string(command.error_form)) +
               " | " + std::string(describe_windows(command.windows)) + " | " +
               std::string(command.module) + " |\n";
    }
    return out;
}

}  // namespace tavro::shell
