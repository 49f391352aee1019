// The command router: binds command bodies to rows of a command table and runs calls through them.
//
// A body is bound with `router.add<"name">(body)`. The binding is checked against the table row at
// compile time: the name must be in the table, the body's parameters must be the row's injected
// values followed by its JSON arguments, each of the matching C++ type, and the body's return type
// must fit the row's mode:
//
//   injected "app"           AppHandle            JSON text            std::string
//   injected managed state   std::shared_ptr<T>   JSON flag            bool
//     (or OptionalState<T>, when the body can do without it)
//   injected raw request     RawRequest           JSON count           std::uint32_t
//                                                 JSON optional flag   std::optional<bool>
//   sync   -> CommandReply or DeferredReply        JSON record          a type with json_fields()
//   async  -> Awaitable<CommandReply>              JSON list of records std::vector<that type>
//                                                 JSON any value       CommandJson
//
// so a body cannot read its arguments in another order, under another name or as another kind than
// the table says. The parameters are read one by one in that order; the first failure answers the
// call and the body does not run.
//
// Running a call: a synchronous row reads its arguments and runs its body on the calling thread
// before `dispatch` returns, and answers there too, unless the body deferred its reply
// (DeferredReply, command_call.h), which then answers when the other process has; an asynchronous
// row moves the whole call into a detached task on the application's runtime, which reads, awaits
// the body and answers. Anything a body throws is caught and answered as the message "command
// {name} failed: {what}"; it never reaches the loop.
// A body that ends the process answers `CommandReply::no_answer()`: the call then stays open,
// unanswered, for the rest of the process.
//
// Ownership: the router owns copies of the bodies; it is built once (before the first call) and
// then only read. Thread-safety: add() before sharing; dispatch() from the thread that delivers
// calls.
#pragma once

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/app.h"
#include "runtime/awaitable.h"
#include "runtime/command_args.h"
#include "runtime/command_call.h"
#include "runtime/command_row.h"
#include "runtime/command_texts.h"
#include "runtime/task_handle.h"

