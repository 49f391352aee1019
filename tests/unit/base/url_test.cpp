/*
 * Checks the Url parser and its helpers in four ways: the shared web-platform test data, a
 * differential run against Node's URL on a generated corpus, focused cases, and form-urlencoded
 * text. The focused cases cover error texts, origins, components, relative resolution,
 * percent-encode sets, ill-formed UTF-8, international hosts and the query/fragment cut. The
 * data-file test passes the JSON through replace_lone_surrogate_escapes, scores each case with
 * check_case, and splits ASCII from non-ASCII cases with is_ascii. The differential test builds a
 * fixed corpus with make_corpus and writes it to a temporary directory. It runs a script under the
 * node found by find_on_path and reads the answers back in corpus order. Differences that
 * classify_node_difference recognises are tallied rather than failed.
 */
#include "base/url.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/form_urlencoded.h"
#include "base/text.h"
#include "support/temp_dir.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::read_file;
using testing::TempDir;

// Bytes are tested as unsigned char, so any byte of a multi-byte UTF-8 sequence (all are 0x80 or
// above) marks the text non-ASCII. An empty view counts as ASCII.
bool is_ascii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// The test data holds lone UTF-16 surrogates, which a URL parser receives as U+FFFD (a JavaScript
// string becomes a USVString first) and which the JSON reader refuses; write them as U+FFFD.
std::string replace_lone_surrogate_escapes(const std::string& in) {
    auto code_unit_at = [&](std::size_t i) -> int {
        if (i + 6 > in.size() || in[i] != '\\' || in[i + 1] != 'u') return -1;
        return std::stoi(in.substr(i + 2, 4), nullptr, 16);
    };
    auto is_high = [](int u) { return u >= 0xD800 && u <= 0xDBFF; };
    auto is_low = [](int u) { return u >= 0xDC00 && u <= 0xDFFF; };
    std::string out;
    // Walks the text one escape or one byte at a time. Bytes other than a backslash are copied
    // unchanged, so multi-byte UTF-8 passes straight through.
    for (std::size_t i = 0; i < in.size();) {
        if (in[i] != '\\') {
            out += in[i++];
            continue;
        }
        int unit = code_unit_at(i);
        if (unit < 0) {  // another escape: copy it whole so "\\u" is not misread
            out.append(in, i, 2);
            i += 2;
        } else if (is_high(unit) && is_low(code_unit_at(i + 6))) {
            out.append(in, i, 12);
            i += 12;
        } else if (is_high(unit) || is_low(unit)) {
            out += "\\uFFFD";
            i += 6;
        } else {
            out.append(in, i, 6);
            i += 6;
        }
    }
    return out;
}

// An absent port renders as an empty string, so it compares equal to an empty "port" entry in the
// test data.
std::string port_text(const Url& url) {
    return url.port() ? std::to_string(*url.port()) : std::string();
}

// ---------------------------------------------------------------------------------------------
// The shared web-platform test data

// Compares every component the case names; returns the first mismatch, or "" when all agree.
std::string check_case(const json& test) {
    const std::string input = test["input"];
    std::optional<Url> base;
    // A base that is absent or not a string, such as null, leaves the input to be parsed without a
    // base.
    if (test.contains("base") && test["base"].is_string()) {
        auto parsed_base = Url::parse(test["base"].get<std::string>());
        // If the base itself fails to parse, the case passes only when it is marked as a failure,
        // since the expected failure can lie in the base.
        if (!parsed_base) {
            return test.value("failure", false) ? "" : "base failed: " + parsed_base.error();
        }
        base = *parsed_base;
    }
    // &*base points into the optional, which lives until the function returns; nullptr means the
    // input is parsed with no base.
    auto url = Url::parse(input, base ? &*base : nullptr);
    // For an expected failure no component is compared: any successful parse is a mismatch and
    // reports the href it gave.
    if (test.value("failure", false)) {
        return url ? "expected failure, got " + std::string(url->href()) : "";
    }
    if (!url) return "failed: " + url.error();
    // Both values are quoted so that leading or trailing spaces stay visible in the message.
    auto mismatch = [](std::string_view name, std::string_view got, const std::string& want) {
        return std::string(name) + ": got \"" + std::string(got) + "\", want \"" + want + "\"";
    };
    // Each pair holds a field name of the test data and our value as an owned string. The port
    // comes from port_text and the origin is already a string.
    const std::pair<const char*, std::string> components[] = {
        {"href", std::string(url->href())},
        {"protocol", std::string(url->protocol())},
        {"username", std::string(url->username())},
        {"password", std::string(url->password())},
        {"host", std::string(url->host())},
        {"hostname", std::string(url->hostname())},
        {"port", port_text(*url)},
        {"pathname", std::string(url->pathname())},
        {"search", std::string(url->search())},
        {"hash", std::string(url->hash())},
        {"origin", url->origin()},
    };
    // Fields the case omits are skipped, and the first differing field in this order ends the
    // check. Example: a case whose href agrees but whose host differs reports only host.
    for (const auto& [name, got] : components) {
        if (!test.contains(name)) continue;
        const std::string want = test[name];
        if (got != want) return mismatch(name, got, want);
    }
    return "";
}

