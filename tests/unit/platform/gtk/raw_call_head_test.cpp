// The head of a raw-body call: every request of the "ipc" scheme is decided from its method, URL
// and headers before any of its body is read, and a body is read only for the bridge script's own
// marked calls. Needs no display.
#include "platform/gtk/raw_call_head.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace tavro::platform_gtk {
namespace {

constexpr std::string_view kKey = "bridge-key-of-this-run";
constexpr std::string_view kCommand = "ipc://localhost/web_bundle_status";

// "call {command} {headers...}", "preflight {allowed}" or "refused {status} {message}".
std::string describe(const RawCallHead& head) {
    if (const auto* call = std::get_if<RawCall>(&head)) {
        std::string out = "call " + call->command;
        for (const auto& [name, value] : call->headers) out += " " + name + "=" + value;
        return out;
    }
    if (const auto* preflight = std::get_if<RawCallPreflight>(&head)) {
        return "preflight " + preflight->allowed_headers;
    }
    const auto& refusal = std::get<RawCallRefusal>(head);
    return "refused " + std::to_string(refusal.status) + " " + refusal.message;
}

const std::string kUnread =
    "refused 403 ipc: a body is sent here only by window.__TAVRO__.invoke, as bytes; this "
    "request's body was not read";

TEST(ReadRawCallHead, OnlyTheBridgesMarkedCallsHaveTheirBodyRead) {
    const CallSource page{
        .window_label = "main", .webview_label = "main", .page_url = "app://localhost/index.html"};
    const std::string mark(kBodyMarkHeader);
    struct Row {
        std::string what;
        std::string method;
        std::string_view uri;
        platform::Headers headers;
        const CallSource* source;
        std::string expected;
    };
    const std::string key(kKey);
    // clang-format off
    const Row rows[] = {
        {"the bridge's call", "POST", kCommand,
         {{"Origin", "app://localhost"}, {mark, key}}, &page,
         "call web_bundle_status Origin=app://localhost"},
        {"the mark in other letters, the page's headers kept", "POST",
         "ipc://localhost/save%5Ffile?x#y",
         {{"tavro-body-KEY", key}, {"x-tavro-file-name", "a%20b"}}, &page,
         "call save_file x-tavro-file-name=a%20b"},
        // What a page's own fetch, XMLHttpRequest or form sends, whatever its body holds (a Blob,
        // a File, a FormData): no mark.
        {"a page's own request with a Blob", "POST", kCommand,
         {{"Origin", "app://localhost"}, {"Content-Type", "application/octet-stream"}}, &page,
         kUnread},
        {"a form's file", "POST", kCommand,
         {{"Content-Type", "multipart/form-data; boundary=x"}}, &page, kUnread},
        {"a guessed key", "POST", kCommand, {{mark, "guess"}}, &page, kUnread},
        {"an empty mark", "POST", kCommand, {{mark, ""}}, &page, kUnread},
        {"the key joined with the page's own mark", "POST", kCommand,
         {{mark, "guess, " + key}}, &page, kUnread},
        {"the mark twice", "POST", kCommand, {{mark, key}, {"TAVRO-BODY-KEY", key}}, &page,
         kUnread},
        {"the key under another name", "POST", kCommand, {{"Tavro-Body", key}}, &page, kUnread},
        // Refused before the mark is looked at.
        {"no webview of ours", "POST", kCommand, {{mark, key}}, nullptr,
         "refused 403 ipc: the call did not come from a window"},
        {"another origin", "POST", kCommand, {{"Origin", "https://example.com"}, {mark, key}},
         &page, "refused 403 ipc: a call from another origin than the page's"},
        {"a GET", "GET", kCommand, {{mark, key}}, &page,
         "refused 405 ipc: calls are POST requests"},
        {"another host", "POST", "ipc://elsewhere/web_bundle_status", {{mark, key}}, &page,
         "refused 404 ipc: calls go to ipc://localhost/<command>"},
        // A preflight carries no mark and no body.
        {"a preflight", "OPTIONS", kCommand,
         {{"Access-Control-Request-Headers", "tavro-body-key,x-tavro-file-name"}}, &page,
         "preflight tavro-body-key,x-tavro-file-name"},
        {"a preflight that asks for nothing", "OPTIONS", kCommand, {}, &page, "preflight *"},
    };
    // clang-format on
    for (const auto& row : rows) {
        EXPECT_EQ(describe(read_raw_call_head(row.method, row.uri, row.headers, row.source, kKey)),
                  row.expected)
            << row.what;
    }
    // A shell without a key reads no body, not even one marked with the empty key.
    EXPECT_EQ(describe(read_raw_call_head("POST", kCommand, {{mark, ""}}, &page, "")), kUnread);
}

}  // namespace
}  // namespace tavro::platform_gtk
