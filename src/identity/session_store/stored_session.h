// The stored cloud session: `StoredSession`, the content of the sealed "session.json", its JSON
// text both ways, and the two pure steps of restore and persist that work on a cloud client.
//
// Written (`stored_session_text`): one compact object, members "cookie", "jwt", "api_url" (strings)
// in that order, then "logout_pending":true only when the flag is set (false is left out).
//
// Read (`parse_stored_session`), strict JSON holding exactly one value with only JSON white space
// around it:
//   - an object with the three strings (any order) and an optional boolean "logout_pending";
//     members of other names are skipped (their values must still be JSON); one of the four names
//     twice, a missing string or a member of the wrong type (null included) is unusable;
//   - or an array [cookie, jwt, api_url] or [cookie, jwt, api_url, logout_pending];
//   - anything else, invalid UTF-8 inside a string, or trailing bytes are unusable.
// An unusable text reads as no stored session at all, with no line.
//
// `RestoreOutcome` is the answer of restore_session: {"status":"ok","token":…},
// {"status":"pending","token":…} or {"status":"none"}, the token being the stored `jwt`.
//
// Everything here is pure (no lock, no file) but the two file functions, which block: call those
// from the blocking pool.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json_reader.h"
#include "cloud/app_service.h"
#include "identity/session_files/session_key.h"

namespace tavro::identity {

struct StoredSession {
    std::string cookie;   // the cloud jar's Cookie header for the API URL; empty for none
    std::string jwt;      // the page's token, stored unchanged and never examined
    std::string api_url;  // the client's origin text ("https://host[:port]", no trailing "/")
    bool logout_pending = false;

    static const json::RecordFields<StoredSession>& json_fields();
};

[[nodiscard]] std::optional<StoredSession> parse_stored_session(std::string_view text);
[[nodiscard]] std::string stored_session_text(const StoredSession& session);

// read_stored_session: the file opened (sealed_file.h) and parsed; nullopt for anything that does
// not open or parse. Blocking.
[[nodiscard]] std::optional<StoredSession> read_stored_session(const SessionFilePair& pair);

// write_stored_session: the text sealed into the file; "encrypt session" or "write session: {}".
// Blocking.
[[nodiscard]] Status write_stored_session(const SessionFilePair& pair,
                                          const StoredSession& session);

enum class RestoreStatus : std::uint8_t { Ok, Pending, None };

struct RestoreOutcome {
    RestoreStatus status = RestoreStatus::None;
    std::string token;  // the stored jwt; not written for None
};

// The answer as a JSON value, "status" first ("token" only for Ok and Pending).
[[nodiscard]] nlohmann::ordered_json restore_result_value(const RestoreOutcome& outcome);
// Its compact text.
[[nodiscard]] std::string restore_result_json(const RestoreOutcome& outcome);

// The origin text of a client's API URL, as `api_url` stores it.
[[nodiscard]] std::string client_origin_text(const cloud::AppService& client);

// apply_stored_session: puts the stored cookies into the client's jar.
//   1. An empty cookie: "[session] restore: stored cookie empty → showing login", None.
//   2. A non-empty `api_url` that differs byte for byte from the client's origin text:
//      "[session] restore: stored session is for {api_url} but the client points at {origin} → not
//      loaded", None.
//   3. Each ";"-piece, trimmed of white space, that holds "=" goes to the jar as a Set-Cookie value
//      from the client's `api_url` (a piece the jar cannot take is dropped).
//   4. Pending with the token when `logout_pending`, else Ok with the token.
// Neither line carries a cookie or the token.
[[nodiscard]] RestoreOutcome apply_stored_session(const cloud::AppService& client,
                                                  const StoredSession& session);

// snapshot_session: the client's Cookie header (empty for none), the token, the client's origin
// text, logout_pending false. Cannot fail.
[[nodiscard]] StoredSession snapshot_session(const cloud::AppService& client, std::string jwt);

}  // namespace tavro::identity
