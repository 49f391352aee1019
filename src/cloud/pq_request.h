// The byte bridge's request descriptor (`PqMeta`, read from the JSON text of the "tavro-request"
// header) and the two checks on it that need no network: the API target's path rules
// (`validate_api_target`) and the header filter (`filter_pq_headers`).
//
// Reading a descriptor: one JSON value (white space around it allowed), an object or an array.
//   object  members "target", "method", "path", "headers", "timeout_ms", "idempotent", compared
//           exactly; other members skipped (they may repeat); one of the six given twice fails;
//           "method" and "path" are required.
//   array   the six in that order, 3 to 6 elements; missing trailing ones take their defaults.
//   target      "api" | "identity", or an object with exactly one member of those names whose value
//               is null; default api. (Null fails.)
//   method/path strings.
//   headers     null (absent) or an object of strings (a repeated name keeps the later value).
//   timeout_ms  null (absent) or an integer 0..2^64-1 without sign, fraction or exponent.
//   idempotent  true or false; default false.
// The reader's message is only a detail: the command answers "cloud_api_bytes: bad request".
//
// All functions are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json_reader.h"
#include "base/url.h"
#include "net/http_client.h"

namespace tavro::cloud {

enum class PqTarget : std::uint8_t { Api, Identity };

struct PqMeta {
    PqTarget target = PqTarget::Api;
    std::string method;
    std::string path;
    std::optional<std::map<std::string, std::string>> headers;
    std::optional<std::uint64_t> timeout_ms;
    bool idempotent = false;

    static const json::RecordFields<PqMeta>& json_fields();
};

[[nodiscard]] Result<PqMeta> read_pq_meta(std::string_view json_text);

// A code point U+0000..U+001F or U+007F..U+009F (TAB, LF, CR and DEL among them; not the space).
[[nodiscard]] bool is_control_code_point(char32_t code_point);

// The URL of an API-target request: `path` resolved against `api_url`, or the refusal text (the
// command answers it as "Request refused: {}"). The rules, in order, the first failing deciding:
//   1. "target must be a path starting with /"          empty, or not starting with "/"
//   2. "target must not start with //"
//   3. "target must not contain a backslash"            anywhere, query and fragment included
//   4. "target must not contain control characters"     anywhere
//   5. "target path must not contain @"                 before the first "?" or "#"
//   6. "target is not a valid path ({parser}): {path}"  the WHATWG resolution fails
//   7. "target leaves the API origin"                   scheme, host or port differ, or userinfo
// Rules 1-5 and 7 append ": " and the path quoted (json::quote_for_message).
[[nodiscard]] Result<Url> validate_api_target(const Url& api_url, std::string_view path);

// The descriptor's headers that may reach the service: "x-pq-sid" (1 to 128 bytes of A-Z, a-z,
// 0-9, "_", "-") and "content-type" (at most 128 bytes), names lowered, values unchanged and free
// of control characters; everything else is dropped without a word. Sorted by name, then value
// (bytes), so content-type comes first. Never fails.
[[nodiscard]] net::HeaderList filter_pq_headers(
    const std::optional<std::map<std::string, std::string>>& headers);

}  // namespace tavro::cloud
