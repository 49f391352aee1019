#include "identity/cache/sqlite_db.h"

#include <utility>

namespace tavro::identity {

namespace {

// The connection's own message is used only when its last recorded code is this very code, because
// that message may describe an earlier error. Otherwise the code's generic text is returned.
std::string message_of(sqlite3* db, int code) {
    if (db != nullptr && sqlite3_errcode(db) == code) return sqlite3_errmsg(db);
    return sqlite3_errstr(code);
}

Status checked(sqlite3* db, int code, std::string_view context) {
    if (code == SQLITE_OK) return {};
    return fail(with_context(context, message_of(db, code)));
}

}  // namespace

Status Statement::bind_text(int index, std::string_view text) {
    // With SQLITE_TRANSIENT, SQLite copies the bytes, so the viewed text need not outlive the
    // call.
    return checked(db_,
                   sqlite3_bind_text64(statement_.get(), index, text.data(), text.size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8),
                   "bind");
}

Status Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
    // A zero-length blob is still a blob, never NULL: the columns are NOT NULL.
    static const std::uint8_t kEmpty = 0;
    const void* data = bytes.empty() ? &kEmpty : bytes.data();
    return checked(
        db_, sqlite3_bind_blob64(statement_.get(), index, data, bytes.size(), SQLITE_TRANSIENT),
        "bind");
}

Status Statement::bind_int64(int index, std::int64_t value) {
    return checked(db_, sqlite3_bind_int64(statement_.get(), index, value), "bind");
}

// SQLITE_ROW gives true and SQLITE_DONE gives false. Any other code, such as a busy time-out or a
// constraint failure, becomes a "step: …" error.
Result<bool> Statement::step() {
    const int code = sqlite3_step(statement_.get());
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    return fail(with_context("step", message_of(db_, code)));
}

std::int64_t Statement::column_int64(int index) const {
    return sqlite3_column_int64(statement_.get(), index);
}

// The pointer is read before the size and copied at once, since a later step or reset invalidates
// it. A NULL value or a zero-length blob comes back as an empty vector.
std::vector<std::uint8_t> Statement::column_blob(int index) const {
    const auto* data =
        static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_.get(), index));
    const int size = sqlite3_column_bytes(statement_.get(), index);
    if (data == nullptr || size <= 0) return {};
    return std::vector<std::uint8_t>(data, data + size);
}

Result<Database> Database::open(const std::string& name, int flags,
                                std::chrono::milliseconds busy_timeout) {
    sqlite3* raw = nullptr;
    // The handle is wrapped before the code is checked, so a failed open still closes it while its
    // message is read.
    const int code = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
    // A handle comes back even on failure (for its message); it is closed with the Database.
    Database db(raw);
    if (code != SQLITE_OK) {
        return fail(raw != nullptr ? std::string(sqlite3_errmsg(raw)) : sqlite3_errstr(code));
    }
    // The extended codes and the busy wait are set only on a connection that opened. A wait of
    // 5000 ms lets a locked database retry for up to five seconds before a step reports busy.
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count()));
    return db;
}

Result<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int code =
        sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    // The Statement is built before the code is checked, so whatever handle SQLite returned is
    // held on every path.
    Statement statement(db_.get(), raw);
    TAVRO_TRY(checked(db_.get(), code, "prepare"));
    // Text that holds only whitespace or comments prepares with SQLITE_OK but gives no statement.
    if (raw == nullptr) return fail("prepare: no statement");
    return statement;
}

// Only the first statement of `sql` runs, because the tail is ignored. Rows are stepped over and
// dropped until SQLITE_DONE, and any step error ends the loop.
Status Database::run(std::string_view sql) {
    Statement statement = TAVRO_TRY(prepare(sql));
    while (true) {
        const bool row = TAVRO_TRY(statement.step());
        if (!row) return {};
    }
}

Result<std::int64_t> Database::user_version() {
    Statement statement = TAVRO_TRY(prepare("PRAGMA user_version;"));
    const bool row = TAVRO_TRY(statement.step());
    if (!row) return fail("user_version: no row");
    return statement.column_int64(0);
}

}  // namespace tavro::identity