// Cases whose input and base are both ASCII must all pass. The others are printed rather than
// failed, and only their overall pass rate must reach 97%.
TEST(UrlTestData, PassesEveryAsciiCaseAndNearlyAllOthers) {
    const std::string raw = read_file(fs::path(TAVRO_TEST_DATA_DIR) / "urltestdata.json");
    ASSERT_FALSE(raw.empty());
    // Parsing is done on the rewritten text, because the raw file would make json::parse throw on
    // a lone surrogate.
    const json data = json::parse(replace_lone_surrogate_escapes(raw));
    int ascii_total = 0, ascii_passed = 0, other_total = 0, other_passed = 0;
    for (const json& test : data) {
        if (!test.is_object()) continue;  // comments
        const std::string input = test["input"];
        // A base that is null or absent counts as an empty string, both for the ASCII test and in
        // failure messages.
        const std::string base = test["base"].is_string() ? test["base"].get<std::string>() : "";
        const bool ascii = is_ascii(input) && is_ascii(base);
        const std::string problem = check_case(test);
        (ascii ? ascii_total : other_total)++;
        if (problem.empty()) {
            (ascii ? ascii_passed : other_passed)++;
        } else if (ascii) {
            // Input and base are dumped as JSON strings, so control characters and quotes come out
            // escaped in the message.
            ADD_FAILURE() << "input " << json(input).dump() << " base " << json(base).dump() << ": "
                          << problem;
        } else {
            std::cout << "[ non-ascii ] input " << json(input).dump() << ": " << problem << "\n";
        }
    }
    std::cout << "[ url data  ] ASCII cases passed " << ascii_passed << "/" << ascii_total
              << ", non-ASCII cases passed " << other_passed << "/" << other_total << "\n";
    // RecordProperty adds the counts to gtest's XML or JSON report, so pass counts can be compared
    // between runs.
    RecordProperty("ascii_passed", ascii_passed);
    RecordProperty("non_ascii_passed", other_passed);
    EXPECT_EQ(ascii_passed, ascii_total);
    // Guards the division below, which would be 0/0 with no non-ASCII cases.
    ASSERT_GT(other_total, 0);
    // Example: 970 of 1000 non-ASCII cases passing gives 0.970 and passes; 969 gives 0.969 and
    // fails.
    EXPECT_GE(double(other_passed) / other_total, 0.97);
}

// ---------------------------------------------------------------------------------------------
// Differential test against Node's URL

struct CorpusCase {
    std::string input;
    // std::nullopt means the input is parsed as absolute; the corpus file writes it as JSON null.
    std::optional<std::string> base;
};

