/*
 * Exercises the JSON layer end to end: parse for syntax and depth limits, from_text and from_value
 * for records declared through json_fields, the scalar readers and their range checks, describe
 * and format_float for error wording, and the writers. Each record returns a function-local static
 * RecordFields listing its members in order. The reader uses that one list for the object form,
 * keyed by name, and for the array form, read by position. Errors read from text end with "at line
 * L column C", counting bytes consumed on the line, while the same faults read from a built value
 * carry no position.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace tavro::json {
namespace {

using nlohmann::json;

// Records shaped like the program's own readers.
struct PushTag {
    // These three carry no WhenAbsent, so an object lacking any of them fails with "missing
    // field", and the array form must hold at least these three.
    std::string tag, title, route;
    bool muted = false;
    // An explicit null reads as nullopt here, unlike the plain bool muted, where null is a type
    // error even though absence is allowed.
    std::optional<std::int64_t> muted_until;

    // The listed order is also the array position, and the array form's expected count covers
    // every listed field: ["a","b"] fails as "expected struct PushTag with 5 elements" even though
    // three elements suffice.
    static const RecordFields<PushTag>& json_fields() {
        static const RecordFields<PushTag> fields{
            "PushTag",
            {
                field<&PushTag::tag>("tag"),
                field<&PushTag::title>("title"),
                field<&PushTag::route>("route"),
                field<&PushTag::muted>("muted", WhenAbsent::UseDefault),
                field<&PushTag::muted_until>("muted_until", WhenAbsent::UseDefault),
            }};
        return fields;
    }
};

struct Manifest {
    // All nine members are required in both forms, so the array form needs exactly nine strings:
    // eight are too few and a tenth is refused.
    std::string version, web_commit, min_shell, sha256, url, created, channel, platform, expires;

    static const RecordFields<Manifest>& json_fields() {
        static const RecordFields<Manifest> fields{"Manifest",
                                                   {
                                                       field<&Manifest::version>("version"),
                                                       field<&Manifest::web_commit>("web_commit"),
                                                       field<&Manifest::min_shell>("min_shell"),
                                                       field<&Manifest::sha256>("sha256"),
                                                       field<&Manifest::url>("url"),
                                                       field<&Manifest::created>("created"),
                                                       field<&Manifest::channel>("channel"),
                                                       field<&Manifest::platform>("platform"),
                                                       field<&Manifest::expires>("expires"),
                                                   }};
        return fields;
    }
};

struct PrfRequest {
    // JSON keys are matched exactly and differ from the member names, so "rpid" or "RPID" are
    // unknown keys and are skipped rather than read as rp_id.
    std::string rp_id, salt;
    std::vector<std::string> allow_credentials;

    static const RecordFields<PrfRequest>& json_fields() {
        static const RecordFields<PrfRequest> fields{
            "PrfRequest",
            {
                field<&PrfRequest::rp_id>("rpId"),
                field<&PrfRequest::salt>("salt"),
                field<&PrfRequest::allow_credentials>("allowCredentials", WhenAbsent::UseDefault),
            }};
        return fields;
    }
};

struct ModeConfig {
    // Optional without UseDefault: an object may omit api_url and get nullopt, yet the array form
    // still demands its one element, which may be null.
    std::optional<std::string> api_url;

    static const RecordFields<ModeConfig>& json_fields() {
        static const RecordFields<ModeConfig> fields{"ModeConfig",
                                                     {field<&ModeConfig::api_url>("api_url")}};
        return fields;
    }
};

enum class Target { Api, Identity };

Result<Target> read_target(const json& value) {
    if (value == "api") return Target::Api;
    if (value == "identity") return Target::Identity;
    return fail("unknown target");
}

// Every other kind, nested.
struct Outer {
    ModeConfig config;
    std::vector<PushTag> tags;
    std::vector<std::string> names;
    // Holds a raw JSON value of any kind; when the key is absent, UseDefault leaves it null.
    json extra;
    // A repeated key in text keeps the last value, so {"a":"1","a":"2"} yields a=2.
    std::map<std::string, std::string> headers;
    std::optional<std::uint64_t> timeout;
    // Range-checked on read: 255 fits and 256 fails as "invalid value ... expected u8"; small
    // likewise refuses 2147483648 as beyond i32.
    std::uint8_t byte = 0;
    std::int32_t small = 0;
    double ratio = 0;
    Target target = Target::Api;

    static const RecordFields<Outer>& json_fields() {
        static const RecordFields<Outer> fields{
            "Outer",
            {
                field<&Outer::config>("config"),
                field<&Outer::tags>("tags", WhenAbsent::UseDefault),
                field<&Outer::names>("names", WhenAbsent::UseDefault),
                field<&Outer::extra>("extra", WhenAbsent::UseDefault),
                field<&Outer::headers>("headers", WhenAbsent::UseDefault),
                field<&Outer::timeout>("timeout"),
                field<&Outer::byte>("byte", WhenAbsent::UseDefault),
                field<&Outer::small>("small", WhenAbsent::UseDefault),
                field<&Outer::ratio>("ratio", WhenAbsent::UseDefault),
                field<&Outer::target, &read_target>("target", WhenAbsent::UseDefault),
            }};
        return fields;
    }
};

template <class T>
std::string error_of(const Result<T>& result) {
    // Turns success into a fixed marker so every case compares one string, whether or not an error
    // was expected.
    return result ? std::string("(no error)") : result.error();
}

std::string nested(std::size_t depth, std::string_view inner = "") {
    // Wraps inner in depth levels of array: nested(2, "{}") is "[[{}]]", and nested(n) alone is n
    // levels ending in an empty array.
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// --- Whole-document strictness and syntax errors (positions as bytes consumed on the line).

struct SyntaxCase {
    std::string text;
    std::string error;  // empty: accepted
};

// Gives gtest a readable name for a failing parameter; cutting the text at 60 bytes keeps inputs
// such as 100000 brackets short.
void PrintTo(const SyntaxCase& c, std::ostream* os) {
    *os << c.text.substr(0, 60);
}

class JsonSyntax : public testing::TestWithParam<SyntaxCase> {};

TEST_P(JsonSyntax, ParsesOrNamesTheFault) {
    const auto& c = GetParam();
    const auto result = parse(c.text);
    // An empty expected error means only success is checked, not the parsed value.
    if (c.error.empty()) {
        EXPECT_TRUE(result.has_value()) << c.text << " -> " << error_of(result);
    } else {
        EXPECT_EQ(error_of(result), c.error) << c.text;
    }
}

// Only space, tab, CR and LF count as whitespace before or after the value; form feed and
// non-ASCII prefixes are refused. Columns count bytes consumed, so "{}{}" fails at 3 after reading
// the second opening brace, and empty input fails at column 0.
INSTANTIATE_TEST_SUITE_P(
    Strictness, JsonSyntax,
    testing::Values(SyntaxCase{" \t\r\n{\"a\": [1, 2.5, true, null, \"x\"]} \t\r\n", ""},
                    SyntaxCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
                    SyntaxCase{"{} x", "trailing characters at line 1 column 4"},
                    SyntaxCase{"{}{}", "trailing characters at line 1 column 3"},
                    SyntaxCase{"\f{}", "expected value at line 1 column 1"},
                    SyntaxCase{"{}\f", "trailing characters at line 1 column 3"},
                    SyntaxCase{"\xC2\xA0{}", "expected value at line 1 column 1"},
                    SyntaxCase{"{}\xC2\xA0", "trailing characters at line 1 column 3"},
                    SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
                    SyntaxCase{"  \n ", "EOF while parsing a value at line 2 column 1"},
                    SyntaxCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
                    SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
                    SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
                    SyntaxCase{"[1", "EOF while parsing a list at line 1 column 2"},
                    SyntaxCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
                    SyntaxCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
                    SyntaxCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
                    SyntaxCase{"{1:2}", "key must be a string at line 1 column 2"},
                    SyntaxCase{"[nul", "EOF while parsing a value at line 1 column 4"},
                    SyntaxCase{"nulx", "expected ident at line 1 column 4"},
                    SyntaxCase{"'a'", "expected value at line 1 column 1"}));

INSTANTIATE_TEST_SUITE_P(
    Strings, JsonSyntax,
    testing::Values(
        SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"\"a\x01\"",
                   "control character (\\u0000-\\u001F) found while parsing a string "
                   "at line 1 column 3"},
        SyntaxCase{"\"\\q\"", "invalid escape at line 1 column 3"},
        SyntaxCase{"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        SyntaxCase{"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        SyntaxCase{"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        SyntaxCase{"\"\\ud800\\u0041\"",
                   "lone leading surrogate in hex escape at line 1 column 13"},
        SyntaxCase{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{"\"a\xFF\"", "invalid unicode code point at line 1 column 4"},
        SyntaxCase{"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"}));

// Accepted: -0, 2^64 (too big for an integer, so kept as a float) and values too small for a
// double, such as 1e-400 or 400 zeros after the point. Refused: a 401-digit integer part or an
// exponent past the double range, a leading zero, and a sign, point or exponent without digits.
// "+1" and ".5" do not start a value at all.
INSTANTIATE_TEST_SUITE_P(
    Numbers, JsonSyntax,
    testing::Values(SyntaxCase{"[0, -0, 1.5e-3, 1E+2, 18446744073709551616, 1e-400, 0." +
                                   std::string(400, '0') + "1]",
                               ""},
                    SyntaxCase{"1" + std::string(400, '0'),
                               "number out of range at line 1 column 401"},
                    SyntaxCase{"01", "invalid number at line 1 column 2"},
                    SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
                    SyntaxCase{"-x", "invalid number at line 1 column 2"},
                    SyntaxCase{"+1", "expected value at line 1 column 1"},
                    SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
                    SyntaxCase{"1.x", "invalid number at line 1 column 3"},
                    SyntaxCase{".5", "expected value at line 1 column 1"},
                    SyntaxCase{"1e", "EOF while parsing a value at line 1 column 2"},
                    SyntaxCase{"1e+x", "invalid number at line 1 column 4"},
                    SyntaxCase{"1e400", "number out of range at line 1 column 5"},
                    SyntaxCase{"-1e400", "number out of range at line 1 column 6"},
                    // Exponents at the ends of the long range, beside a mantissa of many digits.
                    SyntaxCase{"10e9223372036854775807", "number out of range at line 1 column 22"},
                    SyntaxCase{"[0.01e-9223372036854775808]", ""}));

// The limit is 128 levels of arrays and objects together. nested(127, "{\"a\":1}") is 128 levels
// and passes, while the 129th opener at column 129 fails whether the input closes, holds an object
// there, or runs on for 100000 brackets.
INSTANTIATE_TEST_SUITE_P(
    Nesting, JsonSyntax,
    testing::Values(SyntaxCase{nested(128), ""}, SyntaxCase{nested(127, "{\"a\":1}"), ""},
                    SyntaxCase{nested(129), "recursion limit exceeded at line 1 column 129"},
                    SyntaxCase{nested(128, "{}"), "recursion limit exceeded at line 1 column 129"},
                    SyntaxCase{std::string(100000, '['),
                               "recursion limit exceeded at line 1 column 129"},
                    SyntaxCase{nested(100000), "recursion limit exceeded at line 1 column 129"}));

TEST(JsonParse, ValuesKeepTheirKinds) {
    const auto value =
        parse(R"({"s":"\u00e9\ud83d\ude00\/\n","u":18446744073709551615,"i":-5,"z":-0,"f":2.0,)"
              R"("big":18446744073709551616,"tiny":-1e-400})");
    ASSERT_TRUE(value) << value.error();
    // The surrogate pair joins into one four-byte UTF-8 sequence, and \/ becomes a plain slash.
    EXPECT_EQ((*value)["s"], "\xC3\xA9\xF0\x9F\x98\x80/\n");
    EXPECT_TRUE((*value)["u"].is_number_unsigned());
    EXPECT_EQ((*value)["u"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ((*value)["i"].get<std::int64_t>(), -5);
    // -0 is kept as a float so its sign survives, and 2.0 stays a float rather than becoming the
    // integer 2.
    EXPECT_TRUE((*value)["z"].is_number_float());
    EXPECT_TRUE(std::signbit((*value)["z"].get<double>()));
    EXPECT_TRUE((*value)["f"].is_number_float());
    // 2^64 exceeds u64 and so becomes a float; -1e-400 underflows yet keeps its negative sign.
    EXPECT_TRUE((*value)["big"].is_number_float());
    EXPECT_TRUE(std::signbit((*value)["tiny"].get<double>()));
}

// The value is built in memory, so only from_value's own depth check guards the read. 100001
// levels are refused, while ok, an empty array wrapped 127 times, is 128 levels and passes.
TEST(JsonParse, DeepValuesFromElsewhereAreRefusedWithoutRecursion) {
    json deep = json::array();
    for (int i = 0; i < 100000; ++i) deep = json::array({std::move(deep)});
    EXPECT_EQ(error_of(from_value<json>(deep)), "recursion limit exceeded");
    json ok = json::array();
    for (int i = 1; i < 128; ++i) ok = json::array({std::move(ok)});
    EXPECT_TRUE(from_value<json>(ok));
}

TEST(JsonParse, DuplicateKeysKeepTheLastOrAreRefused) {
    const std::string text = R"({"a":1,"a":2})";
    const auto kept = parse(text);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, json({{"a", 2}}));
    // With Refuse, the second key fails once it is read: `{"a":1,"a"` is 10 bytes, hence column
    // 10. The same key in two separate objects is not a duplicate.
    EXPECT_EQ(error_of(parse(text, DuplicateKeys::Refuse)),
              "duplicate field `a` at line 1 column 10");
    EXPECT_EQ(error_of(parse(R"([{"a":1},{"a":2}])", DuplicateKeys::Refuse)), "(no error)");
}

// --- Records in both forms, from text (with positions) and from values (without).

struct RecordCase {
    std::string text;
    std::string error;  // empty: accepted
};

void PrintTo(const RecordCase& c, std::ostream* os) {
    *os << c.text.substr(0, 60);
}

class ManifestText : public testing::TestWithParam<RecordCase> {};

TEST_P(ManifestText, ReadsOrNamesTheFault) {
    const auto& c = GetParam();
    const auto result = from_text<Manifest>(c.text);
    if (c.error.empty()) {
        // Checking the first and last members shows both forms map every position: the array form
        // fills version from element one and expires from element nine.
        ASSERT_TRUE(result.has_value()) << c.text << " -> " << error_of(result);
        EXPECT_EQ(result->version, "2024.01.02-1");
        EXPECT_EQ(result->expires, "9");
    } else {
        // A missing field is placed after the closing brace ("{}" at 2). A repeated key is placed
        // after the key and any following space, before the colon (41 and 26). A wrong scalar is
        // placed after the scalar (`{"version": 5` is 13 bytes), and an array or object before its
        // opener (12). A tenth element or an extra comma is caught at 49, the byte after the ninth
        // element's comma.
        EXPECT_EQ(error_of(result), c.error) << c.text;
    }
}

// Nine string elements for the array form; the first and last match what the test checks.
const std::string kNineStrings = R"("2024.01.02-1","2","3","4","5","6","7","8","9")";
const std::string kManifestObject =
    R"({"version":"2024.01.02-1","web_commit":"2","min_shell":"3","sha256":"4",)"
    R"("url":"5","created":"6","channel":"7","platform":"8","expires":"9"})";

// substr(1) drops the leading brace so the unknown keys come first, and substr(26) drops the brace
// and the 25-byte version member, leaving web_commit onward. Inside a record the object itself
// counts toward the depth limit, so `{"x":` plus 128 brackets fails at 5 + 128 = column 133.
INSTANTIATE_TEST_SUITE_P(
    Forms, ManifestText,
    testing::Values(
        RecordCase{kManifestObject, ""}, RecordCase{"[" + kNineStrings + "]", ""},
        // Unknown keys are skipped whatever their value, and may repeat.
        RecordCase{
            R"({"x":{"y":[1,{"z":null}]},"x":-1.5e3,"Version":true,)" + kManifestObject.substr(1),
            ""},
        // Keys match after unescaping.
        RecordCase{R"({"v\u0065rsion":"2024.01.02-1",)" + kManifestObject.substr(26), ""},
        RecordCase{"{}", "missing field `version` at line 1 column 2"},
        RecordCase{"{\n  \"version\": \"x\"\n}", "missing field `web_commit` at line 3 column 1"},
        RecordCase{R"({"web_commit":"2","version":"a","version":"b"})",
                   "duplicate field `version` at line 1 column 41"},
        RecordCase{R"({"version" :"a","version" :"b"})",
                   "duplicate field `version` at line 1 column 26"},
        RecordCase{R"({"version": 5})",
                   "invalid type: integer `5`, expected a string at line 1 column 13"},
        RecordCase{"{\n  \"version\": null\n}",
                   "invalid type: null, expected a string at line 2 column 17"},
        RecordCase{R"({"version": [1]})",
                   "invalid type: sequence, expected a string at line 1 column 12"},
        RecordCase{R"({"version": {"a":1}})",
                   "invalid type: map, expected a string at line 1 column 12"},
        RecordCase{"[]",
                   "invalid length 0, expected struct Manifest with 9 elements at line 1 "
                   "column 2"},
        RecordCase{R"(["a","a","a","a","a","a","a","a"])",
                   "invalid length 8, expected struct Manifest with 9 elements at line 1 column "
                   "33"},
        RecordCase{"[" + kNineStrings + ",\"10\"]", "trailing characters at line 1 column 49"},
        RecordCase{"[" + kNineStrings + ",]", "trailing comma at line 1 column 49"},
        RecordCase{"[" + kNineStrings + ",1,]", "trailing characters at line 1 column 49"},
        RecordCase{"[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
        RecordCase{R"("x")",
                   "invalid type: string \"x\", expected struct Manifest at line 1 column 3"},
        RecordCase{"5", "invalid type: integer `5`, expected struct Manifest at line 1 column 1"},
        RecordCase{"null", "invalid type: null, expected struct Manifest at line 1 column 4"},
        RecordCase{"true",
                   "invalid type: boolean `true`, expected struct Manifest at line 1 "
                   "column 4"},
        RecordCase{"", "EOF while parsing a value at line 1 column 0"},
        RecordCase{kManifestObject + " x", "trailing characters at line 1 column 141"},
        RecordCase{"\xEF\xBB\xBF" + kManifestObject, "expected value at line 1 column 1"},
        RecordCase{R"({"version":"a")", "EOF while parsing an object at line 1 column 14"},
        RecordCase{R"({"version":"a\)", "EOF while parsing a string at line 1 column 14"},
        RecordCase{R"({"x":)" + nested(200) + "}",
                   "recursion limit exceeded at line 1 column 133"}));

TEST(JsonRecord, NestedKindsReadFromText) {
    // Each field takes its own path: config in array form, tags mixing both PushTag forms, a
    // repeated headers key keeping the last value, timeout at the u64 maximum, small at the i32
    // minimum, the integer 1 read as a double, and target through read_target.
    const auto outer = from_text<Outer>(R"({
        "config": ["https://api.example"],
        "tags": [["a","b","c"], {"route":"r","title":"t","tag":"g","muted":true,"muted_until":-9}],
        "names": ["x", "y"],
        "extra": {"k": [1, null]},
        "headers": {"a": "1", "a": "2", "b": "3"},
        "timeout": 18446744073709551615,
        "byte": 255, "small": -2147483648, "ratio": 1,
        "target": "identity"
    })");
    ASSERT_TRUE(outer) << outer.error();
    EXPECT_EQ(outer->config.api_url, "https://api.example");
    ASSERT_EQ(outer->tags.size(), 2u);
    // The first tag came from the three-element array, so both UseDefault members keep their
    // initializers.
    EXPECT_FALSE(outer->tags[0].muted);
    EXPECT_FALSE(outer->tags[0].muted_until);
    EXPECT_TRUE(outer->tags[1].muted);
    EXPECT_EQ(outer->tags[1].muted_until, -9);
    EXPECT_EQ(outer->names, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(outer->extra, json::parse(R"({"k":[1,null]})"));
    EXPECT_EQ(outer->headers, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
    EXPECT_EQ(outer->timeout, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(outer->byte, 255);
    EXPECT_EQ(outer->small, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(outer->ratio, 1.0);
    EXPECT_EQ(outer->target, Target::Identity);
}

// A choice written as an object of one member: the converter must see every member that was
// written, so a repeated key inside it fails the read instead of folding into one member.
Result<Target> read_tagged_target(const json& value) {
    // Anything but an object of exactly one member whose value is null is refused; that member's
    // key then names the target.
    if (!value.is_object() || value.size() != 1 || !value.begin()->is_null()) {
        return fail("expected one member with a null value");
    }
    // The key is wrapped as a JSON string so read_target's comparisons apply; a key other than api
    // or identity yields "unknown target".
    return read_target(json(value.begin().key()));
}

struct Tagged {
    Target target = Target::Api;
    json other;

    static const RecordFields<Tagged>& json_fields() {
        static const RecordFields<Tagged> fields{
            "Tagged",
            {
                field_with_unique_keys<&Tagged::target, &read_tagged_target>("target"),
                field<&Tagged::other>("other", WhenAbsent::UseDefault),
            }};
        return fields;
    }
};

TEST(JsonRecord, RepeatedKeysInsideAUniqueKeyedValueFailOnlyThere) {
    const auto one = from_text<Tagged>(R"({"target": {"identity": null}})");
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->target, Target::Identity);
    // `{"target": {"identity": null, "identity"` is 40 bytes, so the duplicate is placed right
    // after the repeated key.
    EXPECT_EQ(error_of(from_text<Tagged>(R"({"target": {"identity": null, "identity": null}})")),
              "duplicate field `identity` at line 1 column 40");
    // Other values keep the last of a repeated key, before and after the strict one.
    const auto around = from_text<Tagged>(
        R"({"skipped": {"a": 1, "a": 2}, "target": {"api": null}, "other": {"b": [{"c": 1, "c": 3}]}})");
    ASSERT_TRUE(around) << around.error();
    EXPECT_EQ(around->other, json::parse(R"({"b": [{"c": 3}]})"));
    // A parsed value has folded its keys already and reads as one member.
    const auto parsed = from_value<Tagged>(json::parse(R"({"target": {"api": null}})"));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->target, Target::Api);
}

TEST(JsonRecord, NestedFaultsArePlacedWhereTheReaderStopped) {
    // Positions mark where the reader stopped. A missing title is placed after the inner object's
    // closing brace (47). Byte 256 is placed right after the number (38), as is the first integer
    // in headers (44). A string given where a double or sequence is expected is placed after its
    // closing quote (39).
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{}", "missing field `config` at line 1 column 2"},
        {R"({"config":[]})",
         "invalid length 0, expected struct ModeConfig with 1 element at line 1 column 12"},
        {R"({"config":{},"timeout":null,"tags":[{"tag":"a"}]})",
         "missing field `title` at line 1 column 47"},
        {R"({"config":{},"timeout":null,"headers":{"a":1}})",
         "invalid type: integer `1`, expected a string at line 1 column 44"},
        {R"({"config":{},"timeout":null,"byte":256})",
         "invalid value: integer `256`, expected u8 at line 1 column 38"},
        {R"({"config":{},"timeout":null,"small":2147483648})",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 46"},
        {R"({"config":{},"timeout":null,"ratio":"1"})",
         "invalid type: string \"1\", expected f64 at line 1 column 39"},
        {R"({"config":{},"timeout":null,"target":"nowhere"})",
         "unknown target at line 1 column 47"},
        {R"({"config":{},"timeout":null,"names":"x"})",
         "invalid type: string \"x\", expected a sequence at line 1 column 39"},
    };
    for (const auto& [text, error] : cases) {
        EXPECT_EQ(error_of(from_text<Outer>(text)), error) << text;
    }
}

struct ValueCase {
    json value;
    std::string error;  // empty: accepted
};

// Reads a whole list, so each case wraps a record in an array, and errors carry no position.
std::string read_push_tags(const json& value) {
    return error_of(from_value<std::vector<PushTag>>(value));
}

TEST(JsonRecord, PushTagsFromValue) {
    // The array form takes three or five elements, counted against all five fields in the message,
    // and a sixth is refused. An unknown key such as other is skipped, and UseDefault covers only
    // absence, so "muted":null fails. i64 takes no float even when integral, 1e3 showing as
    // 1000.0, and 9223372036854775808 is one past its maximum.
    const std::vector<ValueCase> cases = {
        {json::parse(R"([["a","b","c"], ["a","b","c",true,null], ["a","b","c",false,5]])"), ""},
        {json::parse(R"([{"tag":"a","title":"b","route":"c","other":[1]}])"), ""},
        {json::parse(R"([{"tag":"a","title":"b","route":"c","muted_until":null}])"), ""},
        {json::parse(R"([["a","b"]])"),
         "invalid length 2, expected struct PushTag with 5 elements"},
        {json::parse(R"([[]])"), "invalid length 0, expected struct PushTag with 5 elements"},
        {json::parse(R"([["a","b","c",true,null,"x"]])"),
         "invalid length 6, expected fewer elements in array"},
        {json::parse(R"([5])"), "invalid type: integer `5`, expected struct PushTag"},
        {json::parse(R"(["x"])"), "invalid type: string \"x\", expected struct PushTag"},
        {json::parse(R"([null])"), "invalid type: null, expected struct PushTag"},
        {json::parse(R"({"a":1})"), "invalid type: map, expected a sequence"},
        {json::parse(R"([{"title":"b","route":"c"}])"), "missing field `tag`"},
        {json::parse(R"([{"tag":"a","route":"c"}])"), "missing field `title`"},
        {json::parse(R"([{"tag":"a","title":"b"}])"), "missing field `route`"},
        {json::parse(R"([{"tag":"a","title":"b","route":"c","muted":null}])"),
         "invalid type: null, expected a boolean"},
        {json::parse(R"([["a","b",3]])"), "invalid type: integer `3`, expected a string"},
        {json::parse(R"([["a","b","c",false,5.0]])"),
         "invalid type: floating point `5.0`, expected i64"},
        {json::parse(R"([["a","b","c",false,1e3]])"),
         "invalid type: floating point `1000.0`, expected i64"},
        {json::parse(R"([["a","b","c",false,9223372036854775808]])"),
         "invalid value: integer `9223372036854775808`, expected i64"},
    };
    for (const auto& c : cases) {
        const std::string error = read_push_tags(c.value);
        EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error) << c.value.dump();
    }
}

TEST(JsonRecord, PrfRequestFromValueVisitsKeysInSortedOrder) {
    // nlohmann's json keeps object keys sorted, so members are visited alphabetically: with rpId 5
    // and allowCredentials null, the allowCredentials error comes first. A missing field is found
    // only after all keys, and the array form needs at least two elements though the message
    // counts three.
    const std::vector<ValueCase> cases = {
        {json::parse(R"(["rp","salt"])"), ""},
        {json::parse(R"(["rp","salt",["a","b"]])"), ""},
        {json::parse(R"({"rpId":"rp","salt":"s","RPID":5})"), ""},
        {json::parse(R"([])"), "invalid length 0, expected struct PrfRequest with 3 elements"},
        {json::parse(R"(["rp"])"), "invalid length 1, expected struct PrfRequest with 3 elements"},
        {json::parse(R"([5])"), "invalid type: integer `5`, expected a string"},
        {json::parse(R"(["rp","s",[],1])"), "invalid length 4, expected fewer elements in array"},
        {json::parse(R"(["rp","s",null])"), "invalid type: null, expected a sequence"},
        {json::parse(R"({"rpId":5,"allowCredentials":null})"),
         "invalid type: null, expected a sequence"},
        {json::parse(R"({"rpId":"x","salt":"s","allowCredentials":["a",1]})"),
         "invalid type: integer `1`, expected a string"},
        {json::parse(R"({"salt":"s"})"), "missing field `rpId`"},
        {json::parse(R"({"rpid":"x"})"), "missing field `rpId`"},
        {json::parse(R"({"rpId":"x"})"), "missing field `salt`"},
        {json(true), "invalid type: boolean `true`, expected struct PrfRequest"},
    };
    for (const auto& c : cases) {
        const std::string error = error_of(from_value<PrfRequest>(c.value));
        EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error) << c.value.dump();
    }
    const auto read = from_value<PrfRequest>(json::parse(R"(["rp","salt",["a"]])"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->rp_id, "rp");
    EXPECT_EQ(read->allow_credentials, std::vector<std::string>{"a"});
}

TEST(JsonRecord, ModeConfigOptionalFieldIsRequiredOnlyInTheArrayForm) {
    // An object may leave api_url absent or null, but the array form needs exactly one element; a
    // bare null or string is a type error for the whole struct.
    const std::vector<ValueCase> cases = {
        {json::object(), ""},
        {json::parse(R"({"api_url":null,"other":5})"), ""},
        {json::parse(R"([null])"), ""},
        {json::parse(R"(["https://x"])"), ""},
        {json::array(), "invalid length 0, expected struct ModeConfig with 1 element"},
        {json::parse(R"(["a","b"])"), "invalid length 2, expected fewer elements in array"},
        {json::parse(R"([5])"), "invalid type: integer `5`, expected a string"},
        {json(nullptr), "invalid type: null, expected struct ModeConfig"},
        {json("none"), "invalid type: string \"none\", expected struct ModeConfig"},
        {json::parse(R"({"api_url":5})"), "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        const std::string error = error_of(from_value<ModeConfig>(c.value));
        EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error) << c.value.dump();
    }
    // In text the extra element is the reader's trailing-characters error.
    EXPECT_EQ(error_of(from_text<ModeConfig>(R"(["a", "b"])")),
              "trailing characters at line 1 column 7");
}

// --- Integer bounds: the count kind (u32) and its neighbours, text and value alike.

struct IntegerCase {
    std::string text;
    std::string value_error;  // empty: accepted; else the message without position
    std::string position;     // suffix added in text
};

void PrintTo(const IntegerCase& c, std::ostream* os) {
    *os << c.text.substr(0, 60);
}

class JsonCount : public testing::TestWithParam<IntegerCase> {};

TEST_P(JsonCount, ReadsU32) {
    const auto& c = GetParam();
    const auto from_text_result = from_text<std::uint32_t>(c.text);
    if (c.value_error.empty()) {
        ASSERT_TRUE(from_text_result) << from_text_result.error();
        // Success is checked by printing the number back, so 4294967295 must round-trip exactly.
        EXPECT_EQ(std::to_string(*from_text_result), c.text);
    } else {
        EXPECT_EQ(error_of(from_text_result), c.value_error + c.position);
    }
    // The same text as a value exercises from_value, whose message must equal the text message
    // without its position.
    const auto parsed = json::parse(c.text);
    const auto from_value_result = from_value<std::uint32_t>(parsed);
    if (c.value_error.empty()) {
        EXPECT_TRUE(from_value_result);
    } else if (c.text != "-0") {  // nlohmann reads -0 as an integer
        EXPECT_EQ(error_of(from_value_result), c.value_error);
    }
}

// 4294967296 is one past the u32 maximum and -1 is below zero, both invalid values, while any
// float, integral or negative zero alike, is a type error. A sequence is placed before its opener,
// at column 0.
INSTANTIATE_TEST_SUITE_P(
    Bounds, JsonCount,
    testing::Values(
        IntegerCase{"0", "", ""}, IntegerCase{"4294967295", "", ""},
        IntegerCase{"4294967296", "invalid value: integer `4294967296`, expected u32",
                    " at line 1 column 10"},
        IntegerCase{"-1", "invalid value: integer `-1`, expected u32", " at line 1 column 2"},
        IntegerCase{"2.0", "invalid type: floating point `2.0`, expected u32",
                    " at line 1 column 3"},
        IntegerCase{"1e3", "invalid type: floating point `1000.0`, expected u32",
                    " at line 1 column 3"},
        IntegerCase{"-0", "invalid type: floating point `-0.0`, expected u32",
                    " at line 1 column 2"},
        IntegerCase{"\"5\"", "invalid type: string \"5\", expected u32", " at line 1 column 3"},
        IntegerCase{"true", "invalid type: boolean `true`, expected u32", " at line 1 column 4"},
        IntegerCase{"[5]", "invalid type: sequence, expected u32", " at line 1 column 0"}));

TEST(JsonScalars, WideIntegerLimits) {
    // Text integers beyond 64 bits are parsed as floats, so their refusal is a type error naming a
    // float, not a range error. From a value, -3 is an integer and so gives an invalid value.
    EXPECT_EQ(from_text<std::uint64_t>("18446744073709551615"),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(error_of(from_text<std::uint64_t>("18446744073709551616")),
              "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 "
              "column 20");
    EXPECT_EQ(from_text<std::int64_t>("-9223372036854775808"),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(error_of(from_text<std::int64_t>("-9223372036854775809")),
              "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 "
              "column 20");
    EXPECT_EQ(error_of(from_value<std::uint64_t>(json(-3))),
              "invalid value: integer `-3`, expected u64");
}

TEST(JsonScalars, StringsBooleansAndOptionals) {
    // Trailing whitespace is allowed after a lone string, but any other trailing byte is not.
    EXPECT_EQ(from_text<std::string>("\"none\" \t\r\n"), "none");
    EXPECT_EQ(error_of(from_text<std::string>("\"none\" x")),
              "trailing characters at line 1 column 8");
    // A bare word starting with n fails where it stops matching null: column 2 here, just as
    // "nulx" fails at 4.
    EXPECT_EQ(error_of(from_text<std::string>("none")), "expected ident at line 1 column 2");
    EXPECT_EQ(error_of(from_value<std::string>(json(nullptr))),
              "invalid type: null, expected a string");
    EXPECT_EQ(error_of(from_value<std::string>(json::object())),
              "invalid type: map, expected a string");
    EXPECT_EQ(error_of(from_value<bool>(json("true"))),
              "invalid type: string \"true\", expected a boolean");
    // null is the empty optional; any other value must fit the inner type, and the error names
    // that type.
    EXPECT_EQ(from_value<std::optional<bool>>(json(nullptr)).value(), std::nullopt);
    EXPECT_EQ(from_value<std::optional<bool>>(json(true)).value(), true);
    EXPECT_EQ(error_of(from_value<std::optional<bool>>(json(1))),
              "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(from_value<json>(json(nullptr)), json(nullptr));
}

// --- Descriptions of a found value.

TEST(JsonDescribe, ShortDescriptions) {
    // Integral floats keep a trailing .0 to set them apart from integers. Strings are quoted, with
    // quotes, backslashes and control characters escaped and invalid UTF-8 replaced rather than
    // copied. Containers are named only by kind.
    const std::vector<std::pair<json, std::string>> cases = {
        {json(nullptr), "null"},
        {json(true), "boolean `true`"},
        {json(false), "boolean `false`"},
        {json(5u), "integer `5`"},
        {json(-1), "integer `-1`"},
        {json(2.0), "floating point `2.0`"},
        {json(0.5), "floating point `0.5`"},
        {json(1e300), "floating point `1e300`"},
        {json("abc"), "string \"abc\""},
        {json("q\"b\\n\n\t\r\x01\x7f\xC3\xA9'"),
         "string \"q\\\"b\\\\n\\n\\t\\r\\u{1}\\u{7f}\xC3\xA9'\""},
        {json(std::string("\0", 1)), "string \"\\0\""},
        {json("e\xCC\x81"), "string \"e\\u{301}\""},
        {json("\xFF"), "string \"\xEF\xBF\xBD\""},
        {json::array(), "sequence"},
        {json::object(), "map"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(describe(value), text) << value.dump();
}

TEST(JsonDescribe, FloatsInShortestForm) {
    // Uses the shortest digits that read back to the same double: plain notation from 1e-5 up to
    // 1e15 (with .0 when integral) and exponent form outside that range; 0.1 + 0.2 needs seventeen
    // digits.
    const std::vector<std::pair<double, std::string>> cases = {
        {2.0, "2.0"},
        {0.5, "0.5"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1e300, "1e300"},
        {1e16, "1e16"},
        {1e15, "1000000000000000.0"},
        {123.456, "123.456"},
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {-2.5e20, "-2.5e20"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(format_float(value), text);
}

// --- Writers.

TEST(JsonWriter, KeepsDeclaredOrSortedOrder) {
    // ordered_json keeps insertion order while json sorts its keys; append_json_text adds to an
    // existing string instead of replacing it.
    nlohmann::ordered_json ordered;
    ordered["b"] = 1;
    ordered["a"] = nlohmann::ordered_json::array({1, "x", nullptr, true, 2.0, -3});
    EXPECT_EQ(to_json_text(ordered), R"({"b":1,"a":[1,"x",null,true,2.0,-3]})");
    json sorted;
    sorted["b"] = 1;
    sorted["a"] = json::object();
    EXPECT_EQ(to_json_text(sorted), R"({"a":{},"b":1})");
    std::string out = "x=";
    append_json_text(out, sorted);
    EXPECT_EQ(out, R"(x={"a":{},"b":1})");
}

TEST(JsonWriter, EscapesAndReplacesInvalidUtf8WithoutThrowing) {
    // Each invalid byte becomes its own replacement sequence, in keys as well as values. Only
    // quote, backslash and bytes below 0x20 are escaped, while slash, DEL and valid non-ASCII pass
    // through. Sorted keys put c first.
    json value = {{"k\xFF",
                   "a\xFF\xFE"
                   "b"},
                  {"c", "\"\\/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9"}};
    std::string text;
    EXPECT_NO_THROW(text = to_json_text(value));
    EXPECT_EQ(text,
              "{\"c\":\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\","
              "\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD\xEF\xBF\xBD"
              "b\"}");
    // What we write reads back.
    EXPECT_TRUE(parse(text));
}

TEST(JsonWriter, NumbersLiteralsAndPrettyForm) {
    EXPECT_EQ(to_json_text(json(1e300)), "1e300");
    // NaN has no JSON form and is written as null; the u64 maximum is written exactly.
    EXPECT_EQ(to_json_text(json(std::numeric_limits<double>::quiet_NaN())), "null");
    EXPECT_EQ(to_json_text(json(std::numeric_limits<std::uint64_t>::max())),
              "18446744073709551615");
    EXPECT_EQ(to_json_string_literal("cloud"), "\"cloud\"");
    EXPECT_EQ(to_json_string_literal("a\"b"), "\"a\\\"b\"");
    nlohmann::ordered_json value;
    value["a"] = {1, 2};
    value["b"] = nlohmann::ordered_json::object();
    value["c"] = nlohmann::ordered_json::array();
    // The pretty form uses a two-space indent and puts one element per line, while empty
    // containers stay on one line.
    EXPECT_EQ(to_pretty_json_text(value),
              "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": []\n}");
}

}  // namespace
}  // namespace tavro::json
