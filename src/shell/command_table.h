// The command table: the one list of the 47 commands the front end may call.
//
// Everything that knows about commands is derived from this table: the dispatcher matches names and
// checks each bound body against its row at compile time, the application permission manifest and
// the window capabilities take the names and the window access from it, and docs/commands.md is
// rendered from it (a test keeps the file in step). A command exists once, here.
//
// The table is constexpr data, sorted by the bytes of the names, immutable and safe to read from
// any thread. Lookups never fail loudly: an unknown name yields nullptr.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace tavro::shell {

// A small fixed-capacity list usable in constant expressions, so that a table row reads as a line.
template <class T, std::size_t Capacity>
class FixedList {
public:
    constexpr FixedList() = default;
    constexpr FixedList(std::initializer_list<T> items) {
        // Throwing in a constant expression turns an over-long row into a compile error.
        if (items.size() > Capacity) throw "FixedList: too many items";
        for (const T& item : items) items_[size_++] = item;
    }

    [[nodiscard]] constexpr const T* begin() const { return items_.data(); }
    [[nodiscard]] constexpr const T* end() const { return items_.data() + size_; }
    [[nodiscard]] constexpr std::size_t size() const { return size_; }
    [[nodiscard]] constexpr bool empty() const { return size_ == 0; }
    [[nodiscard]] constexpr const T& operator[](std::size_t i) const { return items_[i]; }

private:
    std::array<T, Capacity> items_{};
    std::size_t size_ = 0;
};

// Synchronous commands run on the main thread inside the dispatcher, in the order of arrival;
// asynchronous ones run as detached tasks on the async runtime and may answer in any order.
enum class CommandMode : std::uint8_t { Sync, Async };

// How a JSON argument is read from the call's payload object.
enum class ArgKind : std::uint8_t {
    Text,          // a JSON string
    Flag,          // true or false
    Count,         // an integer 0..4294967295
    OptionalFlag,  // true, false, or no value (absent or null)
    Record,        // an object of the record's fields, or an array of them in declared order
    RecordList,    // an array of records
    AnyJson,       // any value, null included (absent is refused)
};

// Values handed to a command body that do not come from the payload.
enum class InjectedKind : std::uint8_t {
    App,         // the application handle of the calling webview
    State,       // a managed state looked up by its type
    RawRequest,  // the call's raw body and request headers
};

// How a failure of the body itself reaches the page.
enum class ErrorForm : std::uint8_t { None, Message, PushError, DeviceKeyError, PasskeyError };

// Which windows the permissions let call the command: "main" always; windows labelled "doc-*" too
// for the commands marked MainAndDocs.
enum class WindowAccess : std::uint8_t { MainOnly, MainAndDocs };

struct InjectedSpec {
    InjectedKind kind = InjectedKind::App;
    std::string_view type;        // the managed state's type name; empty for App and RawRequest
    std::string_view param_name;  // appears only in the "state not managed" answer
};

struct ArgSpec {
    std::string_view name;  // the payload key, exact and case-sensitive
    ArgKind kind = ArgKind::Text;
    std::string_view record_type;  // for Record and RecordList
};

inline constexpr std::size_t kMaxInjected = 4;
inline constexpr std::size_t kMaxArgs = 4;

struct CommandSpec {
    std::string_view name;
    CommandMode mode = CommandMode::Sync;
    FixedList<InjectedSpec, kMaxInjected> injected;  // read first, in this order
    FixedList<ArgSpec, kMaxArgs> args;               // then these, in this order
    std::string_view result;                         // what a success answers (for people)
    ErrorForm error_form = ErrorForm::None;
    WindowAccess windows = WindowAccess::MainOnly;
    std::string_view module;  // where the body lives (for people)
};

