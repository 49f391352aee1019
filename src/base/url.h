// URLs as browsers read them: special schemes (http, https, ws, wss, ftp, file) with hosts, ports
// and hierarchical paths, and every other scheme (tavro:, app:, blob:, mailto:, ...) with an opaque
// host or an opaque path. Parsing is the browsers' own URL state machine, so a URL means here
// exactly what it means to the webview and to the page.
//
// A `Url` is an immutable value: the serialised form (`href`) plus the offsets of its components,
// so copying one costs one string copy and every getter is a view into `href`. Getters return views
// that live as long as the `Url`. All functions are pure and may be called from any thread.
//
// Errors: `Url::parse` fails with one of the texts below (the `kError*` constants); nothing that
// the input holds can crash it. Non-ASCII host names, and hosts with an "xn--" label, are mapped to
// ASCII by ICU's UTS 46 processing with the options the URL standard names (non-transitional,
// STD3 rules off, bidi and joiner checks on, hyphen and DNS length checks off): the library and the
// processing that WebKit's own URL parser uses, so the webview and this parser read a host alike.
// A parsed URL's `href` parses again to the same URL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace tavro {

inline constexpr std::string_view kErrorRelativeWithoutBase = "relative URL without a base";
inline constexpr std::string_view kErrorEmptyHost = "empty host";
inline constexpr std::string_view kErrorInvalidPort = "invalid port number";
inline constexpr std::string_view kErrorInvalidIpv4 = "invalid IPv4 address";
inline constexpr std::string_view kErrorInvalidIpv6 = "invalid IPv6 address";
inline constexpr std::string_view kErrorInvalidDomainCharacter = "invalid domain character";
inline constexpr std::string_view kErrorInvalidDomainName = "invalid international domain name";

class UrlParser;

class Url {
public:
    // Parses `input` (UTF-8; ill-formed bytes are read as U+FFFD), resolving it against `base` when
    // it is relative. Leading and trailing C0 controls and spaces and every tab and newline are
    // ignored, as a browser's address bar does.
    [[nodiscard]] static Result<Url> parse(std::string_view input, const Url* base = nullptr);
    [[nodiscard]] static Result<Url> parse(std::string_view input, const Url& base) {
        return parse(input, &base);
    }

    // The whole URL, serialised ("https://example.com/a?b#c").
    [[nodiscard]] std::string_view href() const { return href_; }
    // The scheme without its colon, lowercase ("https").
    [[nodiscard]] std::string_view scheme() const { return view(0, scheme_end_); }
    // The scheme with its colon ("https:"), as the JavaScript getter has it.
    [[nodiscard]] std::string_view protocol() const { return view(0, scheme_end_ + 1); }
    // Percent-encoded userinfo; empty when absent.
    [[nodiscard]] std::string_view username() const { return view(username_begin_, username_end_); }
    [[nodiscard]] std::string_view password() const { return view(password_begin_, password_end_); }
    // The host and, when the URL carries a non-default port, ":" and the port ("example.com:8080");
    // empty when the URL has no host.
    [[nodiscard]] std::string_view host() const { return view(host_begin_, port_end_); }
    // The serialised host alone: a lowercase ASCII domain, dotted IPv4, "[v6]", an opaque host, or
    // empty (no host, or the empty host of "file:///").
    [[nodiscard]] std::string_view hostname() const { return view(host_begin_, host_end_); }
    // True when the URL has a host, even an empty one ("file:///x"); false for "mailto:x" or
    // "sc:/x".
    [[nodiscard]] bool has_host() const { return flags_ & kHasHost; }
    // The explicit port; a scheme's default port is never kept ("https://x:443" has none).
    [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }
    // The explicit port, else the scheme's default port, else none.
    [[nodiscard]] std::optional<std::uint16_t> port_or_default() const;
    // The path: "/a/b" for hierarchical URLs, the opaque text for "mailto:x" style URLs.
    [[nodiscard]] std::string_view pathname() const { return view(path_begin_, path_end_); }
    // The query without "?"; nullopt when absent, "" when the URL ends in "?".
    [[nodiscard]] std::optional<std::string_view> query() const;
    // The fragment without "#"; nullopt when absent, "" when the URL ends in "#".
    [[nodiscard]] std::optional<std::string_view> fragment() const;
    // The JavaScript getters: "?q" / "#f", or "" when absent or empty.
    [[nodiscard]] std::string_view search() const;
    [[nodiscard]] std::string_view hash() const;
    // `href` without the fragment and its "#".
    [[nodiscard]] std::string_view href_without_fragment() const {
        return view(0, fragment_begin_ == kNone ? href_.size() : fragment_begin_);
    }