// A fixed-seed mix of well-formed and hostile URLs; the same corpus on every run.
std::vector<CorpusCase> make_corpus() {
    // The lists are static const, so they are built once. An entry repeated in a list weights pick
    // toward it. Example: ports holds three empty strings out of fourteen, so about 3 in 14
    // absolute cases carry no port text.
    static const std::vector<std::string> schemes = {
        "http",  "https", "HTTP",   "ws",  "wss", "ftp", "file", "tavro",   "inc.qorv.tavro",
        "about", "blob",  "mailto", "tel", "app", "ipc", "sc",   "a+b-c.d", "Foo"};
    static const std::vector<std::string> separators = {"://",   ":",    ":/",    ":///",
                                                        ":\\\\", ":/\\", ":////", "://\t"};
    static const std::vector<std::string> userinfos = {
        "", "", "", "user@", "user:pass@", ":@", "@", "a@b@", "us er:p@ss@", "%41:%zz@", "u:@"};
    // The hosts span plain and mixed-case names; IPv4 in decimal, octal, hex and shortened forms;
    // IPv6 literals both valid and broken; percent escapes; forbidden characters; and non-ASCII
    // and punycode labels.
    static const std::vector<std::string> hosts = {"example.com",
                                                   "EXAMPLE.com",
                                                   "localhost",
                                                   "127.0.0.1",
                                                   "127.1",
                                                   "0x7f.1",
                                                   "0177.0.0.1",
                                                   "4294967295",
                                                   "4294967296",
                                                   "1.2.3.4.5",
                                                   "1.2.3.",
                                                   "0x",
                                                   "0x.0x.0",
                                                   "[::1]",
                                                   "[1:2::3]",
                                                   "[::ffff:1.2.3.4]",
                                                   "[0:0:0:0:0:0:0:0]",
                                                   "[1:0:0:2:0:0:0:3]",
                                                   "[1:0::0:0:2]",
                                                   "[::",
                                                   "[g::]",
                                                   "",
                                                   "a b",
                                                   "a%20b",
                                                   "ex%41mple.com",
                                                   "%",
                                                   "%zz",
                                                   "xn--fa-hia.com",
                                                   "faß.example",
                                                   "bücher.de",
                                                   "a^b",
                                                   "a|b",
                                                   "host.",
                                                   "..",
                                                   "09.1",
                                                   "0x100.1",
                                                   "[1:2:3:4:5:6:7:8:9]",
                                                   "[::1.2.3.256]",
                                                   "1.256",
                                                   "C:",
                                                   "c|",
                                                   "a..b",
                                                   "h_st",
                                                   "a'b",
                                                   "www.ÉXAMPLE.org",
                                                   "%e4%bd%a0%e5%a5%bd",
                                                   "[::1]:",
                                                   "999999999999",
                                                   "0x1.0x2.0x3.0x4",
                                                   "012.034.056.078",
                                                   "☃.net",
                                                   "%e2%98%83",
                                                   "💩.la",
                                                   "ab--ü.com",
                                                   "-ü.de",
                                                   "xn--n3h.com",
                                                   "XN--Fa-hia.com",
                                                   "Ｇｏ.com",
                                                   "a\u00adb.com",
                                                   "①.com",
                                                   "ⓐ.com",
                                                   "例え.テスト",
                                                   "ü。com",
                                                   "xn--",
                                                   "xn--zz.com",
                                                   "xn--ls8h.la",
                                                   "xn--ab---3ra.com"};
    // 65535 is the largest valid port and 65536 the smallest one out of range; 00080 tests leading
    // zeros.
    static const std::vector<std::string> ports = {"",
                                                   "",
                                                   "",
                                                   ":",
                                                   ":80",
                                                   ":443",
                                                   ":8080",
                                                   ":65535",
                                                   ":65536",
                                                   ":0",
                                                   ":00080",
                                                   ":8a",
                                                   ":99999999999999",
                                                   ":21"};
    static const std::vector<std::string> paths = {
        "",       "/",           "/a/b/c",        "/a/./b/../c", "/%2e/x",   "/%2E%2e/y",
        "/.%2e/", "/a/..",       "\\a\\b",        "/a b",        "/a\tb",    "/a\nb",
        "/C:/x",  "/c|/x",       "//x",           "/a/%zz",      "/ü",       "/<>`{}\"",
        "/..",    "/./.",        "/a/b/../../..", "/foo/%2e%2",  "/ /",      "/a/.",
        "/a/%2E", "/~user/^x|y", "/channel/",     "/x;y=z",      "/\x01\x7f"};
    static const std::vector<std::string> queries = {"",     "",   "?",  "?a=b&c",  "?a b'\"<>",
                                                     "?%zz", "?ü", "?#", "?id=abc", "?x=`{}"};
    static const std::vector<std::string> fragments = {"",        "",   "#",    "#frag",
                                                       "#a b<>`", "#ü", "#x#y", "#%41"};
    // Every base must parse, since the test calls value() on each. The set covers special, file,
    // hosted non-special, path-only non-special and opaque-path URLs.
    static const std::vector<std::string> bases = {"http://example.com/dir/file?q#f",
                                                   "file:///C:/dir/file",
                                                   "sc://host/a/b",
                                                   "mailto:x",
                                                   "https://u:p@h:8/a/b/",
                                                   "file://server/share/x",
                                                   "about:blank",
                                                   "tavro://docs/x",
                                                   "app://localhost/channel/",
                                                   "sc:/a/b",
                                                   "file:///",
                                                   "http://[::1]:99/x/y/z"};
    static const std::vector<std::string> relatives = {
        "",           "x",   "../y", "./z",   "//other/p", "/abs",   "?q",       "#f",
        "\\\\srv\\x", "..",  "C:",   "/C|",   "%2e%2e/q",  "  x  ",  "\tx\n",    "a/../../b",
        "///three",   "\\x", "//",   "//h:1", "//@h",      "file:x", "http:rel", "sc:rel",
        "https:x/y",  "#",   "?",    ":x",    "/..//a",    "c|\\d"};
    // Mostly URL delimiters plus a few digits, letters and whitespace, so random strings often
    // land on delimiter handling.
    static const std::string soup_alphabet = "/\\:@?#[]%.0123456789abcAXx \t-+";

    // std::mt19937 has an output sequence fixed by the standard, so a fixed seed repeats the same
    // draws. Changing the seed, a list, or the order of pick calls changes every case that
    // follows.
    std::mt19937 random(20240611);
    // pick takes the next draw modulo the list size. Example: a draw of 37 from the 18 schemes
    // gives index 1, "https".
    auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    std::vector<CorpusCase> corpus;
    // kind is taken modulo 20, which splits the 4000 cases roughly 60% absolute, 25% relative and
    // 15% random text.
    for (int i = 0; i < 4000; ++i) {
        const unsigned kind = random() % 20;
        // Kinds 0 to 11 build an absolute URL from one entry of each list, with no base.
        if (kind < 12) {
            corpus.push_back({pick(schemes) + pick(separators) + pick(userinfos) + pick(hosts) +
                                  pick(ports) + pick(paths) + pick(queries) + pick(fragments),
                              std::nullopt});
        } else if (kind < 17) {
            // Kinds 12 to 16 build a relative reference with a path, query and fragment, and pair
            // it with a random base.
            corpus.push_back(
                {pick(relatives) + pick(paths) + pick(queries) + pick(fragments), pick(bases)});
        } else {
            // Kinds 17 to 19 build random text. Kind 17 starts it with a scheme and colon, kind 19
            // adds a base, and kind 18 has neither.
            std::string soup = kind == 17 ? pick(schemes) + ":" : "";
            // The random text is 0 to 23 characters long, so an empty input can occur.
            const unsigned length = random() % 24;
            for (unsigned j = 0; j < length; ++j)
                soup += soup_alphabet[random() % soup_alphabet.size()];
            // std::optional(pick(bases)) deduces std::optional<std::string>, which gives both arms
            // of the conditional the same type.
            corpus.push_back({soup, kind == 19 ? std::optional(pick(bases)) : std::nullopt});
        }
    }
    return corpus;
}