namespace tavro {

// A command name as a template argument: `add<"push_register">`.
template <std::size_t N>
struct CommandName {
    char text[N]{};
    constexpr CommandName(const char (&name)[N]) {  // NOLINT: implicit on purpose, for add<"...">
        for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
    }
    [[nodiscard]] constexpr std::string_view view() const { return {text, N - 1}; }
};

// The answer of a body that threw `error`.
[[nodiscard]] std::string body_failed_message(std::string_view command, std::exception_ptr error);

namespace detail {

template <class F>
struct BodyTraits : BodyTraits<decltype(&F::operator())> {};
template <class R, class... P>
struct BodyTraits<R (*)(P...)> {
    using Return = R;
    using Params = std::tuple<std::decay_t<P>...>;
    static constexpr std::size_t arity = sizeof...(P);
};
template <class R, class... P>
struct BodyTraits<R(P...)> : BodyTraits<R (*)(P...)> {};
template <class C, class R, class... P>
struct BodyTraits<R (C::*)(P...) const> : BodyTraits<R (*)(P...)> {};
template <class C, class R, class... P>
struct BodyTraits<R (C::*)(P...)> : BodyTraits<R (*)(P...)> {};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
struct IsOptionalState : std::false_type {};
template <class T>
struct IsOptionalState<OptionalState<T>> : std::true_type {};

template <class T>
struct IsRecordList : std::false_type {};
template <class R>
struct IsRecordList<std::vector<R>> : std::bool_constant<CommandRecord<R>> {};

template <class P>
constexpr bool fits(InjectedKind kind) {
    switch (kind) {
        case InjectedKind::App:
            return std::is_same_v<P, AppHandle>;
        case InjectedKind::State:
            return IsSharedPtr<P>::value || IsOptionalState<P>::value;
        case InjectedKind::RawRequest:
            return std::is_same_v<P, RawRequest>;
    }
    return false;
}

template <class P>
constexpr bool fits(ArgKind kind) {
    switch (kind) {
        case ArgKind::Text:
            return std::is_same_v<P, std::string>;
        case ArgKind::Flag:
            return std::is_same_v<P, bool>;
        case ArgKind::Count:
            return std::is_same_v<P, std::uint32_t>;
        case ArgKind::OptionalFlag:
            return std::is_same_v<P, std::optional<bool>>;
        case ArgKind::Record:
            return CommandRecord<P>;
        case ArgKind::RecordList:
            return IsRecordList<P>::value;
        case ArgKind::AnyJson:
            return std::is_same_v<P, CommandJson>;
    }
    return false;
}

constexpr bool injects_raw_request(const CommandRow& row) {
    for (const InjectedValue& value : row.injected) {
        if (value.kind == InjectedKind::RawRequest) return true;
    }
    return false;
}

template <const auto& Table, std::size_t Row, std::size_t I, class P>
constexpr bool param_fits() {
    constexpr const CommandRow& row = Table[Row];
    if constexpr (I < row.injected.size()) {
        return fits<P>(row.injected[I].kind);
    } else {
        return fits<P>(row.args[I - row.injected.size()].kind);
    }
}

template <const auto& Table, std::size_t Row, class Params, std::size_t... Is>
constexpr bool params_fit(std::index_sequence<Is...>) {
    return (param_fits<Table, Row, Is, std::tuple_element_t<Is, Params>>() && ...);
}

// Parameter I of row Row, read from the call as the table says.
template <const auto& Table, std::size_t Row, std::size_t I, class P>
Result<P> read_param(CommandArgs& args) {
    constexpr const CommandRow& row = Table[Row];
    if constexpr (I < row.injected.size()) {
        constexpr InjectedValue value = row.injected[I];
        if constexpr (value.kind == InjectedKind::App) {
            return args.app();
        } else if constexpr (value.kind == InjectedKind::State && IsOptionalState<P>::value) {
            return args.optional_state<typename P::element_type>();
        } else if constexpr (value.kind == InjectedKind::State) {
            return args.state<typename P::element_type>(value.param_name);
        } else {
            return args.take_raw_request();
        }
    } else {
        constexpr CommandArg arg = row.args[I - row.injected.size()];
        if constexpr (arg.kind == ArgKind::Text) {
            return args.text(arg.name);
        } else if constexpr (arg.kind == ArgKind::Flag) {
            return args.flag(arg.name);
        } else if constexpr (arg.kind == ArgKind::Count) {
            return args.count(arg.name);
        } else if constexpr (arg.kind == ArgKind::OptionalFlag) {
            return args.optional_flag(arg.name);
        } else if constexpr (arg.kind == ArgKind::Record) {
            return args.record<P>(arg.name);
        } else if constexpr (arg.kind == ArgKind::RecordList) {
            return args.record_list<typename P::value_type>(arg.name);
        } else {
            return args.any_json(arg.name);
        }
    }
}

template <const auto& Table, std::size_t Row, std::size_t I, class P>
bool read_into(CommandArgs& args, P& out, std::string& error) {
    auto value = read_param<Table, Row, I, P>(args);
    if (!value) {
        error = std::move(value).error();
        return false;
    }
    out = std::move(*value);
    return true;
}

// Reads every parameter in table order, injected values first; the first error decides.
template <const auto& Table, std::size_t Row, class Params, std::size_t... Is>
Result<Params> read_params(CommandCall& call, std::index_sequence<Is...>) {
    CommandArgs args(call);
    Params values;
    std::string error;
    const bool read_all = (read_into<Table, Row, Is>(args, std::get<Is>(values), error) && ...);
    if (!read_all) return fail(std::move(error));
    return values;
}

template <const auto& Table, std::size_t Row, class Body>
Result<typename BodyTraits<Body>::Params> read_arguments(CommandCall& call) {
    using Params = typename BodyTraits<Body>::Params;
    return read_params<Table, Row, Params>(call,
                                           std::make_index_sequence<std::tuple_size_v<Params>>());
}

// One synchronous call, answered before it returns unless the body deferred its reply.
template <const auto& Table, std::size_t Row, class Body>
void run_sync(const Body& body, CommandCall& call) {
    // The road reads the text before the call's turn (run_in_turn); a call handed in unread is
    // read here.
    if (!read_payload(call)) return;
    std::optional<CommandReply> reply;
    try {
        auto arguments = read_arguments<Table, Row, Body>(call);
        // What the arguments did not take goes before the body runs.
        let_go_of_payload(call);
        if (!arguments) {
            reply = CommandReply::message(arguments.error());
        } else if constexpr (std::is_same_v<typename BodyTraits<Body>::Return, DeferredReply>) {
            DeferredReply deferred = std::apply(body, std::move(*arguments));
            deferred.start([answer = std::move(call.answer)](CommandReply later) mutable {
                std::move(later).send(std::move(answer));
            });
            return;
        } else {
            reply = std::apply(body, std::move(*arguments));
        }
    } catch (...) {
        // A spent answer (the sink already took it) ignores this one.
        reply = CommandReply::message(body_failed_message(call.name, std::current_exception()));
    }
    std::move(*reply).send(std::move(call.answer));
}

// The task of one asynchronous call. Takes everything by value: the frame owns the call.
template <const auto& Table, std::size_t Row, class Body>
Awaitable<void> run_async(Body body, CommandCall call) {
    // Taken before the body runs: whatever the body throws once its task was cancelled, the page
    // is told that, and not what the unwinding happened to throw.
    const boost::asio::cancellation_state cancellation =
        co_await boost::asio::this_coro::cancellation_state;
    std::optional<CommandReply> reply;
    try {
        // The arguments' text is read here, in the task: a long one on the blocking pool, so that
        // it holds no worker of the runtime. A text that does not read has been answered.
        if (call.payload_unread() && call.text_size > kReadInPlaceBytes) {
            auto read = [&call] { return read_payload(call); };
            if (!co_await run_blocking(read)) co_return;
        }
        if (!read_payload(call)) co_return;
        auto arguments = read_arguments<Table, Row, Body>(call);
        if (!arguments) {
            reply = CommandReply::message(arguments.error());
        } else {
            reply = co_await std::apply(body, std::move(*arguments));
        }
    } catch (...) {
        reply =
            cancellation.cancelled() != boost::asio::cancellation_type::none
                ? CommandReply::message(command_texts::cancelled(call.name))
                : CommandReply::message(body_failed_message(call.name, std::current_exception()));
    }
    std::move(*reply).send(std::move(call.answer));
}

}  // namespace detail

// The part of the router that does not depend on the table's type.
class CommandRouter {
public:
    // Runs one call; answers the task of an asynchronous one (an empty handle for a synchronous
    // call, which is answered before the handler returns).
    using Handler = std::function<TaskHandle(CommandCall)>;

