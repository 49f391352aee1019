/*
 * Checks the compiled-in command table against fixed expectations, against the source tree and
 * against the generated command reference. names_where walks command_table in stored order and
 * collects the names a predicate accepts, so tests that pin order compare vectors and tests that
 * pin only membership compare sets. signature flattens one row's injected values and JSON
 * arguments into a single string split by "|", so a row's reading order can be pinned as text.
 * read_source_file and rendered_docs read files under TAVRO_SOURCE_DIR and pass the template
 * through tools::render_command_docs. The later tests use them to compare the checked-in
 * docs/commands.md with the rendered text and to check that each row's module is a real place in
 * src/.
 */
#include "commands/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command_docs.h"

namespace tavro::commands {
namespace {

// Takes any callable on a CommandRow; as an abbreviated function template, each lambda gets its
// own instantiation. Results keep table order, so callers that care only about membership turn the
// vector into a set.
std::vector<std::string> names_where(auto predicate) {
    std::vector<std::string> out;
    for (const CommandRow& command : command_table) {
        // Copies each name into an owned std::string, so the result does not depend on the table's
        // storage.
        if (predicate(command)) out.emplace_back(command.name);
    }
    return out;
}

// The list the permission manifest is keyed by; a rename or a lost command shows here.
TEST(CommandTable, HoldsEveryCommandOnceInByteOrder) {
    // The table must hold exactly these names in this byte order, so a new command goes where byte
    // comparison puts it, not at the end. A name sorts before any longer name it is a prefix of,
    // e.g. "request_attention" before "request_attention_clear".
    const std::vector<std::string> expected = {"clear_session",
                                               "cloud_api_bytes",
                                               "dk_destroy",
                                               "dk_ensure",
                                               "dk_passkey_prf",
                                               "dk_passkey_prf_supported",
                                               "dk_reset_wrapping_key",
                                               "dk_store_delete",
                                               "dk_store_get",
                                               "dk_store_put",
                                               "dk_unwrap",
                                               "dk_wrap",
                                               "get_current_mode",
                                               "identity_forget",
                                               "identity_sign_in_finish",
                                               "identity_sign_in_prepare",
                                               "identity_sign_in_start",
                                               "leave_app",
                                               "open_doc_window",
                                               "passkey_create",
                                               "passkey_get",
                                               "passkey_inapp_supported",
                                               "persist_session",
                                               "push_register",
                                               "push_set_tags",
                                               "push_take_launch_target",
                                               "push_unregister",
                                               "request_attention",
                                               "request_attention_clear",
                                               "restore_session",
                                               "reveal_file",
                                               "save_file",
                                               "set_mode",
                                               "set_unread_badge",
                                               "share_kit",
                                               "shell_update_apply",
                                               "shell_update_status",
                                               "show_toast",
                                               "start_ws",
                                               "stop_ws",
                                               "take_pending_route",
                                               "web_bundle_apply",
                                               "web_bundle_booted",
                                               "web_bundle_check_now",
                                               "web_bundle_status",
                                               "window_focused",
                                               "ws_send"};
    // The always-true predicate yields every row in table order, so one vector comparison checks
    // the names, their count (47), the absence of duplicates and the order together.
    EXPECT_EQ(names_where([](const CommandRow&) { return true; }), expected);
}

// Compares sets, so the expected list may be in any order; only the split between Sync rows and
// all other modes is pinned, 12 rows on the Sync side.
TEST(CommandTable, ExactlyTheseCommandsRunSynchronously) {
    // web_bundle_booted waits for the store's gate, which may be held across flushes to the disk,
    // and web_bundle_status reads the store's files: both are tasks.
    const std::set<std::string> expected = {
        "open_doc_window",         "reveal_file",        "leave_app",
        "passkey_inapp_supported", "set_unread_badge",   "request_attention_clear",
        "shell_update_status",     "shell_update_apply", "show_toast",
        "window_focused",          "request_attention",  "take_pending_route"};
    // Any mode other than CommandMode::Sync counts as not synchronous here.
    const auto sync = names_where([](const CommandRow& c) { return c.mode == CommandMode::Sync; });
    EXPECT_EQ(std::set<std::string>(sync.begin(), sync.end()), expected);
}

// Pins, in table order, the 19 rows whose access is WindowAccess::MainAndDocs; every other row
// must carry some other WindowAccess value, so granting a command to document windows means adding
// it here at its byte position.
TEST(CommandTable, DocumentWindowsReachOnlyTheirCommands) {
    const std::vector<std::string> expected = {"cloud_api_bytes",
                                               "dk_destroy",
                                               "dk_ensure",
                                               "dk_passkey_prf",
                                               "dk_passkey_prf_supported",
                                               "dk_reset_wrapping_key",
                                               "dk_store_delete",
                                               "dk_store_get",
                                               "dk_store_put",
                                               "dk_unwrap",
                                               "dk_wrap",
                                               "get_current_mode",
                                               "passkey_create",
                                               "passkey_get",
                                               "persist_session",
                                               "restore_session",
                                               "reveal_file",
                                               "save_file",
                                               "ws_send"};
    EXPECT_EQ(
        names_where([](const CommandRow& c) { return c.windows == WindowAccess::MainAndDocs; }),
        expected);
}

// Injected values come first, each followed by a blank: a State value prints as "param:type", an
// App value as "app", and any other kind as "raw". Then comes "|", then each argument as "
// name:kind", plus "<record_type>" when one is set. For set_mode this gives "service:CloudService
// " + "|" + " mode:text" + " config:record<ModeConfig>". A row with neither injected values nor
// arguments gives just "|", and a row with no arguments ends in " |".
std::string signature(const CommandRow& command) {
    std::string out;
    for (const InjectedValue& value : command.injected) {
        out += value.kind == InjectedKind::State
                   ? std::string(value.param_name) + ":" + std::string(value.type)
               : value.kind == InjectedKind::App ? "app"
                                                 : "raw";
        out += " ";
    }
    out += "|";
    for (const CommandArg& arg : command.args) {
        // to_string(arg.kind) can return text with blanks, such as "optional flag" or "list of
        // records", so a signature cannot be split on blanks back into its arguments.
        out += " " + std::string(arg.name) + ":" + std::string(to_string(arg.kind));
        // An empty record_type adds nothing, so only record-shaped arguments show a type in angle
        // brackets.
        if (!arg.record_type.empty()) out += "<" + std::string(arg.record_type) + ">";
    }
    return out;
}

// The rows whose reading order or kinds carry a rule of their own.
TEST(CommandTable, ArgumentRowsReadInTheirOrder) {
    struct Case {
        std::string_view command;
        std::string signature;
    };
    // Each case is a row with a rule of its own: App and State injections, raw-request bodies,
    // record and list arguments, a row with nothing at all, and optional or any-JSON arguments.
    const Case cases[] = {
        {"show_toast", "app | title:text body:text sound:flag target:text"},
        {"set_unread_badge", "app | count:count"},
        {"set_mode", "service:CloudService | mode:text config:record<ModeConfig>"},
        {"clear_session",
         "app service:CloudService cache:CacheStore identity:IdentityState | pending:optional "
         "flag"},
        {"identity_forget", "app state:IdentityState |"},
        {"identity_sign_in_start", "app state:SignInState | answer:any JSON value"},
        {"push_set_tags", "app | entries:list of records<PushTag>"},
        {"share_kit", "app | mode:text text:text fileName:text"},
        {"cloud_api_bytes", "app service:CloudService identity:IdentityState raw |"},
        {"save_file", "app raw |"},
        {"passkey_inapp_supported", "|"},
        {"dk_passkey_prf", "app | request:record<PrfRequest>"},
        {"passkey_get", "app | requestJson:text"},
    };
    for (const Case& c : cases) {
        // find_command returns a pointer to the row, or null when no row has the name.
        const CommandRow* command = find_command(c.command);
        // ASSERT ends the test before a null row would be dereferenced; the streamed name tells
        // which case failed.
        ASSERT_NE(command, nullptr) << c.command;
        EXPECT_EQ(signature(*command), c.signature) << c.command;
    }
}

// A row that injects the raw request takes its input from the request body, so it must declare no
// JSON arguments. This holds over every row, not just the cases above.
TEST(CommandTable, RawBodyCommandsReadNoJsonArgument) {
    for (const CommandRow& command : command_table) {
        // One RawRequest injection anywhere in the row is enough to put the row under the rule.
        const bool raw =
            std::any_of(command.injected.begin(), command.injected.end(),
                        [](const InjectedValue& v) { return v.kind == InjectedKind::RawRequest; });
        if (raw) {
            EXPECT_TRUE(command.args.empty()) << command.name;
        }
    }
}

// Every argument name must have no underscore and must begin with a lowercase ASCII letter.
// Capitals later in the name are allowed, as in "fileName" or "requestJson".
TEST(CommandTable, ArgumentNamesAreLowerCamelCase) {
    for (const CommandRow& command : command_table) {
        for (const CommandArg& arg : command.args) {
            EXPECT_EQ(arg.name.find('_'), std::string_view::npos)
                << command.name << " " << arg.name;
            EXPECT_TRUE(arg.name[0] >= 'a' && arg.name[0] <= 'z') << arg.name;
        }
    }
}

// find_command matches whole names byte for byte. It does no case folding and no trimming, and it
// matches no prefix or extension of a name. The empty name finds nothing.
TEST(CommandTable, NamesMatchExactlyAndWhole) {
    struct Case {
        std::string_view name;
        bool found;
    };
    // The last case is a 10-byte view, "leave_app" followed by a NUL, so it differs from the
    // 9-byte name. A lookup that stopped at the NUL would wrongly find it. "plugin:window|title"
    // has a different naming form and must find no row.
    const Case cases[] = {
        {"show_toast", true},           {"Show_toast", false},
        {"SHOW_TOAST", false},          {" show_toast", false},
        {"show_toast ", false},         {"show_toas", false},
        {"show_toastx", false},         {"", false},
        {"clear_session", true},        {"ws_send", true},
        {"dk_passkey_prf", true},       {"dk_passkey_prf_supported", true},
        {"plugin:window|title", false}, {std::string_view("leave_app\0", 10), false},
    };
    for (const Case& c : cases) {
        // The brackets make leading and trailing blanks visible in the failure message.
        EXPECT_EQ(find_command(c.name) != nullptr, c.found) << "[" << c.name << "]";
    }
}

// Reads a file relative to TAVRO_SOURCE_DIR in binary mode, so bytes, line endings included, are
// compared as stored. A missing file records a failure and yields an empty string, so the caller's
// own comparison fails as well.
std::string read_source_file(const std::string& path) {
    std::ifstream file(std::string(TAVRO_SOURCE_DIR) + "/" + path, std::ios::binary);
    EXPECT_TRUE(file.good()) << path << " is missing";
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// On a rendering error, records the error text as a failure and returns an empty string, so
// callers fail a comparison instead of reading an absent value.
std::string rendered_docs() {
    auto docs =
        tools::render_command_docs(read_source_file("tools/command_docs.md.in"), command_table);
    EXPECT_TRUE(docs.has_value()) << docs.error();
    return docs.value_or("");
}

// The "module" column is where a reader goes to find a command's body: a folder or a source file
// under src/ (without ".cpp") whose code names the command. A name that is neither (a module's
// build name, a guess at a file) sends the reader nowhere.
TEST(CommandTable, EachModuleIsAPlaceInTheSourcesThatNamesTheCommand) {
    namespace fs = std::filesystem;
    const fs::path sources = fs::path(TAVRO_SOURCE_DIR) / "src";
    for (const CommandRow& command : command_table) {
        // module is a path relative to src/, such as a folder name or a file name without ".cpp".
        const fs::path place = sources / command.module;
        std::vector<fs::path> files;
        // A folder counts when it holds .cpp files at any depth below it.
        if (fs::is_directory(place)) {
            for (const auto& entry : fs::recursive_directory_iterator(place)) {
                if (entry.path().extension() == ".cpp") files.push_back(entry.path());
            }
        } else if (fs::is_regular_file(fs::path(place) += ".cpp")) {
            files.push_back(fs::path(place) += ".cpp");
        }
        // ASSERT stops at the first row whose module is neither a folder with sources nor a source
        // file, and the message names both the command and the module.
        ASSERT_FALSE(files.empty())
            << command.name << ": \"" << command.module << "\" is no folder or source file";
        // The row passes when any one file contains the command name anywhere in its text, as a
        // plain substring. Paths are made relative again because read_source_file prefixes the
        // source root itself.
        const bool named = std::ranges::any_of(files, [&](const fs::path& file) {
            const std::string text =
                read_source_file(fs::relative(file, TAVRO_SOURCE_DIR).string());
            return text.find(command.name) != std::string::npos;
        });
        EXPECT_TRUE(named) << command.name << ": not named under " << command.module;
    }
}

// docs/commands.md is generated; this keeps the checked-in file from drifting from the table.
TEST(CommandDocs, CheckedInDocumentationMatchesTheTable) {
    // A byte-exact comparison of the whole file; the message names the build target that writes it
    // again.
    EXPECT_EQ(read_source_file("docs/commands.md"), rendered_docs())
        << "docs/commands.md is stale: build the command_docs target";
}

TEST(CommandDocs, ATemplateWithoutItsPlaceholdersIsRefused) {
    // Each template lacks a placeholder the renderer needs: the first has @ROWS@ but no @COUNT@,
    // the second @COUNT@ but no @ROWS@, and the empty one has neither. Each must give an error
    // rather than a partial page.
    for (std::string_view text : {"# Commands\n@ROWS@", "@COUNT@ commands", ""}) {
        EXPECT_FALSE(tools::render_command_docs(text, command_table).has_value()) << text;
    }
}

TEST(CommandDocs, ListsEveryCommandOnce) {
    const std::string docs = rendered_docs();
    for (const CommandRow& command : command_table) {
        // A cell is the backquoted name between table bars, so a mention in prose or inside a
        // longer name does not count: "| `dk_passkey_prf` |" does not occur inside the row for
        // dk_passkey_prf_supported.
        const std::string cell = "| `" + std::string(command.name) + "` |";
        const auto first = docs.find(cell);
        ASSERT_NE(first, std::string::npos) << command.name;
        // Searching again from one past the first hit finds any second listing of the same
        // command.
        EXPECT_EQ(docs.find(cell, first + 1), std::string::npos) << command.name;
    }
}

}  // namespace
}  // namespace tavro::commands