// Node 20's URL (ada 2.9) departs from what browsers do in three places, which this corpus meets;
// the shared test data above pins the browsers' answer for each. A difference that is one of these
// is counted apart, not failed.
enum class NodeQuirk {
    // None marks a difference that no listed quirk explains; such a difference fails the test.
    None,
    // A relative input against a base with an opaque path ("about:blank") must fail unless it
    // starts with "#"; Node resolves it whenever a "#" appears anywhere in it.
    OpaqueBaseFragmentAnywhere,
    // "sc://h/.." has the path "/"; Node drops that slash for non-special URLs.
    NonSpecialRootDropped,
    // ".." removes a first segment such as "u:@x" of a file URL; Node takes any segment that
    // begins like a drive letter ("u:") for one and keeps it.
    FileDriveLetterPrefix,
};

// Called only for a case whose answers differ. It tries the three quirks in order and returns the
// first whose shape matches.
NodeQuirk classify_node_difference(const CorpusCase& c, const Result<Url>& ours,
                                   const json& theirs) {
    // A Node failure is never a quirk, since all three quirks concern inputs Node accepts.
    if (theirs.contains("failure")) return NodeQuirk::None;
    const std::string node_href = theirs["href"];
    // When we fail and Node succeeds, only the opaque-base quirk can apply.
    if (!ours) {
        const bool opaque_base = c.base && Url::parse(*c.base)->has_opaque_path();
        // Leading spaces, tabs and newlines are skipped before testing for a leading #. On
        // all-whitespace input find_first_not_of gives npos, which std::min clamps to the size,
        // leaving an empty view. Example: "\tx#f" trims to "x#f".
        const std::string_view trimmed = std::string_view(c.input).substr(
            std::min(c.input.find_first_not_of(" \t\n"), c.input.size()));
        // Matches only when our error is the relative-without-base text, the trimmed input does
        // not begin with #, and a # appears somewhere in it. Example: "x#f" against about:blank.
        if (opaque_base && ours.error() == kErrorRelativeWithoutBase && !trimmed.starts_with('#') &&
            c.input.find('#') != std::string::npos) {
            return NodeQuirk::OpaqueBaseFragmentAnywhere;
        }
        return NodeQuirk::None;
    }
    // Second quirk: our non-special URL has a path of exactly "/". path_begin is the offset of
    // that slash, found by taking the path, the query with its ? and the fragment with its # off
    // the end of href.
    if (!ours->is_special() && ours->pathname() == "/") {
        const std::size_t path_begin = ours->href().size() - ours->pathname().size() -
                                       (ours->query() ? ours->query()->size() + 1 : 0) -
                                       (ours->fragment() ? ours->fragment()->size() + 1 : 0);
        if (std::string(ours->href()).erase(path_begin, 1) == node_href) {
            return NodeQuirk::NonSpecialRootDropped;
        }
    }
    // Third quirk: for a file URL, Node's href is parsed with our own parser to get its path, and
    // the first segment of that path is examined.
    if (ours->scheme() == "file") {
        auto node_url = Url::parse(node_href);
        const std::string_view path = node_url ? node_url->pathname() : std::string_view();
        // first is the text between the leading slash and the next one. With no further slash,
        // find gives npos, and npos-1 as a length takes the rest of the path. Example: /u:@x/y
        // gives "u:@x".
        const std::string_view first = path.substr(1, path.find('/', 1) - 1);
        // A segment longer than two characters that starts with a letter and then : or | looks
        // like a drive letter without being one. A bare "C:" has size 2 and is excluded.
        if (first.size() > 2 && std::isalpha(static_cast<unsigned char>(first[0])) &&
            (first[1] == ':' || first[1] == '|')) {
            return NodeQuirk::FileDriveLetterPrefix;
        }
    }
    return NodeQuirk::None;
}

// Splits PATH at ':' and returns the first candidate that access() reports executable. An unset
// PATH gives nullopt. An empty element turns into a path relative to the current directory.
std::optional<fs::path> find_on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        fs::path candidate = fs::path(dir) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