    explicit CommandRouter(std::span<const CommandRow> table);

    // Matches the whole name byte for byte. True when the name has a bound body: the call was
    // then answered (sync) or handed to its task (async), whose handle goes to `task` when given,
    // for a caller that may have to stop it (a stopped call answers "command {name} was
    // cancelled"). False otherwise, and `call` is left untouched for the caller to answer.
    bool dispatch(CommandCall&& call, TaskHandle* task = nullptr) const;

    [[nodiscard]] bool has_body(std::string_view name) const;
    // The mode of the command named when it has a bound body, else nullopt.
    [[nodiscard]] std::optional<CommandMode> routed_mode(std::string_view name) const;
    [[nodiscard]] std::span<const CommandRow> table() const { return table_; }

    // Every command's own raw-body limit (`limit_raw_body`; App::set_raw_body_limits takes them).
    [[nodiscard]] std::vector<platform::CommandBodyLimit> raw_body_limits() const;

protected:
    void install(std::size_t row, Handler handler) { handlers_[row] = std::move(handler); }
    void install_limit(std::size_t row, platform::RawBodyLimit limit) {
        body_limits_[row] = std::move(limit);
    }

private:
    std::span<const CommandRow> table_;
    std::vector<Handler> handlers_;
    std::vector<std::optional<platform::RawBodyLimit>> body_limits_;
};

// A router over one constexpr table; `add` checks each binding against it at compile time.
template <const auto& Table>
class CommandRouterFor : public CommandRouter {
public:
    CommandRouterFor() : CommandRouter(Table) {}

