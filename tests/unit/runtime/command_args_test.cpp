/*
 * Checks CommandArgs, which reads typed arguments by key from a command call's payload and reports
 * failures as text. read builds a call of the command "probe" whose responder discards replies,
 * then reads one key as the chosen Kind. It turns the Result into a string: either the formatted
 * value or "error: " plus the message. Table-driven tests compare these strings for every kind,
 * for payloads that are not JSON objects and for a bytes payload. Two more tests cover looking up
 * injected state by type on a headless app, and taking the raw body and headers out of a call.
 */
#include "runtime/command_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_reader.h"
#include "platform/headless/headless_platform.h"
#include "support/probe_tag.h"

namespace tavro {
namespace {

using testing::ProbeTag;

// One value per CommandArgs reader that read dispatches to.
enum class Kind { Text, Flag, Count, OptionalFlag, Record, RecordList, AnyJson };

// Formats a tag as tag/title/route/muted-or-on/muted_until-or-dash. For example, tag "t", title
// "T", route "/r", muted, until 5 gives "t/T//r/muted/5"; the doubled slash comes from the route's
// leading '/'.
std::string show(const ProbeTag& tag) {
    std::string out =
        tag.tag + "/" + tag.title + "/" + tag.route + "/" + (tag.muted ? "muted" : "on");
    out += tag.muted_until ? "/" + std::to_string(*tag.muted_until) : "/-";
    return out;
}

// On failure, yields "error: " followed by the reader's message, which is why every refusal in the
// tables starts that way; on success, applies format to the value.
template <class T>
std::string show(const Result<T>& read, auto&& format) {
    if (!read) return "error: " + read.error();
    return format(*read);
}

// Reads `key` of `kind` from a call of the command "probe" with `payload` and describes the
// outcome.
std::string read(Kind kind, CommandPayload payload, std::string_view key = "v") {
    // The answer's responder ignores replies; only the Result returned by the reader is inspected.
    CommandCall call{
        .name = "probe",
        .payload = std::move(payload),
        .headers = {},
        .caller = {},
        .answer = CommandAnswer(platform::invoke_responder("probe", [](platform::InvokeReply) {})),
    };
    const CommandArgs args(call);
    // Every Kind has a case; the trailing "?" is reached only for a value outside the enum.
    switch (kind) {
        case Kind::Text:
            return show(args.text(key), [](const std::string& v) { return "\"" + v + "\""; });
        case Kind::Flag:
            return show(args.flag(key), [](bool v) { return v ? "true" : "false"; });
        case Kind::Count:
            return show(args.count(key), [](std::uint32_t v) { return std::to_string(v); });
        case Kind::OptionalFlag:
            return show(args.optional_flag(key), [](std::optional<bool> v) {
                // An absent key and an explicit null both come back as an empty optional, shown as
                // "no value".
                return v ? (*v ? "true" : "false") : "no value";
            });
        case Kind::Record:
            return show(args.record<ProbeTag>(key), [](const ProbeTag& t) { return show(t); });
        case Kind::RecordList:
            return show(args.record_list<ProbeTag>(key), [](const std::vector<ProbeTag>& tags) {
                std::string out = "[";
                // Once out holds more than "[", a comma goes before the next entry, so two tags
                // give "[a/b/c/on/-,d/e/f/on/-]".
                for (const auto& t : tags) out += (out.size() > 1 ? "," : "") + show(t);
                return out + "]";
            });
        case Kind::AnyJson:
            return show(args.any_json(key), [](const CommandJson& v) { return v.dump(); });
    }
    return "?";
}

// A payload that fails to parse marks the test failed but still yields a default value, so the
// case runs on.
CommandJson json_of(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value.value_or(CommandJson());
}

struct Case {
    Kind kind;
    std::string_view payload;
    std::string expected;
};

// Every refusal of key "v" on the command "probe" starts with this text, followed by the reader's
// cause.
constexpr std::string_view kPrefix = "error: invalid args `v` for command `probe`: ";

std::string refused(std::string_view cause) {
    return std::string(kPrefix) + std::string(cause);
}

// Cause when the key is absent. The table also expects it for "V", so keys are matched
// case-sensitively.
const std::string kMissing = refused("command probe missing required key v");

TEST(CommandArgs, EachKindAcceptsAndRefusesAsTheTableSays) {
    // Count takes only integers from 0 to 4294967295. Floats are refused even when integral, and
    // 1e3 is reported as "1000.0". A record may be an object or an array in the order tag, title,
    // route, muted, muted_until.
    const Case cases[] = {
        // text
        {Kind::Text, R"({"v":"abc"})", "\"abc\""},
        {Kind::Text, R"({"v":""})", "\"\""},
        {Kind::Text, R"({})", kMissing},
        {Kind::Text, R"({"v":null})", refused("invalid type: null, expected a string")},
        {Kind::Text, R"({"v":5})", refused("invalid type: integer `5`, expected a string")},
        {Kind::Text, R"({"V":"abc"})", kMissing},
        // flag
        {Kind::Flag, R"({"v":true})", "true"},
        {Kind::Flag, R"({"v":false})", "false"},
        {Kind::Flag, R"({})", kMissing},
        {Kind::Flag, R"({"v":null})", refused("invalid type: null, expected a boolean")},
        {Kind::Flag, R"({"v":"true"})",
         refused("invalid type: string \"true\", expected a boolean")},
        {Kind::Flag, R"({"v":1})", refused("invalid type: integer `1`, expected a boolean")},
        // count
        {Kind::Count, R"({"v":0})", "0"},
        {Kind::Count, R"({"v":4294967295})", "4294967295"},
        {Kind::Count, R"({"v":4294967296})",
         refused("invalid value: integer `4294967296`, expected u32")},
        {Kind::Count, R"({"v":-1})", refused("invalid value: integer `-1`, expected u32")},
        {Kind::Count, R"({"v":2.0})", refused("invalid type: floating point `2.0`, expected u32")},
        {Kind::Count, R"({"v":1e3})",
         refused("invalid type: floating point `1000.0`, expected u32")},
        {Kind::Count, R"({"v":null})", refused("invalid type: null, expected u32")},
        {Kind::Count, R"({})", kMissing},
        // optional flag
        {Kind::OptionalFlag, R"({"v":true})", "true"},
        {Kind::OptionalFlag, R"({"v":false})", "false"},
        {Kind::OptionalFlag, R"({})", "no value"},
        {Kind::OptionalFlag, R"({"v":null})", "no value"},
        {Kind::OptionalFlag, R"({"v":"x"})",
         refused("invalid type: string \"x\", expected a boolean")},
        // record, as an object and as an array
        {Kind::Record, R"({"v":{"tag":"t","title":"T","route":"/r"}})", "t/T//r/on/-"},
        {Kind::Record, R"({"v":["t","T","/r",true,5]})", "t/T//r/muted/5"},
        {Kind::Record, R"({"v":null})", refused("invalid type: null, expected struct ProbeTag")},
        {Kind::Record, R"({})", kMissing},
        // list of records
        {Kind::RecordList, R"({"v":[]})", "[]"},
        {Kind::RecordList, R"({"v":[["a","b","c"],{"tag":"d","title":"e","route":"f"}]})",
         "[a/b/c/on/-,d/e/f/on/-]"},
        {Kind::RecordList, R"({"v":{}})", refused("invalid type: map, expected a sequence")},
        {Kind::RecordList, R"({"v":null})", refused("invalid type: null, expected a sequence")},
        {Kind::RecordList, R"({})", kMissing},
        // any JSON value
        {Kind::AnyJson, R"({"v":null})", "null"},
        {Kind::AnyJson, R"({"v":{"a":[1,"x"]}})", R"({"a":[1,"x"]})"},
        {Kind::AnyJson, R"({})", kMissing},
    };
    // The payload is streamed with each failure so the failing row can be identified.
    for (const Case& c : cases) {
        EXPECT_EQ(read(c.kind, json_of(c.payload)), c.expected) << c.payload;
    }
}

// The entries of a push tag list, item by item: the forms and the reader's cause texts.
TEST(CommandArgs, ProbeTagEntries) {
    // An array entry may have 3 to 5 elements: 2 or 6 are refused, and missing trailing ones leave
    // the tag on with no mute time. In object form, muted must be a boolean if present, a null
    // muted_until means none, and unknown fields are ignored. muted_until is read as i64, so -7 is
    // accepted while 2^63 and floats are refused.
    const Case cases[] = {
        {Kind::RecordList, R"({"v":[["a","b","c"]]})", "[a/b/c/on/-]"},
        {Kind::RecordList, R"({"v":[["a","b","c",false,null]]})", "[a/b/c/on/-]"},
        {Kind::RecordList, R"({"v":[["a","b"]]})",
         refused("invalid length 2, expected struct ProbeTag with 5 elements")},
        {Kind::RecordList, R"({"v":[["a","b","c",false,1,2]]})",
         refused("invalid length 6, expected fewer elements in array")},
        {Kind::RecordList, R"({"v":[5]})",
         refused("invalid type: integer `5`, expected struct ProbeTag")},
        {Kind::RecordList, R"({"v":[{"title":"b","route":"c"}]})", refused("missing field `tag`")},
        {Kind::RecordList, R"({"v":[{"tag":"a","route":"c"}]})", refused("missing field `title`")},
        {Kind::RecordList, R"({"v":[{"tag":"a","title":"b"}]})", refused("missing field `route`")},
        {Kind::RecordList, R"({"v":[{"tag":"a","title":"b","route":"c","muted":null}]})",
         refused("invalid type: null, expected a boolean")},
        {Kind::RecordList,
         R"({"v":[{"tag":"a","title":"b","route":"c","muted_until":null,"extra":[1]}]})",
         "[a/b/c/on/-]"},
        {Kind::RecordList, R"({"v":[{"tag":"a","title":"b","route":"c","muted_until":-7}]})",
         "[a/b/c/on/-7]"},
        {Kind::RecordList, R"({"v":[{"tag":"a","title":"b","route":"c","muted_until":5.0}]})",
         refused("invalid type: floating point `5.0`, expected i64")},
        {Kind::RecordList, R"({"v":[{"tag":"a","title":"b","route":"c","muted_until":1e3}]})",
         refused("invalid type: floating point `1000.0`, expected i64")},
        {Kind::RecordList,
         R"({"v":[{"tag":"a","title":"b","route":"c","muted_until":9223372036854775808}]})",
         refused("invalid value: integer `9223372036854775808`, expected i64")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read(c.kind, json_of(c.payload)), c.expected) << c.payload;
    }
}

TEST(CommandArgs, PayloadThatIsNotAnObjectHoldsNoArgument) {
    // Any payload that is not an object holds no keys. Required readers report the key missing,
    // and the optional flag reports no value.
    for (std::string_view payload : {"[\"abc\"]", "5", "\"v\"", "null", "true"}) {
        EXPECT_EQ(read(Kind::Text, json_of(payload)), kMissing) << payload;
        EXPECT_EQ(read(Kind::AnyJson, json_of(payload)), kMissing) << payload;
        EXPECT_EQ(read(Kind::OptionalFlag, json_of(payload)), "no value") << payload;
    }
}

TEST(CommandArgs, BytesPayloadHoldsNoJsonArgument) {
    const std::string cause =
        refused("command probe expected a value for key v but the IPC call used a bytes payload");
    // Every kind, the optional flag included, refuses a bytes payload with the same cause.
    for (Kind kind : {Kind::Text, Kind::Flag, Kind::Count, Kind::OptionalFlag, Kind::Record,
                      Kind::RecordList, Kind::AnyJson}) {
        // The bytes spell "{}", yet they are still refused because the payload is bytes, not
        // parsed JSON.
        EXPECT_EQ(read(kind, platform::RawBody::whole({'{', '}'})), cause)
            << static_cast<int>(kind);
    }
}

// Empty types used only as lookup keys for managed state.
struct Registered {};
struct NeverRegistered {};

TEST(CommandArgs, InjectedStateIsLookedUpByType) {
    auto headless = platform_headless::make_headless_app();
    // State is registered by type; state<T> then finds this same shared instance.
    headless.app->manage(std::make_shared<Registered>());
    CommandCall call{
        .name = "take_pending_route",
        .payload = CommandJson::object(),
        .headers = {},
        .caller = {.app = headless.app, .window_label = "main", .webview_label = "main"},
        .answer = CommandAnswer(
            platform::invoke_responder("take_pending_route", [](platform::InvokeReply) {})),
    };
    const CommandArgs args(call);
    EXPECT_EQ(args.app(), headless.app);
    // "state" is the field name quoted in the error when no instance of the type is managed.
    auto found = args.state<Registered>("state");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, headless.app->try_state<Registered>());
    auto missing = args.state<NeverRegistered>("state");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(),
              "state not managed for field `state` on command `take_pending_route`. You must call "
              "`.manage()` before using this command");
    headless.app->shutdown();
}

