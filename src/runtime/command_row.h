// The vocabulary of a command table: what one row says about a command the front end may call, and
// the lookup of a row by name.
//
// A table is constexpr data: an array of `CommandRow`s sorted by the bytes of the names. The router
// (command_router.h) checks every bound body against its row at compile time; the permissions, the
// documentation and the product's own table (src/commands) are written in these words. Nothing here
// depends on the rest of the runtime, so that the configuration can read a table without it.
//
// Immutable values, safe to read from any thread. Lookups never fail loudly: an unknown name yields
// kNoCommand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace tavro {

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

struct InjectedValue {
    InjectedKind kind = InjectedKind::App;
    std::string_view type;        // the managed state's type name; empty for App and RawRequest
    std::string_view param_name;  // appears only in the "state not managed" answer
};

struct CommandArg {
    std::string_view name;  // the payload key, exact and case-sensitive
    ArgKind kind = ArgKind::Text;
    std::string_view record_type;  // for Record and RecordList
};

inline constexpr std::size_t kMaxInjected = 4;
inline constexpr std::size_t kMaxArgs = 4;

struct CommandRow {
    std::string_view name;
    CommandMode mode = CommandMode::Sync;
    FixedList<InjectedValue, kMaxInjected> injected;  // read first, in this order
    FixedList<CommandArg, kMaxArgs> args;             // then these, in this order
    std::string_view result;                          // what a success answers (for people)
    ErrorForm error_form = ErrorForm::None;
    WindowAccess windows = WindowAccess::MainOnly;
    // Where the body lives, for people: a folder or a source file (without ".cpp") under src/.
    std::string_view module;
};

// The injected values a row may name, so that a row reads `{inject::app, inject::state(...)}`.
namespace inject {

inline constexpr InjectedValue app{InjectedKind::App, "", "app"};
inline constexpr InjectedValue raw_request{InjectedKind::RawRequest, "", "request"};

[[nodiscard]] constexpr InjectedValue state(std::string_view type, std::string_view param_name) {
    return {InjectedKind::State, type, param_name};
}

}  // namespace inject

// The JSON arguments a row may name, so that a row reads `{arg::text("name"), arg::flag("sound")}`.
namespace arg {

[[nodiscard]] constexpr CommandArg text(std::string_view name) {
    return {name, ArgKind::Text, ""};
}
[[nodiscard]] constexpr CommandArg flag(std::string_view name) {
    return {name, ArgKind::Flag, ""};
}
[[nodiscard]] constexpr CommandArg count(std::string_view name) {
    return {name, ArgKind::Count, ""};
}
[[nodiscard]] constexpr CommandArg optional_flag(std::string_view name) {
    return {name, ArgKind::OptionalFlag, ""};
}
[[nodiscard]] constexpr CommandArg record(std::string_view name, std::string_view type) {
    return {name, ArgKind::Record, type};
}
[[nodiscard]] constexpr CommandArg record_list(std::string_view name, std::string_view type) {
    return {name, ArgKind::RecordList, type};
}
[[nodiscard]] constexpr CommandArg any_json(std::string_view name) {
    return {name, ArgKind::AnyJson, ""};
}

}  // namespace arg

inline constexpr std::size_t kNoCommand = static_cast<std::size_t>(-1);

// Binary search over a table sorted by the bytes of the names; exact, case-sensitive, no trimming.
// The row's index, or kNoCommand.
[[nodiscard]] constexpr std::size_t find_command_index(std::span<const CommandRow> table,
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

// The row of `name` in `table`, or nullptr.
[[nodiscard]] constexpr const CommandRow* find_command(std::span<const CommandRow> table,
                                                       std::string_view name) {
    const std::size_t row = find_command_index(table, name);
    return row == kNoCommand ? nullptr : &table[row];
}

[[nodiscard]] constexpr bool is_sorted_by_name(std::span<const CommandRow> table) {
    for (std::size_t i = 1; i < table.size(); ++i) {
        if (!(table[i - 1].name < table[i].name)) return false;
    }
    return true;
}

[[nodiscard]] std::string_view to_string(CommandMode mode);
[[nodiscard]] std::string_view to_string(ArgKind kind);
[[nodiscard]] std::string_view to_string(ErrorForm form);

}  // namespace tavro
