// The product's command table: the one list of the commands the front end may call.
//
// Everything that knows about commands is derived from this table: the router checks each bound
// body against its row at compile time, the application permission manifest and the window
// capabilities take the names and the window access from it, and docs/commands.md is rendered from
// it (a test keeps the file in step). A command exists once, here.
//
// Rows only: this module depends on nothing but the vocabulary of runtime/command_row.h, so that
// the configuration, the features, the documentation tool and the router can all read it. The table
// is constexpr data sorted by the bytes of the names, immutable and safe to read from any thread.
#pragma once

#include <array>
#include <string_view>

#include "runtime/command_row.h"

namespace tavro::commands {

// The managed states that rows inject, each under the parameter name of its "state not managed"
// answer.
inline constexpr InjectedValue cloud_service = inject::state("CloudService", "service");
// Injected by clear_session, cloud_api_bytes and restore_session under the parameter name
// "identity". Each of those rows also injects cloud_service ahead of it. identity_forget injects
// the same "IdentityState" type through its own inline inject::state call, under "state" instead,
// so its "state not managed" answer names a different parameter. A row that wants the "identity"
// name uses this constant rather than a new inject::state call.
inline constexpr InjectedValue identity_state = inject::state("IdentityState", "identity");
// Only clear_session injects the cache. There it sits between cloud_service and identity_state,
// next to inject::app and the optional "pending" flag. A command that needs the cache elsewhere
// adds this constant to its row, so that every row names the same parameter in its "state not
// managed" answer.
inline constexpr InjectedValue cache_store = inject::state("CacheStore", "cache");
// All three identity_sign_in_* rows inject this state, so prepare, start and finish share one
// managed "SignInState". Prepare and start also take the app; finish takes the state alone with
// its "flow" text. All three are Async, MainOnly, and answer errors as a message.
inline constexpr InjectedValue sign_in_state = inject::state("SignInState", "state");
// Four constants use the parameter name "state": this one, sign_in_state, web_bundle and
// shell_update. The name alone therefore does not say which of them is meant. take_pending_route
// is the only row that injects it: a Sync, MainOnly row answering route text or null, with no
// error form.
inline constexpr InjectedValue pending_route = inject::state("PendingRoute", "state");
// Injected by the four web_bundle_* rows, all Async and MainOnly. apply and check_now also take
// the app; booted and status take the bundle state alone. Only apply answers errors as a message;
// the others have no error form.
inline constexpr InjectedValue web_bundle = inject::state("WebBundle", "state");
// Injected by shell_update_apply and shell_update_status, both Sync and MainOnly. apply also takes
// the app and answers false, with no answer at all once the new program starts. status takes the
// state alone and answers a `ShellUpdateStatus` or null.
inline constexpr InjectedValue shell_update = inject::state("ShellUpdate", "state");

// clang-format off
inline constexpr std::array<CommandRow, 47> command_table{{
    {"clear_session", CommandMode::Async,
     {inject::app, cloud_service, cache_store, identity_state},
     {arg::optional_flag("pending")},
     "null", ErrorForm::Message, WindowAccess::MainOnly, "identity/session_store"},
    {"cloud_api_bytes", CommandMode::Async,
     {inject::app, cloud_service, identity_state, inject::raw_request}, {},
     "raw bytes (the framed answer)", ErrorForm::Message, WindowAccess::MainAndDocs, "cloud/cloud_commands"},
    {"dk_destroy", CommandMode::Async, {inject::app}, {},
     "null", ErrorForm::DeviceKeyError, WindowAccess::MainAndDocs, "identity/device_keys"},
    {"dk_ensure", CommandMode::Async, {inject::app}, {},
     "null", ErrorForm::DeviceKeyError, WindowAccess::MainAndDocs, "identity/device_keys"},
    {"dk_passkey_prf", CommandMode::Async, {inject::app}, {arg::record("request", "PrfRequest")},
     "always the error on this platform", ErrorForm::DeviceKeyError, WindowAccess::MainAndDocs,
     "identity/device_keys"},
    {"dk_passkey_prf_supported", CommandMode::Async, {inject::app}, {},
     "false", ErrorForm::None, WindowAccess::MainAndDocs, "identity/device_keys"},
    {"dk_reset_wrapping_key", CommandMode::Async, {inject::app}, {},
     "null", ErrorForm::DeviceKeyError, WindowAccess::MainAndDocs, "identity/device_keys"},
    {"dk_store_delete", CommandMode::Async, {inject::app}, {arg::text("name")},
     "null", ErrorForm::DeviceKeyError, WindowAccess::MainAndDocs, "identity/device_keys"},
    {"dk_store_get", CommandMode::Async, {inject::app}, {arg::text("name")},
     "text, or null", ErrorForm::DeviceKeyError, WindowAccess::MainAndDocs, "identity/device_keys"},
    {"dk_store_put", CommandMode::Async, {inject::app}, {arg::text("name"), arg::text("value")},
     "null", ErrorForm::DeviceKeyError, WindowAccess::MainAndDocs, "identity/device_keys"},
    {"dk_unwrap", CommandMode::Async, {inject::app}, {arg::text("data"), arg::text("aad")},
     "text (always the error on this platform)", ErrorForm::DeviceKeyError,
     WindowAccess::MainAndDocs, "identity/device_keys"},
    {"dk_wrap", CommandMode::Async, {inject::app}, {arg::text("data"), arg::text("aad")},
     "text (always the error on this platform)", ErrorForm::DeviceKeyError,
     WindowAccess::MainAndDocs, "identity/device_keys"},
    {"get_current_mode", CommandMode::Async, {cloud_service}, {},
     "\"cloud\" or \"none\"", ErrorForm::None, WindowAccess::MainAndDocs, "cloud/cloud_mode"},
    {"identity_forget", CommandMode::Async, {inject::app, inject::state("IdentityState", "state")}, {},
     "null", ErrorForm::Message, WindowAccess::MainOnly, "identity/http"},
    {"identity_sign_in_finish", CommandMode::Async, {sign_in_state}, {arg::text("flow")},
     "object {\"body\"}", ErrorForm::Message, WindowAccess::MainOnly, "identity/sign_in"},
    {"identity_sign_in_prepare", CommandMode::Async, {inject::app, sign_in_state},
     {arg::optional_flag("create")},
     "object {\"body\"}", ErrorForm::Message, WindowAccess::MainOnly, "identity/sign_in"},
    {"identity_sign_in_start", CommandMode::Async, {inject::app, sign_in_state},
     {arg::any_json("answer")},
     "object {\"flow_id\", \"verification_code\"}", ErrorForm::Message, WindowAccess::MainOnly,
     "identity/sign_in"},
    {"leave_app", CommandMode::Sync, {inject::app}, {},
     "null", ErrorForm::None, WindowAccess::MainOnly, "shell/share_sheet"},
    {"open_doc_window", CommandMode::Sync, {inject::app}, {arg::text("page"), arg::text("id")},
     "null", ErrorForm::Message, WindowAccess::MainOnly, "shell/windows"},
    {"passkey_create", CommandMode::Async, {inject::app}, {arg::text("requestJson")},
     "always the error on this platform", ErrorForm::PasskeyError, WindowAccess::MainAndDocs,
     "identity/passkey"},
    {"passkey_get", CommandMode::Async, {inject::app}, {arg::text("requestJson")},
     "always the error on this platform", ErrorForm::PasskeyError, WindowAccess::MainAndDocs,
     "identity/passkey"},
    {"passkey_inapp_supported", CommandMode::Sync, {}, {},
     "false", ErrorForm::None, WindowAccess::MainOnly, "identity/passkey"},
    {"persist_session", CommandMode::Async, {inject::app, cloud_service}, {arg::text("jwt")},
     "null", ErrorForm::Message, WindowAccess::MainAndDocs, "identity/session_store"},
    {"push_register", CommandMode::Async, {inject::app}, {},
     "always the error on this platform", ErrorForm::PushError, WindowAccess::MainOnly, "shell/push"},
    {"push_set_tags", CommandMode::Async, {inject::app}, {arg::record_list("entries", "PushTag")},
     "always the error on this platform", ErrorForm::PushError, WindowAccess::MainOnly, "shell/push"},
    {"push_take_launch_target", CommandMode::Async, {inject::app}, {},
     "always the error on this platform", ErrorForm::PushError, WindowAccess::MainOnly, "shell/push"},
    {"push_unregister", CommandMode::Async, {inject::app}, {},
     "always the error on this platform", ErrorForm::PushError, WindowAccess::MainOnly, "shell/push"},
    {"request_attention", CommandMode::Sync, {inject::app}, {arg::flag("critical")},
     "null", ErrorForm::Message, WindowAccess::MainOnly, "shell/badge"},
    {"request_attention_clear", CommandMode::Sync, {inject::app}, {},
     "null", ErrorForm::Message, WindowAccess::MainOnly, "shell/badge"},
    {"restore_session", CommandMode::Async, {inject::app, cloud_service, identity_state},
     {}, "`RestoreOutcome`", ErrorForm::Message, WindowAccess::MainAndDocs,
     "identity/session_store"},
    {"reveal_file", CommandMode::Sync, {inject::app}, {arg::text("path")},
     "null", ErrorForm::Message, WindowAccess::MainAndDocs, "shell/save_reveal"},
    {"save_file", CommandMode::Async, {inject::app, inject::raw_request}, {},
     "the saved file's path, or null", ErrorForm::Message, WindowAccess::MainAndDocs,
     "shell/save_reveal"},
    {"set_mode", CommandMode::Async, {cloud_service},
     {arg::text("mode"), arg::record("config", "ModeConfig")},
     "null", ErrorForm::Message, WindowAccess::MainOnly, "cloud/cloud_mode"},
    {"set_unread_badge", CommandMode::Sync, {inject::app}, {arg::count("count")},
     "null", ErrorForm::Message, WindowAccess::MainOnly, "shell/badge"},
    {"share_kit", CommandMode::Async, {inject::app},
     {arg::text("mode"), arg::text("text"), arg::text("fileName")},
     "always the error on this platform", ErrorForm::Message, WindowAccess::MainOnly,
     "shell/share_sheet"},
    {"shell_update_apply", CommandMode::Sync, {inject::app, shell_update}, {},
     "false (no answer when the new program starts)", ErrorForm::Message,
     WindowAccess::MainOnly, "shell_update"},
    {"shell_update_status", CommandMode::Sync, {shell_update}, {},
     "`ShellUpdateStatus`, or null", ErrorForm::None, WindowAccess::MainOnly, "shell_update"},
    {"show_toast", CommandMode::Sync, {inject::app},
     {arg::text("title"), arg::text("body"), arg::flag("sound"), arg::text("target")},
     "null", ErrorForm::Message, WindowAccess::MainOnly, "shell/toast"},
    {"start_ws", CommandMode::Async, {inject::app, cloud_service},
     {arg::text("sid"), arg::text("auth")},
     "null", ErrorForm::Message, WindowAccess::MainOnly, "cloud/ws_bridge"},
    {"stop_ws", CommandMode::Async, {cloud_service}, {},
     "null", ErrorForm::None, WindowAccess::MainOnly, "cloud/ws_bridge"},
    {"take_pending_route", CommandMode::Sync, {pending_route}, {},
     "route text, or null", ErrorForm::None, WindowAccess::MainOnly, "shell/deep_link"},
    {"web_bundle_apply", CommandMode::Async, {inject::app, web_bundle}, {},
     "false (no answer when the program restarts)", ErrorForm::Message, WindowAccess::MainOnly,
     "web_bundle"},
    {"web_bundle_booted", CommandMode::Async, {web_bundle}, {},
     "true or false", ErrorForm::None, WindowAccess::MainOnly, "web_bundle"},
    {"web_bundle_check_now", CommandMode::Async, {inject::app, web_bundle}, {},
     "`WebBundleStatus`", ErrorForm::None, WindowAccess::MainOnly, "web_bundle"},
    {"web_bundle_status", CommandMode::Async, {web_bundle}, {},
     "`WebBundleStatus`", ErrorForm::None, WindowAccess::MainOnly, "web_bundle"},
    {"window_focused", CommandMode::Sync, {inject::app}, {},
     "true or false", ErrorForm::Message, WindowAccess::MainOnly, "shell/windows"},
    {"ws_send", CommandMode::Async, {cloud_service}, {arg::text("text")},
     "null", ErrorForm::Message, WindowAccess::MainAndDocs, "cloud/ws_bridge"},
}};
// clang-format on

static_assert(is_sorted_by_name(command_table), "the command table must stay sorted by name");

// The row of `name` in the product table, or nullptr.
[[nodiscard]] constexpr const CommandRow* find_command(std::string_view name) {
    // The qualification names the two-argument lookup directly: unqualified ordinary lookup inside
    // tavro::commands would stop at this one-argument function. Being constexpr, the lookup can
    // run at compile time as well. The static_assert above keeps the rows in byte order of their
    // names, and "_" sorts below every lowercase letter. So a prefix comes first, as
    // "request_attention" before "request_attention_clear", and "shell_update_status" precedes
    // "show_toast" because "e" is below "o". A new row goes at its byte position, and the array's
    // count of 47 is raised with it.
    return tavro::find_command(command_table, name);
}

}  // namespace tavro::commands
