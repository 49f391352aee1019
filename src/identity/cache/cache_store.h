// The cache database: a local SQLite database with one table, kv, in "cache.db" in the application
// data folder, made at start-up and emptied at every sign-out. No command hands it to the page.
//
// `CacheStore::open` (open_cache), once, in the setup step:
//   1. resolve the application data folder;
//   2. create it with its parents (new folders 0700);
//   3. join "cache.db" (a path holding NUL cannot be handed to SQLite);
//   4. open it read-write, created when missing (mode 0600, so its journals are private too), URI
//      names allowed, without SQLite's own mutex (the store's serialises), extended result codes,
//      a busy time-out of 5000 ms;
//   5. when any of 1-4 failed: one line "[cache] on-disk open failed ({cause}); using in-memory
//      cache";
//   6. and ":memory:" with the same settings instead; when even that fails, the error
//      "in-memory sqlite: {cause}", which stops the setup step;
//   7. the schema, the same for both: user_version read (2 is current; a failed read is not);
//      when not current "DROP TABLE IF EXISTS kv;"; always `kCreateKvTable`; when not current
//      "PRAGMA user_version = 2;" and "VACUUM;". Each statement may fail without a word; the
//      store is returned all the same (a file that is no database only fails at its statements).
// On disk or in memory is settled there for the life of the process.
//
// `clear` (clear_cache): under the store's mutex, "DELETE FROM kv" and "VACUUM;", outcomes ignored;
// a poisoned mutex runs nothing. `put` and `get` reach rows with bound parameters; nothing in the
// shell uses them yet (the benchmark and tests do).
//
// Thread-safety: every method from any thread; each blocks on SQLite under the store's mutex, so
// asynchronous callers run them on the blocking pool. A holder that throws poisons the mutex for
// good (runtime/guarded.h): `put` and `get` then answer kPoisonedLockText.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "identity/cache/sqlite_db.h"
#include "runtime/guarded.h"

namespace tavro::identity {

inline constexpr std::string_view kCacheFileName = "cache.db";
inline constexpr std::int64_t kCacheSchemaVersion = 2;
inline constexpr std::chrono::milliseconds kCacheBusyTimeout{5000};

// The table's definition, byte for byte: SQLite keeps this text in every file's schema.
inline constexpr std::string_view kCreateKvTable =
    "CREATE TABLE IF NOT EXISTS kv (\n"
    "                 profile    TEXT NOT NULL,\n"
    "                 path       TEXT NOT NULL,\n"
    "                 body       BLOB NOT NULL,\n"
    "                 updated_at INTEGER NOT NULL,\n"
    "                 PRIMARY KEY (profile, path)\n"
    "             );";
static_assert(kCreateKvTable.size() == 267);

struct CacheStoreTestAccess;

class CacheStore {
public:
    using FolderResolver = std::function<Result<std::filesystem::path>()>;

    [[nodiscard]] static Result<std::shared_ptr<CacheStore>> open(
        const FolderResolver& app_data_dir);

    CacheStore(const CacheStore&) = delete;
    CacheStore& operator=(const CacheStore&) = delete;

    // Empties kv and vacuums; never reports anything.
    void clear();

    [[nodiscard]] bool in_memory() const { return in_memory_; }

    // Inserts or replaces the row (profile, path).
    [[nodiscard]] Status put(std::string_view profile, std::string_view path,
                             std::span<const std::uint8_t> body, std::int64_t updated_at);
    // The row's body, or nullopt when there is no such row.
    [[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> get(std::string_view profile,
                                                                       std::string_view path);

private:
    friend struct CacheStoreTestAccess;
    CacheStore(identity::Database db, bool in_memory)
        : db_(std::in_place, std::move(db)), in_memory_(in_memory) {}

    Guarded<identity::Database> db_;
    bool in_memory_;
};

}  // namespace tavro::identity