TEST(CommandArgs, RawRequestTakesBodyAndHeaders) {
    CommandCall call{
        .name = "save_file",
        .payload = platform::RawBody::whole({1, 2, 3}),
        .headers = {{{"X-Tavro-File-Name", "a%20b.txt"}, {"other", "1"}}},
        .caller = {},
        .answer =
            CommandAnswer(platform::invoke_responder("save_file", [](platform::InvokeReply) {})),
    };
    CommandArgs args(call);
    // Moves the bytes body and the headers out of the call into a RawRequest.
    RawRequest request = args.take_raw_request();
    auto& body = std::get<std::shared_ptr<platform::RawBody>>(request.payload);
    EXPECT_EQ(body->size(), 3u);
    std::optional<platform::RawBody::Piece> piece;
    // The test expects the callback to have run by the time next returns, as it checks piece right
    // after.
    body->next([&piece](platform::RawBody::Piece taken) { piece = std::move(taken); });
    ASSERT_TRUE(piece && *piece && piece->value().has_value());
    EXPECT_EQ(*piece->value(), (platform::Bytes{1, 2, 3}));
    // Header lookup ignores case, and the value comes back as sent, still percent-encoded; an
    // absent header gives nullopt.
    EXPECT_EQ(request.headers.find("x-tavro-file-name"), "a%20b.txt");
    EXPECT_EQ(request.headers.find("tavro-request"), std::nullopt);
}

}  // namespace
}  // namespace tavro