TEST(UrlDifferential, AgreesWithNodeUrl) {
    const auto node = find_on_path("node");
    // The test is skipped, not failed, when node cannot be found.
    if (!node) GTEST_SKIP() << "node is not on PATH; the differential URL test needs Node's URL";

    const std::vector<CorpusCase> corpus = make_corpus();
    TempDir temp;
    json cases = json::array();
    for (const auto& c : corpus) {
        // A missing base is written as JSON null, so it stays distinct from an empty base string.
        cases.push_back({{"input", c.input}, {"base", c.base ? json(*c.base) : json(nullptr)}});
    }
    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // the file before node runs.
    std::ofstream(temp.path() / "corpus.json") << cases.dump();
    // Each path is wrapped in single quotes for the shell. The script path is joined to the
    // neighbouring literals at compile time. Standard output goes to answers.json.
    const std::string command = "'" + node->string() +
                                "' '" TAVRO_SOURCE_DIR "/tests/support/url_oracle.js' '" +
                                (temp.path() / "corpus.json").string() + "' > '" +
                                (temp.path() / "answers.json").string() + "'";
    // std::system returns the shell's status; any nonzero status stops the test and prints the
    // command.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const json answers = json::parse(read_file(temp.path() / "answers.json"));
    // Answers are matched to cases by index, so the two counts must agree before the loop starts.
    ASSERT_EQ(answers.size(), corpus.size());

    int agreed = 0, successes = 0;
    std::map<NodeQuirk, int> quirks;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        const CorpusCase& c = corpus[i];
        std::optional<Url> base;
        if (c.base) base = Url::parse(*c.base).value();
        auto ours = Url::parse(c.input, base ? &*base : nullptr);
        const json& theirs = answers[i];
        std::string problem;
        // If Node failed we must fail too. Otherwise hrefs are compared and then origins, and only
        // the first difference is recorded.
        if (theirs.contains("failure")) {
            if (ours) problem = "node fails, we give " + std::string(ours->href());
        } else if (!ours) {
            problem =
                "we fail (" + ours.error() + "), node gives " + theirs["href"].get<std::string>();
        } else if (ours->href() != theirs["href"].get<std::string>()) {
            problem = "href " + std::string(ours->href()) + " vs node " +
                      theirs["href"].get<std::string>();
        } else if (ours->origin() != theirs["origin"].get<std::string>()) {
            problem =
                "origin " + ours->origin() + " vs node " + theirs["origin"].get<std::string>();
        }
        // The round-trip check applies to every case we parse, even one Node disagrees on, and
        // appends its note to any problem already found.
        if (ours) {
            ++successes;
            // What we write, we read back the same.
            auto again = Url::parse(ours->href());
            if (!again || again->href() != ours->href()) problem += " (href does not reparse)";
        }
        if (problem.empty()) {
            ++agreed;
        } else if (auto quirk = classify_node_difference(c, ours, theirs);
                   quirk != NodeQuirk::None) {
            ++quirks[quirk];
        } else {
            ADD_FAILURE() << "input " << json(c.input).dump() << " base "
                          << (c.base ? json(*c.base).dump() : "null") << ": " << problem;
        }
    }
    // The map's operator[] inserts zero for a quirk never seen, so every count prints.
    std::cout << "[ node diff ] " << agreed << "/" << corpus.size() << " agree (" << successes
              << " parse); Node's own departures: " << quirks[NodeQuirk::OpaqueBaseFragmentAnywhere]
              << " opaque-base fragment, " << quirks[NodeQuirk::NonSpecialRootDropped]
              << " non-special root, " << quirks[NodeQuirk::FileDriveLetterPrefix]
              << " file drive-letter prefix\n";
}

// ---------------------------------------------------------------------------------------------
// Focused cases

TEST(UrlErrors, EachFailureHasItsText) {
    const struct {
        const char* input;
        const char* base;
        std::string_view error;
    } cases[] = {
        {"foo/bar", nullptr, kErrorRelativeWithoutBase},
        {"//example.com/", nullptr, kErrorRelativeWithoutBase},
        {"x", "mailto:someone", kErrorRelativeWithoutBase},
        {"http://", nullptr, kErrorEmptyHost},
        {"https://user@/path", nullptr, kErrorEmptyHost},
        {"http://:80/", nullptr, kErrorEmptyHost},
        {"sc://:1/", nullptr, kErrorEmptyHost},
        {"http://example.com:65536/", nullptr, kErrorInvalidPort},
        {"http://example.com:8a/", nullptr, kErrorInvalidPort},
        {"sc://h:99999999999999999999/", nullptr, kErrorInvalidPort},
        {"http://1.2.3.256/", nullptr, kErrorInvalidIpv4},
        {"http://1.2.3.4.5/", nullptr, kErrorInvalidIpv4},
        {"http://4294967296/", nullptr, kErrorInvalidIpv4},
        {"http://0x100000000/", nullptr, kErrorInvalidIpv4},
        {"http://example.09/", nullptr, kErrorInvalidIpv4},
        {"http://[::1/", nullptr, kErrorInvalidIpv6},
        {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, kErrorInvalidIpv6},
        {"http://[::1.2.3.04]/", nullptr, kErrorInvalidIpv6},
        {"sc://[g::]/", nullptr, kErrorInvalidIpv6},
        {"http://a b/", nullptr, kErrorInvalidDomainCharacter},
        {"http://a%25b/", nullptr, kErrorInvalidDomainCharacter},
        {"http://a^b/", nullptr, kErrorInvalidDomainCharacter},
        {"sc://a|b/", nullptr, kErrorInvalidDomainCharacter},
        {"http://\xEF\xBC\x85\xEF\xBC\x94\xEF\xBC\x91.com/", nullptr, kErrorInvalidDomainCharacter},
        {"http://xn--a/", nullptr, kErrorInvalidDomainName},
        {"http://ex%FFample/", nullptr, kErrorInvalidDomainName},
        {"http://\xC2\xAD/", nullptr, kErrorInvalidDomainName},
    };
    // Each base must parse, each input must fail, and the error text must equal the named constant
    // exactly.
    for (const auto& c : cases) {
        std::optional<Url> base;
        if (c.base) base = Url::parse(c.base).value();
        auto url = Url::parse(c.input, base ? &*base : nullptr);
        ASSERT_FALSE(url) << c.input << " gave " << url->href();
        EXPECT_EQ(url.error(), c.error) << c.input;
    }
}

