/*
 * Reads the byte bridge's request descriptor through a field table and applies the two checks on
 * it that need no network. read_pq_meta hands the text to the generic JSON reader, which walks
 * PqMeta::json_fields; only the target field has its own reader. validate_api_target checks the
 * raw text before URL parsing and the resolved URL after it. filter_pq_headers keeps two header
 * names by an allow-list. The helpers in the anonymous namespace share the control-character test
 * and the refusal message shape.
 */
#include "cloud/pq_request.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace tavro::cloud {

namespace {

// Both limits count bytes, not code points, so a content-type value of 128 bytes may hold fewer
// characters.
constexpr std::size_t kMaxSidBytes = 128;
constexpr std::size_t kMaxContentTypeBytes = 128;

// The externally tagged form: "api", "identity", or {"api": null} / {"identity": null}.
Result<PqTarget> read_target(const nlohmann::json& value) {
    // Both spellings of the target go through this one lookup, so the string form and the object
    // form accept exactly the same two names.
    const auto by_name = [](std::string_view name) -> std::optional<PqTarget> {
        if (name == "api") return PqTarget::Api;
        if (name == "identity") return PqTarget::Identity;
        return std::nullopt;
    };
    if (value.is_string()) {
        if (auto target = by_name(value.get_ref<const std::string&>())) return *target;
        return fail(json::invalid_value(value, "variant `api` or `identity`"));
    }
    // The object form needs exactly one member whose value is null; {"api": 1}, two members, or a
    // null or number target all end in the type error below.
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        if (auto target = by_name(value.begin().key())) return *target;
    }
    return fail(json::invalid_type(value, "enum PqTarget"));
}

// Works code point by code point, so two-byte C1 controls such as U+0085 are caught; testing
// single bytes alone would not see them as one control.
bool has_control(std::string_view utf8) {
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const auto code_point = text::next_code_point(utf8, pos);
        // Ill-formed bytes cannot come from a JSON string; refuse them all the same.
        if (!code_point) return true;
        if (is_control_code_point(*code_point)) return true;
    }
    return false;
}

// For example, refusal("target leaves the API origin", "/x") gives that message, then ": ", then
// "/x" as quote_for_message renders it.
std::string refusal(std::string_view message, std::string_view path) {
    return std::string(message) + ": " + json::quote_for_message(path);
}

bool is_sid_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

}  // namespace

const json::RecordFields<PqMeta>& PqMeta::json_fields() {
    using json::WhenAbsent;
    // A function-local static is initialised once even under concurrent first calls, so every call
    // shares one table.
    static const json::RecordFields<PqMeta> fields{
        "PqMeta",
        {
            json::field_with_unique_keys<&PqMeta::target, &read_target>("target",
                                                                        WhenAbsent::UseDefault),
            json::field<&PqMeta::method>("method"),
            json::field<&PqMeta::path>("path"),
            json::field<&PqMeta::headers>("headers", WhenAbsent::UseDefault),
            json::field<&PqMeta::timeout_ms>("timeout_ms", WhenAbsent::UseDefault),
            json::field<&PqMeta::idempotent>("idempotent", WhenAbsent::UseDefault),
        }};
    return fields;
}

Result<PqMeta> read_pq_meta(std::string_view json_text) {
    return json::from_text<PqMeta>(json_text);
}

// For example, U+0009 TAB and U+007F DEL count as controls; U+0020 space and U+00A0 do not.
bool is_control_code_point(char32_t code_point) {
    return code_point <= 0x1F || (code_point >= 0x7F && code_point <= 0x9F);
}

Result<Url> validate_api_target(const Url& api_url, std::string_view path) {
    // 1-5. The shape of the text, before the parser sees it.
    if (path.empty() || path.front() != '/') {
        return fail(refusal("target must be a path starting with /", path));
    }
    // A leading "//" is read by the parser as a scheme-relative URL that names another host.
    if (path.starts_with("//")) return fail(refusal("target must not start with //", path));
    if (path.find('\\') != std::string_view::npos) {
        return fail(refusal("target must not contain a backslash", path));
    }
    if (has_control(path)) return fail(refusal("target must not contain control characters", path));
    const std::string_view before_query = before_query_or_fragment(path);
    // "@" is refused only before the first "?" or "#", so a query such as "?a=b@c" still passes.
    if (before_query.find('@') != std::string_view::npos) {
        return fail(refusal("target path must not contain @", path));
    }
    // 6. Resolved against the API origin by the WHATWG rules.
    auto resolved = Url::parse(path, api_url);
    if (!resolved) {
        return fail("target is not a valid path (" + resolved.error() +
                    "): " + json::quote_for_message(path));
    }
    // 7. Still the API origin, with no credentials.
    const bool same_origin = resolved->scheme() == api_url.scheme() &&
                             resolved->hostname() == api_url.hostname() &&
                             resolved->port_or_default() == api_url.port_or_default();
    if (!same_origin || !resolved->username().empty() || !resolved->password().empty()) {
        return fail(refusal("target leaves the API origin", path));
    }
    return resolved;
}

net::HeaderList filter_pq_headers(
    const std::optional<std::map<std::string, std::string>>& headers) {
    net::HeaderList kept;
    // Having no headers at all gives an empty list, not a failure.
    if (!headers) return kept;
    for (const auto& [name, value] : *headers) {
        const std::string lowered = text::ascii_lowercase(name);
        // A value with a control character is dropped whatever its name; names are matched only
        // after lowering.
        if (has_control(value)) continue;
        if (lowered == "x-pq-sid") {
            if (value.empty() || value.size() > kMaxSidBytes) continue;
            if (!std::all_of(value.begin(), value.end(), is_sid_char)) continue;
        } else if (lowered == "content-type") {
            if (value.size() > kMaxContentTypeBytes) continue;
        } else {
            // Every other name is dropped silently.
            continue;
        }
        kept.emplace_back(lowered, value);
    }
    // Map keys differ by case, so "Content-Type" and "content-type" both survive as two entries
    // with the same lowered name; sorting by name and then value puts them in a fixed order.
    std::sort(kept.begin(), kept.end());
    return kept;
}

}  // namespace tavro::cloud