namespace spec {

inline constexpr InjectedSpec app{InjectedKind::App, "", "app"};
inline constexpr InjectedSpec raw_request{InjectedKind::RawRequest, "", "request"};

[[nodiscard]] constexpr InjectedSpec state(std::string_view type, std::string_view param_name) {
    return {InjectedKind::State, type, param_name};
}

[[nodiscard]] constexpr ArgSpec text(std::string_view name) {
    return {name, ArgKind::Text, ""};
}
[[nodiscard]] constexpr ArgSpec flag(std::string_view name) {
    return {name, ArgKind::Flag, ""};
}
[[nodiscard]] constexpr ArgSpec count(std::string_view name) {
    return {name, ArgKind::Count, ""};
}
[[nodiscard]] constexpr ArgSpec optional_flag(std::string_view name) {
    return {name, ArgKind::OptionalFlag, ""};
}
[[nodiscard]] constexpr ArgSpec record(std::string_view name, std::string_view type) {
    return {name, ArgKind::Record, type};
}
[[nodiscard]] constexpr ArgSpec record_list(std::string_view name, std::string_view type) {
    return {name, ArgKind::RecordList, type};
}
[[nodiscard]] constexpr ArgSpec any_json(std::string_view name) {
    return {name, ArgKind::AnyJson, ""};
}

inline constexpr InjectedSpec cloud_service = state("CloudService", "service");
inline constexpr InjectedSpec identity_state = state("IdentityState", "identity");
inline constexpr InjectedSpec cache_store = state("CacheStore", "cache");
inline constexpr InjectedSpec sign_in_state = state("SignInState", "state");
inline constexpr InjectedSpec pending_route = state("PendingRoute", "state");
inline constexpr InjectedSpec web_bundle = state("WebBundle", "state");
inline constexpr InjectedSpec shell_update = state("ShellUpdate", "state");

}  // namespace spec