// Default ports are dropped (443 for https and wss, 80 for http) and credentials never appear. A
// blob URL takes the origin of an inner http or https URL. Every other case in the table
// serialises as "null".
TEST(UrlOrigin, SerialisesAsTheWebPlatformDoes) {
    const struct {
        const char* input;
        const char* origin;
    } cases[] = {
        {"https://example.com:443/a", "https://example.com"},
        {"https://example.com:8443/a", "https://example.com:8443"},
        {"HTTP://EXAMPLE.com:80/", "http://example.com"},
        {"wss://h:443/", "wss://h"},
        {"ftp://u:p@h/", "ftp://h"},
        {"http://[::1]:81/", "http://[::1]:81"},
        {"blob:https://x/y", "https://x"},
        {"blob:http://x:8080/uuid", "http://x:8080"},
        {"blob:ftp://x/y", "null"},
        {"blob:app://localhost/y", "null"},
        {"blob:d3958f5c-0777-0845", "null"},
        {"file:///etc/passwd", "null"},
        {"app://localhost/channel/", "null"},
        {"tavro://docs?id=abc", "null"},
        {"about:blank", "null"},
        {"mailto:someone@example.com", "null"},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url) << c.input << ": " << url.error();
        EXPECT_EQ(url->origin(), c.origin) << c.input;
    }
}

// Unlike origin(), tuple_origin also gives scheme, host and any non-default port for hosted
// non-special schemes such as app. It gives nullopt for the file and mailto URLs shown.
TEST(UrlOrigin, TupleOriginCoversEveryHostedScheme) {
    EXPECT_EQ(Url::parse("app://localhost/channel/")->tuple_origin(), "app://localhost");
    EXPECT_EQ(Url::parse("https://tavro.localhost:443/x")->tuple_origin(),
              "https://tavro.localhost");
    EXPECT_EQ(Url::parse("https://tavro.localhost:444/x")->tuple_origin(),
              "https://tavro.localhost:444");
    EXPECT_EQ(Url::parse("tavro://docs?id=abc")->tuple_origin(), "tavro://docs");
    EXPECT_EQ(Url::parse("file:///x")->tuple_origin(), std::nullopt);
    EXPECT_EQ(Url::parse("mailto:a@b")->tuple_origin(), std::nullopt);
}

// An absent query or fragment is nullopt, while a bare ? or # gives an empty string. search() and
// hash() are empty in both cases, so only query() and fragment() tell them apart.
TEST(UrlComponents, AbsentAndEmptyAreTold) {
    auto plain = Url::parse("https://example.com/p").value();
    EXPECT_EQ(plain.query(), std::nullopt);
    EXPECT_EQ(plain.fragment(), std::nullopt);

    auto empty = Url::parse("https://example.com/p?#").value();
    EXPECT_EQ(empty.href(), "https://example.com/p?#");
    EXPECT_EQ(empty.query(), "");
    EXPECT_EQ(empty.fragment(), "");
    EXPECT_EQ(empty.search(), "");
    EXPECT_EQ(empty.hash(), "");
    // Cutting the fragment removes its # too, but keeps the ? of an empty query.
    EXPECT_EQ(empty.href_without_fragment(), "https://example.com/p?");

    auto full = Url::parse("https://u:p@example.com:8443/a/b?x=1#top").value();
    EXPECT_EQ(full.scheme(), "https");
    EXPECT_EQ(full.query(), "x=1");
    EXPECT_EQ(full.fragment(), "top");
    EXPECT_EQ(full.search(), "?x=1");
    EXPECT_EQ(full.hash(), "#top");
    EXPECT_EQ(full.host(), "example.com:8443");
    EXPECT_EQ(full.hostname(), "example.com");
    // port() holds the written port; host() adds it after a colon, while hostname() leaves it out.
    EXPECT_EQ(full.port(), 8443);
    EXPECT_TRUE(full.has_credentials());
}

