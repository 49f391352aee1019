// A small owner of SQLite handles: a connection and its prepared statements, closed and finalised
// when they go. Values reach a statement only through bound parameters; statement texts are the
// program's own constants.
//
// A `Database` is used by one thread at a time (the connection is opened without SQLite's own
// mutex; its owner serialises the use). A `Statement` belongs to its database and must go first.
// Errors: "context: SQLite's message" texts.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace tavro::identity {

class Statement {
public:
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept = default;

    [[nodiscard]] Status bind_text(int index, std::string_view text);
    [[nodiscard]] Status bind_blob(int index, std::span<const std::uint8_t> bytes);
    [[nodiscard]] Status bind_int64(int index, std::int64_t value);

    // One step: true when a row is ready, false when the statement has finished.
    [[nodiscard]] Result<bool> step();

    [[nodiscard]] std::int64_t column_int64(int index) const;
    [[nodiscard]] std::vector<std::uint8_t> column_blob(int index) const;

private:
    friend class Database;
    struct Finalize {
        void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
    };
    Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}

    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, Finalize> statement_;
};

class Database {
public:
    Database() = default;
    Database(Database&&) noexcept = default;
    Database& operator=(Database&&) noexcept = default;

    // Opens `name` (a path, or ":memory:") with `flags` (SQLITE_OPEN_*), extended result codes on
    // and the busy time-out given. SQLite's message on failure.
    [[nodiscard]] static Result<Database> open(const std::string& name, int flags,
                                               std::chrono::milliseconds busy_timeout);

    // Prepares one statement; the text must hold exactly one.
    [[nodiscard]] Result<Statement> prepare(std::string_view sql);
    // Prepares and runs one statement to its end, ignoring any rows.
    [[nodiscard]] Status run(std::string_view sql);
    // PRAGMA user_version.
    [[nodiscard]] Result<std::int64_t> user_version();

    [[nodiscard]] bool is_open() const { return db_ != nullptr; }

private:
    struct Close {
        void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
    };
    explicit Database(sqlite3* db) : db_(db) {}

    std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace tavro::identity