// clang-format off
inline constexpr std::array<CommandSpec, 47> command_table{{
    {"clear_session", CommandMode::Async,
     {spec::app, spec::cloud_service, spec::cache_store, spec::identity_state},
     {spec::optional_flag("pending")},
     "null", ErrorForm::Message, WindowAccess::MainOnly, "identity/session_store"},
    {"cloud_api_bytes", CommandMode::Async,
     {spec::app, spec::cloud_service, spec::identity_state, spec::raw_request}, {},
     "raw bytes (the framed answer)", ErrorForm::Message, WindowAccess::MainAndDocs, "cloud/commands"},
    {"dk_destroy", CommandMode::Async, {spec::app}, {},
     "null", ErrorForm::DeviceKeyError, WindowAccess::MainAndDocs, "identity/device_keys"},
    {"dk_ensure", CommandMode::Async, {spec::app}, {},
     "null", ErrorForm::DeviceKeyError, WindowAccess::MainAndDocs, "identity/device_keys"},
    {"dk_passkey_prf", CommandMode::Async, {spec::app}, {spec::record("request", "PrfRequest")},
     "always the error on this platform", ErrorForm::DeviceKeyError, WindowAccess::MainAndDocs,
     "identity/device_keys"},
    {"dk_passkey_prf_supported", CommandMode::Async, {spec::app}, {},
     "false", ErrorForm::None, WindowAccess::MainAndDocs, "identity/device_keys"},
    {"dk_reset_wrapping_key", CommandMode::Async, {spec::app}, {},
     "null", ErrorForm::DeviceKeyError, WindowAccess::MainAndDocs, "identity/device_keys"},
    {"dk_store_delete", CommandMode::Async, {spec::app}, {spec::text("name")},
     "null", ErrorForm::DeviceKeyError, WindowAccess::MainAndDocs, "identity/device_keys"},
    {"dk_store_get", CommandMode::Async, {spec::app}, {spec::text("name")},
     "text, or null", ErrorForm::DeviceKeyError, WindowAccess::MainAndDocs, "identity/device_keys"},
    {"dk_store_put", CommandMode::Async, {spec::app}, {spec::text("name"), spec::text("value")},
     "null", ErrorForm::DeviceKeyError, WindowAccess::MainAndDocs, "identity/device_keys"},
    {"dk_unwrap", CommandMode::Async, {spec::app}, {spec::text("data"), spec::text("aad")},
     "text (always the error on this platform)", ErrorForm::DeviceKeyError,
     WindowAccess::MainAndDocs, "identity/device_keys"},
    {"dk_wrap", CommandMode::Async, {spec::app}, {spec::text("data"), spec::text("aad")},
     "text (always the error on this platform)", ErrorForm::DeviceKeyError,
     WindowAccess::MainAndDocs, "identity/device_keys"},
    {"get_current_mode", CommandMode::Async, {spec::cloud_service}, {},
     "\"cloud\" or \"none\"", ErrorForm::None, WindowAccess::MainAndDocs, "cloud/cloud_mode"},
    {"identity_forget", CommandMode::Async, {spec::app, spec::state("IdentityState", "state")}, {},
     "null", ErrorForm::Message, WindowAccess::MainOnly, "identity/identity_http"},
    {"identity_sign_in_finish", CommandMode::Async, {spec::sign_in_state}, {spec::text("flow")},
     "object {\"body\"}", ErrorForm::Message, WindowAccess::MainOnly, "identity/native_signin"},
    {"identity_sign_in_prepare", CommandMode::Async, {spec::app, spec::sign_in_state},
     {spec::optional_flag("create")},
     "object {\"body\"}", ErrorForm::Message, WindowAccess::MainOnly, "identity/native_signin"},
    {"identity_sign_in_start", CommandMode::Async, {spec::app, spec::sign_in_state},
     {spec::any_json("answer")},
     "object {\"flow_id\", \"verification_code\"}", ErrorForm::Message, WindowAccess::MainOnly,
     "identity/native_signin"},
    {"leave_app", CommandMode::Sync, {spec::app}, {},
     "null", ErrorForm::None, WindowAccess::MainOnly, "shell/share_sheet"},
    {"open_doc_window", CommandMode::Sync, {spec::app}, {spec::text("page"), spec::text("id")},
     "null", ErrorForm::Message, WindowAccess::MainOnly, "shell/windows"},
    {"passkey_create", CommandMode::Async, {spec::app}, {spec::text("requestJson")},
     "always the error on this platform", ErrorForm::PasskeyError, WindowAccess::MainAndDocs,
     "identity/passkey"},
    {"passkey_get", CommandMode::Async, {spec::app}, {spec::text("requestJson")},
     "always the error on this platform", ErrorForm::PasskeyError, WindowAccess::MainAndDocs,
     "identity/passkey"},
    {"passkey_inapp_supported", CommandMode::Sync, {}, {},
     "false", ErrorForm::None, WindowAccess::MainOnly, "identity/passkey"},
    {"persist_session", CommandMode::Async, {spec::app, spec::cloud_service}, {spec::text("jwt")},
     "null", ErrorForm::Message, WindowAccess::MainAndDocs, "identity/session_store"},
    {"push_register", CommandMode::Async, {spec::app}, {},
     "always the error on this platform", ErrorForm::PushError, WindowAccess::MainOnly, "shell/push"},
    {"push_set_tags", CommandMode::Async, {spec::app}, {spec::record_list("entries", "PushTag")},
     "always the error on this platform", ErrorForm::PushError, WindowAccess::MainOnly, "shell/push"},
    {"push_take_launch_target", CommandMode::Async, {spec::app}, {},
     "always the error on this platform", ErrorForm::PushError, WindowAccess::MainOnly, "shell/push"},
    {"push_unregister", CommandMode::Async, {spec::app}, {},
     "always the error on this platform", ErrorForm::PushError, WindowAccess::MainOnly, "shell/push"},
    {"request_attention", CommandMode::Sync, {spec::app}, {spec::flag("critical")},
     "null", ErrorForm::Message, WindowAccess::MainOnly, "shell/badge"},
    {"request_attention_clear", CommandMode::Sync, {spec::app}, {},
     "null", ErrorForm::Message, WindowAccess::MainOnly, "shell/badge"},
    {"restore_session", CommandMode::Async, {spec::app, spec::cloud_service, spec::identity_state},
     {}, "`RestoreOutcome`", ErrorForm::Message, WindowAccess::MainAndDocs,
     "identity/session_store"},
    {"reveal_file", CommandMode::Sync, {spec::app}, {spec::text("path")},
     "null", ErrorForm::Message, WindowAccess::MainAndDocs, "shell/save_reveal"},
    {"save_file", CommandMode::Async, {spec::app, spec::raw_request}, {},
     "the saved file's path, or null", ErrorForm::Message, WindowAccess::MainAndDocs,
     "shell/save_reveal"},
    {"set_mode", CommandMode::Async, {spec::cloud_service},
     {spec::text("mode"), spec::record("config", "ModeConfig")},
     "null", ErrorForm::Message, WindowAccess::MainOnly, "cloud/cloud_mode"},
    {"set_unread_badge", CommandMode::Sync, {spec::app}, {spec::count("count")},
     "null", ErrorForm::Message, WindowAccess::MainOnly, "shell/badge"},
    {"share_kit", CommandMode::Async, {spec::app},
     {spec::text("mode"), spec::text("text"), spec::text("fileName")},
     "always the error on this platform", ErrorForm::Message, WindowAccess::MainOnly,
     "shell/share_sheet"},
    {"shell_update_apply", CommandMode::Sync, {spec::app, spec::shell_update}, {},
     "true or false (no answer when the installer starts)", ErrorForm::Message,
     WindowAccess::MainOnly, "shell_update"},
    {"shell_update_status", CommandMode::Sync, {spec::shell_update}, {},
     "`ShellUpdateStatus`, or null", ErrorForm::None, WindowAccess::MainOnly, "shell_update"},
    {"show_toast", CommandMode::Sync, {spec::app},
     {spec::text("title"), spec::text("body"), spec::flag("sound"), spec::text("target")},
     "null", ErrorForm::Message, WindowAccess::MainOnly, "shell/toast"},
    {"start_ws", CommandMode::Async, {spec::app, spec::cloud_service},
     {spec::text("sid"), spec::text("auth")},
     "null", ErrorForm::Message, WindowAccess::MainOnly, "cloud/ws_bridge"},
    {"stop_ws", CommandMode::Async, {spec::cloud_service}, {},
     "null", ErrorForm::None, WindowAccess::MainOnly, "cloud/ws_bridge"},
    {"take_pending_route", CommandMode::Sync, {spec::pending_route}, {},
     "route text, or null", ErrorForm::None, WindowAccess::MainOnly, "shell/deep_link"},
    {"web_bundle_apply", CommandMode::Async, {spec::app, spec::web_bundle}, {},
     "false (no answer when the program restarts)", ErrorForm::None, WindowAccess::MainOnly,
     "web_bundle"},
    {"web_bundle_booted", CommandMode::Sync, {spec::web_bundle}, {},
     "true or false", ErrorForm::None, WindowAccess::MainOnly, "web_bundle"},
    {"web_bundle_check_now", CommandMode::Async, {spec::app, spec::web_bundle}, {},
     "`WebBundleStatus`", ErrorForm::None, WindowAccess::MainOnly, "web_bundle"},
    {"web_bundle_status", CommandMode::Sync, {spec::web_bundle}, {},
     "`WebBundleStatus`", ErrorForm::None, WindowAccess::MainOnly, "web_bundle"},
    {"window_focused", CommandMode::Sync, {spec::app}, {},
     "true or false", ErrorForm::Message, WindowAccess::MainOnly, "shell/windows"},
    {"ws_send", CommandMode::Async, {spec::cloud_service}, {spec::text("text")},
     "null", ErrorForm::Message, WindowAccess::MainAndDocs, "cloud/ws_bridge"},
}};
// clang-format on