    // The most bytes a raw body of `Name` may carry, and the command's own answer for a larger one:
    // the platform refuses such a body with it as soon as it has read past `max_bytes`, before the
    // body is whole and before the command runs (App::set_raw_body_limits hands the limits on).
    // Only for a row that takes the raw request.
    template <CommandName Name>
    void limit_raw_body(std::size_t max_bytes, std::string refusal) {
        constexpr std::size_t row = find_command_index(Table, Name.view());
        static_assert(row != kNoCommand, "this name is not in the command table");
        static_assert(detail::injects_raw_request(Table[row]),
                      "only a command that takes the raw request reads a raw body");
        install_limit(row, {.max_bytes = max_bytes, .refusal = std::move(refusal)});
    }

    template <CommandName Name, class Body>
    void add(Body body) {
        constexpr std::size_t row = find_command_index(Table, Name.view());
        static_assert(row != kNoCommand, "this name is not in the command table");
        constexpr const CommandRow& entry = Table[row];
        static_assert(!detail::injects_raw_request(entry) || entry.args.empty(),
                      "a raw-body command reads no JSON argument: its payload is moved out");
        using Traits = detail::BodyTraits<Body>;
        static_assert(Traits::arity == entry.injected.size() + entry.args.size(),
                      "the body must take the row's injected values, then its JSON arguments");
        static_assert(detail::params_fit<Table, row, typename Traits::Params>(
                          std::make_index_sequence<Traits::arity>()),
                      "a body parameter does not have the type of its table kind");
        if constexpr (entry.mode == CommandMode::Sync) {
            static_assert(std::is_same_v<typename Traits::Return, CommandReply> ||
                              std::is_same_v<typename Traits::Return, DeferredReply>,
                          "a synchronous body returns CommandReply or DeferredReply");
            install(row, [body = std::move(body)](CommandCall call) {
                detail::run_sync<Table, row>(body, call);
                return TaskHandle();
            });
        } else {
            static_assert(std::is_same_v<typename Traits::Return, Awaitable<CommandReply>>,
                          "an asynchronous body returns Awaitable<CommandReply>");
            install(row, [body = std::move(body)](CommandCall call) {
                AppHandle app = call.caller.app;
                // Without an application there is no runtime: the dropped call answers itself.
                if (app == nullptr) return TaskHandle();
                std::string task_name = "command " + call.name;
                // The main thread only moves the call into its task; reading, the body and the
                // answer all run there.
                return app->spawn_task(std::move(task_name),
                                       detail::run_async<Table, row>(body, std::move(call)));
            });
        }
    }
};

// The handler of the platform's calls: builds each CommandCall (the application handle taken from
// `app`), runs it through `router` and answers "Command {} not found" when the router does not
// route it. An asynchronous call is handed to its task as it came, its text unread; a synchronous
// one takes its turn on the main thread (run_in_turn), so no text a page sends is read on the main
// thread past kReadInPlaceBytes. The task of an asynchronous call is kept with its window
// (App::keep_call_task), so a window that closes cancels the calls it left running. `router` must
// outlive the handler.
[[nodiscard]] platform::InvokeHandler make_command_handler(WeakAppHandle app,
                                                           const CommandRouter& router);

}  // namespace tavro