// port_or_default supplies the scheme's default port when none is written, and nullopt for a
// scheme with no default.
TEST(UrlComponents, HostsAndPortsOfEachKindOfScheme) {
    auto https = Url::parse("https://example.com/").value();
    EXPECT_EQ(https.port(), std::nullopt);
    EXPECT_EQ(https.port_or_default(), 443);
    EXPECT_TRUE(https.is_special());

    auto deep_link = Url::parse("tavro://docs?id=abc").value();
    EXPECT_FALSE(deep_link.is_special());
    EXPECT_TRUE(deep_link.has_host());
    EXPECT_EQ(deep_link.hostname(), "docs");
    // A host followed straight by ? leaves this non-special URL with an empty pathname rather than
    // "/".
    EXPECT_EQ(deep_link.pathname(), "");
    EXPECT_EQ(deep_link.query(), "id=abc");
    EXPECT_EQ(deep_link.port_or_default(), std::nullopt);

    auto mail = Url::parse("mailto:a@b.example").value();
    EXPECT_TRUE(mail.has_opaque_path());
    EXPECT_FALSE(mail.has_host());
    EXPECT_EQ(mail.pathname(), "a@b.example");

    // This file URL has a host, and it is empty. The | after C is written back as :, and dir/.. is
    // removed.
    auto file = Url::parse("file:///C|/dir/../x.txt").value();
    EXPECT_TRUE(file.has_host());
    EXPECT_EQ(file.hostname(), "");
    EXPECT_EQ(file.href(), "file:///C:/x.txt");

    // The href keeps the "/." prefix, so reparsing does not take not-a-host for a host, while the
    // pathname itself begins with "//".
    auto no_host = Url::parse("sc:/.//not-a-host/").value();
    EXPECT_FALSE(no_host.has_host());
    EXPECT_EQ(no_host.pathname(), "//not-a-host/");
    EXPECT_EQ(no_host.href(), "sc:/.//not-a-host/");
}

TEST(UrlRelative, ResolvesAgainstEachKindOfBase) {
    const struct {
        const char* input;
        const char* base;
        const char* href;
    } cases[] = {
        {"../c?d", "https://h/a/b/x", "https://h/a/c?d"},
        {"//other:80/p", "http://h/a", "http://other/p"},
        {"?q", "https://h/a/b?old#f", "https://h/a/b?q"},
        {"#f2", "https://h/a/b?old#f", "https://h/a/b?old#f2"},
        {"", "https://h/a/b?old#f", "https://h/a/b?old"},
        {"\\x\\y", "https://h/a/b", "https://h/x/y"},
        {"/%2e%2E/../z", "https://h/a/b", "https://h/z"},
        {"#x", "mailto:someone", "mailto:someone#x"},
        {"channel/", "app://localhost/", "app://localhost/channel/"},
        {"d|", "file:///C:/a/b", "file:///d:"},
        {"/x", "file:///C:/a/b", "file:///C:/x"},
        {"..", "file:///C:/", "file:///C:/"},
    };
    for (const auto& c : cases) {
        auto base = Url::parse(c.base).value();
        auto url = Url::parse(c.input, base);
        ASSERT_TRUE(url) << c.input << ": " << url.error();
        EXPECT_EQ(url->href(), c.href) << c.input << " against " << c.base;
    }
}

// Control bytes and non-ASCII bytes are encoded byte by byte in every set, so \xC3\xA9 becomes
// %C3%A9. # stays literal only under C0Control and Fragment. Among this punctuation,
// FormUrlencoded leaves only *.
TEST(UrlEncoding, PercentEncodeSetsNest) {
    const std::string all = " \"#$%&'()*+,/:;<=>?@[\\]^`{|}~!\x01\xC3\xA9";
    EXPECT_EQ(percent_encode(all, PercentEncodeSet::C0Control),
              " \"#$%&'()*+,/:;<=>?@[\\]^`{|}~!%01%C3%A9");
    EXPECT_EQ(percent_encode(all, PercentEncodeSet::Fragment),
              "%20%22#$%&'()*+,/:;%3C=%3E?@[\\]^%60{|}~!%01%C3%A9");
    EXPECT_EQ(percent_encode(all, PercentEncodeSet::SpecialQuery),
              "%20%22%23$%&%27()*+,/:;%3C=%3E?@[\\]^`{|}~!%01%C3%A9");
    EXPECT_EQ(percent_encode(all, PercentEncodeSet::Path),
              "%20%22%23$%&'()*+,/:;%3C=%3E%3F@[\\]^%60%7B|%7D~!%01%C3%A9");
    EXPECT_EQ(percent_encode(all, PercentEncodeSet::Userinfo),
              "%20%22%23$%&'()*+,%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D~!%01%C3%A9");
    EXPECT_EQ(
        percent_encode(all, PercentEncodeSet::Component),
        "%20%22%23%24%25%26'()*%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D~!%01%C3%A9");
    EXPECT_EQ(
        percent_encode(all, PercentEncodeSet::FormUrlencoded),
        "%20%22%23%24%25%26%27%28%29*%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D%7E%21"
        "%01%C3%A9");
}

// \xFF in the path, a lone lead byte in the query and a lone continuation byte in the fragment
// each become U+FFFD, whose UTF-8 bytes EF BF BD are then percent-encoded.
TEST(UrlParse, IllFormedUtf8IsReadAsReplacementCharacters) {
    auto url = Url::parse("https://h/\xFF?\xC3#\x80");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "https://h/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
}

// ---------------------------------------------------------------------------------------------
// International hosts

