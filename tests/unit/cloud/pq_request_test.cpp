/*
 * Table-driven checks of three request helpers, each case pairing an input with the expected
 * outcome. read_pq_meta reads descriptor text into a PqMeta or fails. validate_api_target either
 * resolves a path against the API base URL or returns a refusal message. filter_pq_headers reduces
 * a header map to the allowed names. The three tests share no state.
 */
#include "cloud/pq_request.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavro::cloud {
namespace {

// --- Reading a descriptor ---

struct MetaCase {
    // The raw descriptor text, including any surrounding whitespace or trailing characters, which
    // the reader must judge as a whole.
    std::string text;
    std::optional<PqMeta> read;  // nullopt: the read fails
};

// Builds an expected PqMeta whose defaults match what a descriptor that leaves out the optional
// members reads to: no headers, no time-out and not idempotent.
PqMeta meta(PqTarget target, std::string method, std::string path,
            std::optional<std::map<std::string, std::string>> headers = std::nullopt,
            std::optional<std::uint64_t> timeout_ms = std::nullopt, bool idempotent = false) {
    return {target, std::move(method), std::move(path), std::move(headers), timeout_ms, idempotent};
}

// Compares the six fields the helper above fills. A field added to PqMeta must be added here too,
// or differences in it go unnoticed.
bool same(const PqMeta& a, const PqMeta& b) {
    return a.target == b.target && a.method == b.method && a.path == b.path &&
           a.headers == b.headers && a.timeout_ms == b.timeout_ms && a.idempotent == b.idempotent;
}

// The object form takes members in any order and defaults the target to Api. The array form is
// positional: target, method, path, headers, timeout_ms, idempotent. A target is either a
// lowercase string or an object with one key whose value is null. A null headers or timeout_ms
// counts as absent. The timeout accepts 18446744073709551615, which is 2^64-1, but refuses one
// more, as well as -1, -0, fractions and exponents.
TEST(PqMetaReading, ObjectAndArrayFormsWithTheirDefaultsAndRefusals) {
    // Shared by the first two cases, which differ only in member order and surrounding whitespace.
    const auto api_post = meta(PqTarget::Api, "POST", "/pq/batch");
    const std::vector<MetaCase> cases = {
        {R"({"method":"POST","path":"/pq/batch"})", api_post},
        {" \t\r\n{\"path\":\"/pq/batch\",\"method\":\"POST\"}\n ", api_post},
        {R"(["identity","GET","/pq/advert"])", meta(PqTarget::Identity, "GET", "/pq/advert")},
        {R"(["api","POST","/pq/batch",{"x-pq-sid":"a"},500,true])",
         meta(PqTarget::Api, "POST", "/pq/batch",
              std::map<std::string, std::string>{{"x-pq-sid", "a"}}, 500, true)},
        {R"({"target":{"identity":null},"method":"GET","path":"/p"})",
         meta(PqTarget::Identity, "GET", "/p")},
        {R"({"target":"api","method":"GET","path":"/p","headers":null,"timeout_ms":null})",
         meta(PqTarget::Api, "GET", "/p")},
        {R"({"method":"GET","path":"/p","timeout_ms":0})",
         meta(PqTarget::Api, "GET", "/p", std::nullopt, 0)},
        {R"({"method":"GET","path":"/p","timeout_ms":18446744073709551615})",
         meta(PqTarget::Api, "GET", "/p", std::nullopt, 18446744073709551615ull)},
        // Other members are skipped, may repeat, and may hold any well-formed JSON.
        {R"({"extra":[{"a":[1,{"b":null}]}],"method":"GET","extra":1,"path":"/p"})",
         meta(PqTarget::Api, "GET", "/p")},
        // A repeated header name keeps the later value; names differing in case are two.
        {R"({"method":"GET","path":"/p","headers":{"A":"1","a":"2","A":"3"}})",
         meta(PqTarget::Api, "GET", "/p",
              std::map<std::string, std::string>{{"A", "3"}, {"a", "2"}})},
        // Characters outside ASCII arrive as escapes.
        {R"({"method":"GET","path":"/\u00e9"})", meta(PqTarget::Api, "GET", "/\xC3\xA9")},
        // Refusals.
        {R"(["api","POST"])", std::nullopt},
        {R"(["api","POST","/p",null,null,false,1])", std::nullopt},
        {R"({"target":"API","method":"GET","path":"/p"})", std::nullopt},
        {R"({"target":null,"method":"GET","path":"/p"})", std::nullopt},
        {R"({"target":{"identity":null,"api":null},"method":"GET","path":"/p"})", std::nullopt},
        {R"({"target":{"identity":null,"identity":null},"method":"GET","path":"/p"})",
         std::nullopt},
        {R"({"target":{"identity":1},"method":"GET","path":"/p"})", std::nullopt},
        {R"({"method":"GET","method":"GET","path":"/p"})", std::nullopt},
        {R"({"path":"/p"})", std::nullopt},
        {R"({"method":"GET"})", std::nullopt},
        {R"({"method":1,"path":"/p"})", std::nullopt},
        {R"({"method":"GET","path":"/p","timeout_ms":-1})", std::nullopt},
        {R"({"method":"GET","path":"/p","timeout_ms":-0})", std::nullopt},
        {R"({"method":"GET","path":"/p","timeout_ms":1.5})", std::nullopt},
        {R"({"method":"GET","path":"/p","timeout_ms":1e3})", std::nullopt},
        {R"({"method":"GET","path":"/p","timeout_ms":18446744073709551616})", std::nullopt},
        {R"({"method":"GET","path":"/p","headers":{"x":5}})", std::nullopt},
        {R"({"method":"GET","path":"/p","idempotent":null})", std::nullopt},
        {R"({"method":"GET","path":"/p"} x)", std::nullopt},
        {R"({"method":"GET","path":"/p",})", std::nullopt},
        {R"("GET /p")", std::nullopt},
        {"", std::nullopt},
        {"null", std::nullopt},
    };
    // Each case runs on its own text, so a failing case names its input in the message.
    for (const MetaCase& one : cases) {
        const auto read = read_pq_meta(one.text);
        // Refusals are checked only for failing, not for their error text.
        if (!one.read) {
            EXPECT_FALSE(read) << one.text;
            continue;
        }
        // ASSERT stops at the first case that unexpectedly fails, and prints the reader's error
        // text, before the value is dereferenced.
        ASSERT_TRUE(read) << one.text << ": " << read.error();
        EXPECT_TRUE(same(*read, *one.read)) << one.text;
    }
}

// --- The API target's path ---

struct TargetCase {
    std::string path;
    // Both outcomes are strings, so one column holds either the href or the error message.
    std::string outcome;  // the URL, or the refusal
};

TEST(ApiTarget, PathRulesInOrderAndTheResolvedUrl) {
    const Url api = *Url::parse("https://api.tavro.im/");
    const std::vector<TargetCase> cases = {
        {"/pq/batch", "https://api.tavro.im/pq/batch"},
        {"/", "https://api.tavro.im/"},
        {"/a/./b/../c?x=1#f", "https://api.tavro.im/a/c?x=1#f"},
        {"/pq?who=a@b", "https://api.tavro.im/pq?who=a@b"},
        {"/pq#a@b", "https://api.tavro.im/pq#a@b"},
        {"/caf\xC3\xA9 x", "https://api.tavro.im/caf%C3%A9%20x"},
        {"", R"(target must be a path starting with /: "")"},
        {"pq/batch", R"(target must be a path starting with /: "pq/batch")"},
        {"//evil.example/x", R"(target must not start with //: "//evil.example/x")"},
        {"/pq?x=\\", R"(target must not contain a backslash: "/pq?x=\\")"},
        {"/\\evil.example", R"(target must not contain a backslash: "/\\evil.example")"},
        {"/a\tb", R"(target must not contain control characters: "/a\tb")"},
        {"/pq?x=\xC2\x85", R"(target must not contain control characters: "/pq?x=\u{85}")"},
        {"/a\x7F", R"(target must not contain control characters: "/a\u{7f}")"},
        {"/user@evil", R"(target path must not contain @: "/user@evil")"},
        {"/it's \"quoted\"", "https://api.tavro.im/it's%20%22quoted%22"},
    };
    for (const TargetCase& one : cases) {
        auto url = validate_api_target(api, one.path);
        // Either the resolved href or the refusal text is compared against the single expected
        // string.
        EXPECT_EQ(url ? std::string(url->href()) : url.error(), one.outcome) << one.path;
    }
}

// --- The header filter ---

struct FilterCase {
    std::string name;
    std::map<std::string, std::string> given;
    // Expected output as an ordered list. Order matters, so sorting is part of what is checked.
    net::HeaderList kept;
};

// Names are matched case-insensitively and output in lowercase. A session id of 1 to 128
// characters passes when built from characters like letters, digits, underscore and hyphen, while
// a dot or a space drops it. Content-type is limited to 128 bytes, counted in bytes, so a trailing
// two-byte character fills the last two. It may be empty but not contain a tab. The output is
// sorted by name, then value: the two spellings of the session id come out as a then b, though the
// input map yields b first.
TEST(PqHeaders, OnlyValidSidAndContentTypePassLoweredAndSorted) {
    // 128 is the longest session id accepted; one more character drops it.
    const std::string sid128(128, 'a');
    const std::string type128 = std::string(126, 't') + "\xC3\xA9";  // 128 bytes
    const std::vector<FilterCase> cases = {
        {"both, sorted",
         {{"X-PQ-SID", "abc_-9"}, {"Content-Type", "application/octet-stream"}},
         {{"content-type", "application/octet-stream"}, {"x-pq-sid", "abc_-9"}}},
        {"sid limits", {{"x-pq-sid", sid128}}, {{"x-pq-sid", sid128}}},
        {"sid too long", {{"x-pq-sid", sid128 + "a"}}, {}},
        {"sid empty", {{"x-pq-sid", ""}}, {}},
        {"sid with a dot", {{"x-pq-sid", "a.b"}}, {}},
        {"sid with a space", {{"x-pq-sid", "a b"}}, {}},
        {"type of 128 bytes", {{"content-type", type128}}, {{"content-type", type128}}},
        {"type of 129 bytes", {{"content-type", type128 + "x"}}, {}},
        {"empty type", {{"content-type", ""}}, {{"content-type", ""}}},
        {"type with a tab", {{"content-type", "a\tb"}}, {}},
        {"others dropped", {{"authorization", "x"}, {"cookie", "a=b"}, {"origin", "x"}}, {}},
        {"one sid in two cases",
         {{"X-Pq-Sid", "b"}, {"x-pq-sid", "a"}},
         {{"x-pq-sid", "a"}, {"x-pq-sid", "b"}}},
    };
    for (const FilterCase& one : cases)
        EXPECT_EQ(filter_pq_headers(one.given), one.kept) << one.name;
    // A missing headers member gives an empty list rather than an error.
    EXPECT_TRUE(filter_pq_headers(std::nullopt).empty());
}

}  // namespace
}  // namespace tavro::cloud
