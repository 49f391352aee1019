#include "identity/cache/cache_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "base/diagnostics.h"
#include "base/fd.h"
#include "base/files.h"

namespace tavro::identity {

namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr std::string_view kInMemoryName = ":memory:";

// Makes the file before SQLite does, private: SQLite gives its journals the database's mode.
void create_private_file(const std::filesystem::path& path) {
    const files::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return;         // SQLite's own open reports what is wrong
    (void)::fchmod(fd.get(), 0600);  // best effort; SQLite opens it anyway
}

// Steps 1 to 4 of `CacheStore::open`: the on-disk database, or the text of the step that failed.
Result<identity::Database> open_on_disk(const CacheStore::FolderResolver& app_data_dir) {
    // 1. The folder.
    const std::filesystem::path folder = TAVRO_TRY(app_data_dir());
    // 2. Made with its parents.
    TAVRO_TRY(files::create_private_dir(folder));
    // 3. The file's name as SQLite takes it.
    const std::string path = (folder / kCacheFileName).string();
    if (path.find('\0') != std::string::npos) return fail("the path holds a NUL character");
    // 4. Open.
    create_private_file(path);
    return identity::Database::open(path, kOpenFlags, kCacheBusyTimeout);
}

// Whether the database has no page yet: a file made just now, or the one in memory.
bool holds_nothing(identity::Database& db) {
    auto statement = db.prepare("PRAGMA page_count;");
    if (!statement) return false;
    const auto row = statement->step();
    return row && *row && statement->column_int64(0) == 0;
}

// Step 7 of `CacheStore::open`: every statement may fail on its own without stopping the others.
void bring_schema_up_to_date(identity::Database& db) {
    auto version = db.user_version();
    const bool current = version && *version == kCacheSchemaVersion;
    // A database that held nothing has no space to give back: the first start skips the VACUUM,
    // which rewrites and flushes the file on the main thread before the first window.
    const bool empty = !current && holds_nothing(db);
    if (!current) (void)db.run("DROP TABLE IF EXISTS kv;");  // on its own
    (void)db.run(kCreateKvTable);                            // a failure shows at first use
    if (!current) {
        (void)db.run("PRAGMA user_version = " +  // on its own
                     std::to_string(kCacheSchemaVersion) + ";");
        if (!empty) (void)db.run("VACUUM;");  // only gives space back
    }
}

}  // namespace

Result<std::shared_ptr<CacheStore>> CacheStore::open(const FolderResolver& app_data_dir) {
    auto on_disk = open_on_disk(app_data_dir);
    const bool in_memory = !on_disk;
    if (in_memory) {
        // 5. The one line.
        diag_line(DiagTag::Cache,
                  "on-disk open failed (" + on_disk.error() + "); using in-memory cache");
        // 6. The in-memory database takes its place.
        on_disk =
            identity::Database::open(std::string(kInMemoryName), kOpenFlags, kCacheBusyTimeout);
        if (!on_disk) return fail(with_context("in-memory sqlite", on_disk.error()));
    }
    // 7. The schema.
    bring_schema_up_to_date(*on_disk);
    return std::shared_ptr<CacheStore>(new CacheStore(std::move(*on_disk), in_memory));
}

void CacheStore::clear() {
    auto db = db_.lock();
    if (!db) return;                     // poisoned: nothing runs
    (void)(*db)->run("DELETE FROM kv");  // a cache: a left row only costs space
    (void)(*db)->run("VACUUM;");         // only gives space back
}

Status CacheStore::put(std::string_view profile, std::string_view path,
                       std::span<const std::uint8_t> body, std::int64_t updated_at) {
    auto db = db_.lock();
    if (!db) return fail(kPoisonedLockText);
    auto statement = TAVRO_TRY((*db)->prepare(
        "INSERT OR REPLACE INTO kv (profile, path, body, updated_at) VALUES (?1, ?2, ?3, ?4)"));
    TAVRO_TRY(statement.bind_text(1, profile));
    TAVRO_TRY(statement.bind_text(2, path));
    TAVRO_TRY(statement.bind_blob(3, body));
    TAVRO_TRY(statement.bind_int64(4, updated_at));
    TAVRO_TRY(statement.step());
    return {};
}

Result<std::optional<std::vector<std::uint8_t>>> CacheStore::get(std::string_view profile,
                                                                 std::string_view path) {
    auto db = db_.lock();
    if (!db) return fail(kPoisonedLockText);
    auto statement =
        TAVRO_TRY((*db)->prepare("SELECT body FROM kv WHERE profile = ?1 AND path = ?2"));
    TAVRO_TRY(statement.bind_text(1, profile));
    TAVRO_TRY(statement.bind_text(2, path));
    const bool row = TAVRO_TRY(statement.step());
    if (!row) return std::optional<std::vector<std::uint8_t>>();
    return std::optional<std::vector<std::uint8_t>>(statement.column_blob(0));
}

}  // namespace tavro::identity