// Hosts as browsers map them: the UTS 46 mapping is applied (U+FF63 becomes U+300D, U+00BC "¼"
// becomes "1⁄4"), and what browsers refuse in a host is refused rather than kept as written.
TEST(UrlIdna, MapsAndRefusesHostsAsBrowsersDo) {
    // A null href means the parse must fail with the invalid-domain-name error; any other href
    // must match exactly.
    const struct {
        const char* input;
        const char* href;  // nullptr: refused
    } cases[] = {
        {"ws:\uFF63", "ws://xn--26j/"},
        {"http://a\u00BCb/", "http://xn--a14b-1g7a/"},
        {"http://\u2603.net/", "http://xn--n3h.net/"},
        {"http://ab--\u00FC.com/", "http://xn--ab---3ra.com/"},
        {"http://-\u00FC.de/", "http://xn----eha.de/"},
        {"http://fa\u00DF.de/", "http://xn--fa-hia.de/"},
        {"http://\u0628\u0627/", "http://xn--mgbb/"},
        {"http://a\u00ADb/", "http://ab/"},
        {"http://a\u0600b/", nullptr},  // an Arabic number sign in a left-to-right label
        {"http://a\u200Eb/", nullptr},  // a left-to-right mark
        {"http://a\u200Db/", nullptr},  // a zero-width joiner outside its context
        {"http://\u0308a/", nullptr},   // a label that starts with a combining mark
        {"http://xn--lj7c/", nullptr},  // U+FF63 unmapped: an A-label no browser writes
        {"http://xn--abc-/", nullptr},  // an A-label of ASCII alone
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.input);
        if (c.href == nullptr) {
            ASSERT_FALSE(url) << c.input << " gave " << url->href();
            EXPECT_EQ(url.error(), kErrorInvalidDomainName) << c.input;
        } else {
            ASSERT_TRUE(url) << c.input << ": " << url.error();
            EXPECT_EQ(url->href(), c.href) << c.input;
        }
    }
}

// Every code point between two letters of a host: whatever parses, its href parses again to the
// same URL, so a URL written by the shell is read back as the same URL by the shell.
TEST(UrlIdna, EveryCodePointInAHostReparsesToItself) {
    // Keeps one readable line per unstable code point, so a single failure lists them all.
    std::vector<std::string> unstable;
    // char32_t can hold 0x110000, so the loop ends after U+10FFFF. Surrogates are skipped because
    // they have no UTF-8 form.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string input = "http://a";
        // Each host is a, the code point as UTF-8, then b.
        text::append_utf8(input, c);
        input += "b/";
        auto url = Url::parse(input);
        // A refused host says nothing about round-tripping, so it is skipped.
        if (!url) continue;
        auto again = Url::parse(url->href());
        if (!again || again->href() != url->href()) {
            std::ostringstream line;
            line << "U+" << std::hex << std::uppercase << std::uint32_t(c) << ": " << url->href()
                 << " -> " << (again ? std::string(again->href()) : again.error());
            unstable.push_back(line.str());
        }
    }
    EXPECT_TRUE(unstable.empty()) << unstable.size()
                                  << " code points, the first: " << unstable.front();
}

// Pairs keep input order and duplicates. A written + becomes a space, while %2B stays a literal +.
// Malformed escapes are kept as written, and empty pieces between & are dropped. A missing = gives
// an empty value, and only the first = splits. Bytes that are not valid UTF-8 after decoding
// become U+FFFD.
TEST(FormUrlencoded, ParsesPairsInOrder) {
    const struct {
        const char* input;
        FormPairs pairs;
    } cases[] = {
        {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
        {"q=a+b%20c", {{"q", "a b c"}}},
        {"%2B=%2b", {{"+", "+"}}},
        {"bad=%zz&short=%4&end=%", {{"bad", "%zz"}, {"short", "%4"}, {"end", "%"}}},
        {"lossy=%FF&ok=%C3%A9", {{"lossy", "\xEF\xBF\xBD"}, {"ok", "\xC3\xA9"}}},
        {"&&a=1&&", {{"a", "1"}}},
        {"flag&x=", {{"flag", ""}, {"x", ""}}},
        {"=v&a==b", {{"", "v"}, {"a", "=b"}}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_form_urlencoded(c.input), c.pairs) << c.input;
}

TEST(FormUrlencoded, SerialisesWhatItParses) {
    const FormPairs pairs = {{"a b", "c&d=e"}, {"\xC3\xA9", "+~*"}, {"empty", ""}};
    // Spaces become +, while &, = and + inside names and values are escaped. ~ becomes %7E but *
    // stays literal, so parsing the text gives back the same pairs.
    const std::string text = serialize_form_urlencoded(pairs);
    EXPECT_EQ(text, "a+b=c%26d%3De&%C3%A9=%2B%7E*&empty=");
    EXPECT_EQ(parse_form_urlencoded(text), pairs);
}

// The one cut of a URL text at its query or fragment, whichever comes first.
TEST(BeforeQueryOrFragment, CutsAtTheFirstQueryOrFragmentMark) {
    // Escaped %3F and %23 are not marks, so that text is kept whole. A leading ? gives an empty
    // cut, and a # before a ? cuts at the #.
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"/a/b", "/a/b"},
        {"/a?x=1#f", "/a"},
        {"/a#f?x=1", "/a"},
        {"?only", ""},
        {"", ""},
        {"ipc://localhost/cmd?x", "ipc://localhost/cmd"},
        {"/%3F/%23", "/%3F/%23"},
    };
    for (const auto& [text, cut] : cases) EXPECT_EQ(before_query_or_fragment(text), cut) << text;
}

}  // namespace
}  // namespace tavro
