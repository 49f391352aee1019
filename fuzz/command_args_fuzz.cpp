// The reading of a page call's arguments from its JSON payload, for every argument kind.
//
// The input is the JSON text a page sends with a call. It is made into a call as the webview host
// delivers it (`make_command_call`); when it reads, every argument of every row of the product's
// command table is read from it by the row's kind, under the row's key. A record argument is read
// as `PushTag`, the one product record built so far.
//
// Properties:
//   - a payload that does not read is answered once, with an error, and makes no call;
//   - a refusal is the road's full text "invalid args `{key}` for command `{name}`: {cause}";
//   - a text read is UTF-8; an optional flag is absent exactly when the key is absent or null.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/text.h"
#include "commands/command_table.h"
#include "fuzz_check.h"
#include "runtime/command_args.h"
#include "runtime/command_call.h"
#include "shell/push.h"

namespace {

namespace fuzz = tavro::fuzz;
using namespace tavro;

template <class T>
void expect_refusal_text(const Result<T>& read, std::string_view key, std::string_view command) {
    if (read) return;
    const std::string prefix =
        "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
    TAVRO_FUZZ_EXPECT(read.error().starts_with(prefix) && read.error().size() > prefix.size(),
                      "a refusal is the road's full text", read.error());
}

void read_argument(const CommandArgs& args, const CommandArg& arg, std::string_view command,
                   const CommandJson& payload) {
    switch (arg.kind) {
        case ArgKind::Text: {
            auto read = args.text(arg.name);
            expect_refusal_text(read, arg.name, command);
            if (read) TAVRO_FUZZ_EXPECT(text::is_valid_utf8(*read), "a text read is UTF-8");
            break;
        }
        case ArgKind::Flag:
            expect_refusal_text(args.flag(arg.name), arg.name, command);
            break;
        case ArgKind::Count:
            expect_refusal_text(args.count(arg.name), arg.name, command);
            break;
        case ArgKind::OptionalFlag: {
            auto read = args.optional_flag(arg.name);
            expect_refusal_text(read, arg.name, command);
            if (read) {
                const auto found = payload.is_object() ? payload.find(arg.name) : payload.end();
                const bool no_value =
                    !payload.is_object() || found == payload.end() || found->is_null();
                TAVRO_FUZZ_EXPECT(
                    read->has_value() != no_value,
                    "an optional flag is absent exactly when its key is absent or null");
            }
            break;
        }
        case ArgKind::Record:
            expect_refusal_text(args.record<shell::PushTag>(arg.name), arg.name, command);
            break;
        case ArgKind::RecordList:
            expect_refusal_text(args.record_list<shell::PushTag>(arg.name), arg.name, command);
            break;
        case ArgKind::AnyJson:
            expect_refusal_text(args.any_json(arg.name), arg.name, command);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text_payload = fuzz::as_text(data, size);
    for (const CommandRow& row : commands::command_table) {
        int answers = 0;
        bool answered_error = false;
        platform::InvokeRequest request{
            .command = std::string(row.name),
            .payload = platform::JsonPayload{std::string(text_payload)},
        };
        auto call = make_command_call(
            nullptr, std::move(request),
            platform::invoke_responder(row.name, [&](platform::InvokeReply reply) {
                ++answers;
                answered_error = std::holds_alternative<platform::InvokeError>(reply);
            }));
        if (!call) {
            TAVRO_FUZZ_EXPECT(answers == 1 && answered_error,
                              "an unreadable payload is answered once with an error",
                              fuzz::printable(text_payload));
            // The payload is the same for every row: one refusal says it for all.
            return 0;
        }
        TAVRO_FUZZ_EXPECT(answers == 0, "a call that reads is not answered yet");
        const auto& payload = std::get<CommandJson>(call->payload);
        const CommandArgs args(*call);
        for (const CommandArg& arg : row.args) read_argument(args, arg, row.name, payload);
        // The body never ran: the dropped answer tells the page so, once.
        call.reset();
        TAVRO_FUZZ_EXPECT(answers == 1 && answered_error, "a dropped call is answered once");
    }
    return 0;
}