inline constexpr std::size_t kNoCommand = static_cast<std::size_t>(-1);

// Binary search over a table sorted by the bytes of the names; exact, case-sensitive, no trimming.
// The row's index, or kNoCommand.
[[nodiscard]] constexpr std::size_t find_command_index(std::span<const CommandSpec> table,
                                                       std::string_view name) {
    std::size_t low = 0;
    std::size_t high = table.size();
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (table[mid].name == name) return mid;
        if (table[mid].name < name) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return kNoCommand;
}

// The row of `name` in the product table, or nullptr.
[[nodiscard]] constexpr const CommandSpec* find_command(std::string_view name) {
    const std::size_t row = find_command_index(command_table, name);
    return row == kNoCommand ? nullptr : &command_table[row];
}

[[nodiscard]] constexpr bool is_sorted_by_name(std::span<const CommandSpec> table) {
    for (std::size_t i = 1; i < table.size(); ++i) {
        if (!(table[i - 1].name < table[i].name)) return false;
    }
    return true;
}

[[nodiscard]] constexpr std::size_t count_commands(std::span<const CommandSpec> table,
                                                   CommandMode mode) {
    std::size_t n = 0;
    for (const CommandSpec& command : table) n += command.mode == mode ? 1 : 0;
    return n;
}

[[nodiscard]] constexpr std::size_t count_commands(std::span<const CommandSpec> table,
                                                   WindowAccess windows) {
    std::size_t n = 0;
    for (const CommandSpec& command : table) n += command.windows == windows ? 1 : 0;
    return n;
}

static_assert(is_sorted_by_name(command_table), "the command table must stay sorted by name");
static_assert(count_commands(command_table, CommandMode::Sync) == 14);
static_assert(count_commands(command_table, CommandMode::Async) == 33);
static_assert(count_commands(command_table, WindowAccess::MainAndDocs) == 19);

// The permission identifier of a command: "allow-" or "deny-" and the name with '-' for '_'.
enum class PermissionVerb : std::uint8_t { Allow, Deny };
[[nodiscard]] std::string permission_identifier(PermissionVerb verb, std::string_view command);

[[nodiscard]] std::string_view to_string(CommandMode mode);
[[nodiscard]] std::string_view to_string(ArgKind kind);
[[nodiscard]] std::string_view to_string(ErrorForm form);

// docs/commands.md, rendered from the table.
[[nodiscard]] std::string render_command_docs();

}  // namespace tavro::shell