    // The origin serialised as the web platform does: "https://example.com" (with ":port" only when
    // not the default) for http, https, ws, wss and ftp; for blob: the origin of the http(s) URL
    // inside it; "null" for everything else (file:, app:, tavro:, about:, ...).
    [[nodiscard]] std::string origin() const;
    // scheme "://" host [":" port] for any URL with a non-empty host, whatever its scheme
    // ("app://localhost" for app://localhost/x, which has the opaque origin "null" above); a
    // webview that registers a custom scheme gives its pages this origin. nullopt without a host.
    [[nodiscard]] std::optional<std::string> tuple_origin() const;

    [[nodiscard]] bool is_special() const { return flags_ & kSpecial; }
    [[nodiscard]] bool has_opaque_path() const { return flags_ & kOpaquePath; }
    [[nodiscard]] bool has_credentials() const {
        return username_end_ != username_begin_ || password_end_ != password_begin_;
    }

    // The default port of a special scheme (80 for "http", 443 for "https", ...), else none.
    [[nodiscard]] static std::optional<std::uint16_t> default_port(std::string_view scheme);
    [[nodiscard]] static bool is_special_scheme(std::string_view scheme);

    friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

private:
    friend class UrlParser;
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    enum Flag : std::uint8_t { kSpecial = 1, kHasHost = 2, kOpaquePath = 4 };

    Url() = default;
    std::string_view view(std::size_t begin, std::size_t end) const {
        return std::string_view(href_).substr(begin, end - begin);
    }

    std::string href_;
    std::size_t scheme_end_ = 0;  // the ':' after the scheme
    std::size_t username_begin_ = 0, username_end_ = 0;
    std::size_t password_begin_ = 0, password_end_ = 0;
    std::size_t host_begin_ = 0, host_end_ = 0, port_end_ = 0;
    std::size_t path_begin_ = 0, path_end_ = 0;
    std::size_t query_begin_ = kNone;     // the '?', when there is a query
    std::size_t fragment_begin_ = kNone;  // the '#', when there is a fragment
    std::optional<std::uint16_t> port_;
    std::uint8_t flags_ = 0;
};

// The percent-encode sets, each a superset of the one before it (except SpecialQuery, which only
// adds "'" to Query).
enum class PercentEncodeSet {
    C0Control,       // C0 controls and everything above '~'
    Fragment,        // + space " < > `
    Query,           // C0Control + space " # < >
    SpecialQuery,    // Query + '
    Path,            // Query + ? ` { }
    Userinfo,        // Path + / : ; = @ [ \ ] ^ |
    Component,       // Userinfo + $ % & + ,
    FormUrlencoded,  // Component + ! ' ( ) ~
};

// `text` without its query and fragment: cut at the first "?" or "#", where the URL grammar ends a
// path. For texts read without parsing them, as they stand: a request target, a path checked
// before it is resolved, a URL shown in a log line.
[[nodiscard]] std::string_view before_query_or_fragment(std::string_view text);

// Percent-encodes every byte of `input` that is in `set` ("%XX", uppercase hex). Bytes above 0x7F
// are in every set, so UTF-8 text comes out as its encoded bytes.
[[nodiscard]] std::string percent_encode(std::string_view input, PercentEncodeSet set);
void append_percent_encoded(std::string& out, std::string_view input, PercentEncodeSet set);

}  // namespace tavro
