/*
 * The stored session is the JSON record sealed into "session.json". snapshot_session builds it
 * from a cloud client and a token, write_stored_session turns it into text and seals it, and
 * read_stored_session opens and parses it. apply_stored_session puts a record's cookies into a
 * client's jar and yields a RestoreOutcome, which restore_result_value shapes into the page's
 * answer.
 */
#include "identity/session_store/stored_session.h"

#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "base/diagnostics.h"
#include "base/json_writer.h"
#include "identity/session_files/sealed_file.h"

namespace tavro::identity {

// A record without "logout_pending" still parses, taking the field's default; the other three
// fields carry no such mark.
const json::RecordFields<StoredSession>& StoredSession::json_fields() {
    static const json::RecordFields<StoredSession> fields{
        "StoredSession",
        {
            json::field<&StoredSession::cookie>("cookie"),
            json::field<&StoredSession::jwt>("jwt"),
            json::field<&StoredSession::api_url>("api_url"),
            json::field<&StoredSession::logout_pending>("logout_pending",
                                                        json::WhenAbsent::UseDefault),
        }};
    return fields;
}

std::optional<StoredSession> parse_stored_session(std::string_view text) {
    auto read = json::from_text<StoredSession>(text);
    // Any parse failure yields nullopt, as a failed open does in read_stored_session, so callers
    // cannot tell a damaged file from a bad record.
    if (!read) return std::nullopt;
    return std::move(*read);
}

std::string stored_session_text(const StoredSession& session) {
    nlohmann::ordered_json out;
    out["cookie"] = session.cookie;
    out["jwt"] = session.jwt;
    out["api_url"] = session.api_url;
    // The mark is written only when set, so an unmarked record omits the key and reads back
    // through the default above.
    if (session.logout_pending) out["logout_pending"] = true;
    return json::to_json_text(out);
}

std::optional<StoredSession> read_stored_session(const SessionFilePair& pair) {
    std::optional<SecretBytes> plaintext = open_sealed_file(pair);
    if (!plaintext) return std::nullopt;
    // The view borrows the opened bytes without a copy and lives only inside this call, while
    // plaintext still holds them.
    return parse_stored_session(
        std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
}

Status write_stored_session(const SessionFilePair& pair, const StoredSession& session) {
    const std::string text = stored_session_text(session);
    return seal_and_write_file(
        pair, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

nlohmann::ordered_json restore_result_value(const RestoreOutcome& outcome) {
    nlohmann::ordered_json out;
    switch (outcome.status) {
        case RestoreStatus::Ok:
            out["status"] = "ok";
            out["token"] = outcome.token;
            break;
        // Pending carries the token as Ok does; None below has no "token" key.
        case RestoreStatus::Pending:
            out["status"] = "pending";
            out["token"] = outcome.token;
            break;
        case RestoreStatus::None:
            out["status"] = "none";
            break;
    }
    return out;
}

std::string restore_result_json(const RestoreOutcome& outcome) {
    return json::to_json_text(restore_result_value(outcome));
}

std::string client_origin_text(const cloud::AppService& client) {
    return client.api_url.origin();
}

RestoreOutcome apply_stored_session(const cloud::AppService& client, const StoredSession& session) {
    // 1. Nothing to put back.
    if (session.cookie.empty()) {
        diag_line(DiagTag::Session, "restore: stored cookie empty \u2192 showing login");
        return {};
    }
    // 2. Cookies of another origin stay out of this client's jar.
    if (!session.api_url.empty()) {
        const std::string origin = client_origin_text(client);
        if (session.api_url != origin) {
            diag_line(DiagTag::Session, "restore: stored session is for " + session.api_url +
                                            " but the client points at " + origin +
                                            " \u2192 not loaded");
            return {};
        }
    }
    // 3. Each piece as if the API origin had set it.
    net::store_cookie_pairs(*client.jar, client.api_url, session.cookie);
    // 4.
    return {session.logout_pending ? RestoreStatus::Pending : RestoreStatus::Ok, session.jwt};
}

StoredSession snapshot_session(const cloud::AppService& client, std::string jwt) {
    // A client with no cookie header gives an empty cookie, which apply_stored_session later
    // treats as nothing to restore; the false mark means each persist clears a pending sign-out.
    return StoredSession{cloud::cloud_cookie_header(client).value_or(std::string()), std::move(jwt),
                         client_origin_text(client), false};
}

}  // namespace tavro::identity
