// Reading the arguments of a command call, one kind at a time, with the command road's answers.
//
// A JSON argument is read from the payload object under its exact, case-sensitive name; keys that
// no argument names are ignored. The kinds and what they accept:
//
//   kind            accepted value                      key absent   JSON null
//   text            a string (empty included)           refused      refused
//   flag            true or false                       refused      refused
//   count           an integer 0..4294967295            refused      refused
//   optional flag   true or false                       no value     no value
//   record          object of fields / array of them    refused      refused
//   list of records an array of records                 refused      refused
//   any JSON value  anything                            refused      accepted
//
// A payload that is JSON but not an object holds no argument (every key is absent). A raw-bytes
// payload holds no JSON argument at all: every JSON read answers the bytes-payload cause.
//
// Every refusal is the full answer text "invalid args `{key}` for command `{command}`: {cause}",
// the cause being "command {c} missing required key {k}", "command {c} expected a value for key {k}
// but the IPC call used a bytes payload", or the strict JSON reader's description
// (base/json_reader.h: "invalid type: null, expected a string", "invalid value: integer `-1`,
// expected u32", ...). An injected state that is not registered answers
// command_texts::state_not_managed, standing alone; one read as an OptionalState is never refused.
//
// A text or any-JSON argument is moved out of the payload when it is read: each key is read once.
//
// Ownership: `CommandArgs` borrows the call for the reading and must not outlive it.
// Thread-safety: one thread at a time, as the call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/errors.h"
#include "base/json_reader.h"
#include "runtime/app.h"
#include "runtime/command_call.h"
#include "runtime/command_texts.h"

namespace tavro {

// What the raw-body commands receive: the payload exactly as it came (bytes, or the JSON value a
// page sent instead) and the request headers.
struct RawRequest {
    CommandPayload payload;
    CommandHeaders headers;
};

// A managed state a command can do without: reading it never refuses the call. `state` is empty
// while nothing of type T is registered, and the body answers for itself where it needs the state
// (the byte bridge's identity client, for the requests that go to the identity service only).
template <class T>
struct OptionalState {
    using element_type = T;
    std::shared_ptr<T> state;
};

// A record type the strict reader knows (one with a json_fields()).
template <class R>
concept CommandRecord = requires {
    { R::json_fields() } -> std::same_as<const json::RecordFields<R>&>;
};

class CommandArgs {
public:
    explicit CommandArgs(CommandCall& call) : call_(call) {}

    // --- JSON arguments ---
    [[nodiscard]] Result<std::string> text(std::string_view key) const {
        return read<std::string>(key);
    }
    [[nodiscard]] Result<bool> flag(std::string_view key) const { return read<bool>(key); }
    [[nodiscard]] Result<std::uint32_t> count(std::string_view key) const {
        return read<std::uint32_t>(key);
    }
    [[nodiscard]] Result<std::optional<bool>> optional_flag(std::string_view key) const;
    [[nodiscard]] Result<CommandJson> any_json(std::string_view key) const {
        return read<CommandJson>(key);
    }
    template <CommandRecord R>
    [[nodiscard]] Result<R> record(std::string_view key) const {
        return read<R>(key);
    }
    template <CommandRecord R>
    [[nodiscard]] Result<std::vector<R>> record_list(std::string_view key) const {
        return read<std::vector<R>>(key);
    }

    // --- Injected values ---
    [[nodiscard]] const AppHandle& app() const { return call_.caller.app; }

    // The managed state of type T; `param_name` names it in the answer when it is not registered.
    template <class T>
    [[nodiscard]] Result<std::shared_ptr<T>> state(std::string_view param_name) const {
        std::shared_ptr<T> state = app() ? app()->try_state<T>() : nullptr;
        if (state == nullptr) return fail(command_texts::state_not_managed(param_name, call_.name));
        return state;
    }

    // The managed state of type T, or an empty one.
    template <class T>
    [[nodiscard]] OptionalState<T> optional_state() const {
        return {app() ? app()->try_state<T>() : nullptr};
    }

    // Moves the payload and the headers out of the call. Read no JSON argument after this.
    [[nodiscard]] RawRequest take_raw_request();

private:
    // The value under `key`: nullptr when the key is absent, an error for a bytes payload.
    [[nodiscard]] Result<CommandJson*> find(std::string_view key) const;
    [[nodiscard]] std::string refuse(std::string_view key, std::string_view cause) const;

    template <class T>
    [[nodiscard]] Result<T> read(std::string_view key) const {
        CommandJson* value = TAVRO_TRY(find(key));
        if (value == nullptr) return fail(refuse(key, command_texts::missing_key(call_.name, key)));
        // A text or a JSON value is taken out of the payload, not copied: a synchronous command
        // reads it on the main thread, whatever its size.
        if constexpr (std::is_same_v<T, std::string>) {
            if (value->is_string()) return std::move(value->template get_ref<std::string&>());
        } else if constexpr (std::is_same_v<T, CommandJson>) {
            return std::move(*value);
        }
        auto read = json::from_value<T>(*value);
        if (!read) return fail(refuse(key, read.error()));
        return std::move(*read);
    }

    CommandCall& call_;
};

}  // namespace tavro
