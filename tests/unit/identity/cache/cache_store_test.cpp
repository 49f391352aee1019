// The cache database on real SQLite files, checked through a connection of the test's own: the
// schema as SQLite records it, the version rule, the in-memory fallback and its one line, clearing
// (also of a missing table, a file that is no database and under a poisoned lock).
#include "identity/cache/cache_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "support/temp_dir.h"

namespace tavro::identity {

// Gives the test a way into the store's db_ member so it can put the lock into the state a failed
// holder would leave.
struct CacheStoreTestAccess {
    // Leaves the store's lock poisoned, as a holder that failed inside would.
    static void poison(CacheStore& store) {
        // The lock hands back something that may hold no database; if it holds none, ASSERT_TRUE
        // only leaves this helper and the calling test goes on with the store unpoisoned.
        auto db = store.db_.lock();
        ASSERT_TRUE(db.has_value());
        db->poison();
    }
};

namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The test's own connection to a database file.
class Probe {
public:
    // Opens read-write and creates the file if it is absent, so a Probe made before the store runs
    // leaves a SQLite file for the store to find.
    explicit Probe(const fs::path& file) {
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                  nullptr),
                  SQLITE_OK);
    }
    // sqlite3_close_v2 accepts a null handle, so a Probe whose open failed can still be destroyed.
    ~Probe() { sqlite3_close_v2(db_); }
    // A copy would close the same handle twice, so copying is deleted.
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // Runs one or more statements. A failure is a non-fatal expectation that names the SQL and
    // SQLite's message, so the test keeps going.
    void exec(const std::string& sql) {
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << sql << ": " << (error ? error : "");
        // sqlite3_free takes null, so this runs whether or not sqlite3_exec set an error text.
        sqlite3_free(error);
    }
    // The first column of the first row as text, or "<none>".
    std::string scalar(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        // A statement that does not prepare comes back as its message in text, which then fails
        // the caller's string comparison and shows why.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            return "<error: " + std::string(sqlite3_errmsg(db_)) + ">";
        }
        std::string out = "<none>";
        if (sqlite3_step(statement) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(statement, 0);
            out = text ? reinterpret_cast<const char*>(text) : "<null>";
        }
        sqlite3_finalize(statement);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so the
    // result compares directly with 0700 or 0600.
    return st.st_mode & 07777;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// The table's definition as SQLite records it: the statement without its "IF NOT EXISTS" and its
// closing semicolon, everything else byte for byte.
std::string recorded_definition() {
    std::string text(kCreateKvTable);
    // Needs kCreateKvTable to contain " IF NOT EXISTS" and to end in ';'. Otherwise find gives
    // npos and erase throws std::out_of_range, or pop_back drops some other character.
    text.erase(text.find(" IF NOT EXISTS"), std::string_view(" IF NOT EXISTS").size());
    text.pop_back();
    return text;
}

class CacheStoreTest : public ::testing::Test {
protected:
    // The store is pointed at temp/share/inc.qorv.tavro, so a plain file placed at share makes the
    // folder impossible to create.
    fs::path folder() const { return temp_.path() / "share" / "inc.qorv.tavro"; }
    fs::path file() const { return folder() / "cache.db"; }

    std::shared_ptr<CacheStore> open() { return open_at(folder()); }
    std::shared_ptr<CacheStore> open_at(fs::path at) {
        // The lambda captures at by value, so it holds its own copy of the path whenever open
        // calls it.
        auto store = CacheStore::open([at]() -> Result<fs::path> { return at; });
        EXPECT_TRUE(store.has_value()) << store.error();
        // A failed open becomes nullptr, so callers can stop with ASSERT_NE.
        return store ? *store : nullptr;
    }

    TempDir temp_;
    std::vector<std::string> lines_;
    // lines_ is declared before capture_, so it is built first and destroyed last; the writer
    // appends each diagnostic line to it for as long as the fixture lives.
    ScopedDiagWriter capture_{[this](std::string_view line) { lines_.emplace_back(line); }};
};

TEST_F(CacheStoreTest, AFirstStartMakesThePrivateFileWithTheCurrentSchema) {
    auto store = open();
    ASSERT_NE(store, nullptr);
    EXPECT_FALSE(store->in_memory());
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(file()), 0600u);
    Probe probe(file());
    // A new file is stamped with user_version 2.
    EXPECT_EQ(probe.scalar("PRAGMA user_version"), "2");
    EXPECT_EQ(probe.scalar("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'kv'"),
              recorded_definition());
    EXPECT_EQ(probe.scalar("SELECT count(*) FROM sqlite_master"), "2") << "kv and its key index";
    EXPECT_EQ(probe.scalar("SELECT count(*) FROM kv"), "0");
    // A first start in a folder that can be made writes no diagnostic line.
    EXPECT_TRUE(lines_.empty());
}

TEST_F(CacheStoreTest, RowsSurviveOnlyUnderTheCurrentVersion) {
    struct Case {
        std::string version;
        std::string rows_after;
    };
    for (const Case& one :
         std::vector<Case>{{"2", "1"}, {"1", "0"}, {"0", "0"}, {"3", "0"}, {"-1", "0"}}) {
        SCOPED_TRACE("user_version " + one.version);
        std::error_code ignored;
        // Each case starts from a fresh folder so the previous case's file does not carry over.
        fs::remove_all(folder(), ignored);
        fs::create_directories(folder());
        {
            // The block closes this Probe before the store opens, so the row and the version are
            // on disk when the store reads them.
            Probe probe(file());
            probe.exec(std::string(kCreateKvTable));
            probe.exec("INSERT INTO kv VALUES ('p', '/a', x'01', 1)");
            probe.exec("PRAGMA user_version = " + one.version);
        }
        auto store = open();
        ASSERT_NE(store, nullptr);
        Probe probe(file());
        EXPECT_EQ(probe.scalar("SELECT count(*) FROM kv"), one.rows_after);
        EXPECT_EQ(probe.scalar("PRAGMA user_version"), "2");
    }
    EXPECT_TRUE(lines_.empty());
}

TEST_F(CacheStoreTest, AFolderThatCannotBeMadeFallsBackToMemoryWithOneLine) {
    // A plain file at share makes creating share/inc.qorv.tavro fail with ENOTDIR, whose text ends
    // the line.
    testing::write_file(temp_.path() / "share", "a plain file where the folder belongs");
    auto store = open();
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(store->in_memory());
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_TRUE(lines_[0].starts_with("[cache] on-disk open failed (create folder ")) << lines_[0];
    EXPECT_TRUE(lines_[0].ends_with(": Not a directory); using in-memory cache\n")) << lines_[0];
    // The in-memory database has the table, and clearing it behaves as on a file.
    ASSERT_TRUE(store->put("p", "/x", bytes_of("body"), 7).has_value());
    EXPECT_EQ(store->get("p", "/x").value(), bytes_of("body"));
    store->clear();
    EXPECT_EQ(store->get("p", "/x").value(), std::nullopt);
    // The put, get and clear on the in-memory database add no second line.
    EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(CacheStoreTest, AFolderThatCannotBeFoundFallsBackWithItsText) {
    auto store =
        CacheStore::open([]() -> Result<fs::path> { return fail("no application data folder"); });
    ASSERT_TRUE(store.has_value());
    EXPECT_TRUE((*store)->in_memory());
    EXPECT_EQ(lines_, std::vector<std::string>{
                          "[cache] on-disk open failed (no application data folder); using "
                          "in-memory cache\n"});
}

TEST_F(CacheStoreTest, ClearingEmptiesTheTableAndGivesTheSpaceBack) {
    auto store = open();
    ASSERT_NE(store, nullptr);
    const std::vector<std::uint8_t> body(4096, 0x5A);
    // 256 bodies of 4096 bytes put about 1 MiB in the file. After clear the file must be under a
    // quarter of that, and SQLite keeps freed pages in the file unless it is vacuumed.
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(store->put("profile", "/item/" + std::to_string(i), body, i).has_value());
    }
    const auto full = fs::file_size(file());
    store->clear();
    Probe probe(file());
    EXPECT_EQ(probe.scalar("SELECT count(*) FROM kv"), "0");
    EXPECT_LT(fs::file_size(file()), full / 4) << "the file was vacuumed";
    EXPECT_TRUE(lines_.empty());
}

TEST_F(CacheStoreTest, ClearingNeverReportsAndAPoisonedLockRunsNothing) {
    {
        SCOPED_TRACE("the table is missing");
        auto store = open();
        // The store is opened first and the table is then dropped behind it, so clear meets a
        // missing table.
        Probe(file()).exec("DROP TABLE kv");
        store->clear();
    }
    {
        SCOPED_TRACE("a file that is no database");
        std::error_code ignored;
        fs::remove_all(folder(), ignored);
        // 4096 bytes of 'x' make a file that SQLite opens but cannot read as a database.
        testing::write_file(file(), std::string(4096, 'x'));
        auto store = open();
        ASSERT_NE(store, nullptr);
        EXPECT_FALSE(store->in_memory()) << "SQLite opens it and fails only at its statements";
        store->clear();
        // There clear stays silent, while put reports the failure as an error.
        EXPECT_FALSE(store->put("p", "/x", bytes_of("b"), 1).has_value());
    }
    {
        SCOPED_TRACE("a poisoned lock");
        std::error_code ignored;
        fs::remove_all(folder(), ignored);
        auto store = open();
        ASSERT_TRUE(store->put("p", "/kept", bytes_of("b"), 1).has_value());
        // After poisoning, clear runs nothing, so the row stays, and get hands back the lock's
        // error instead of a value.
        CacheStoreTestAccess::poison(*store);
        store->clear();
        EXPECT_EQ(Probe(file()).scalar("SELECT count(*) FROM kv"), "1");
        auto refused = store->get("p", "/kept");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "poisoned lock: another task failed inside");
    }
    // None of the three cases writes a diagnostic line, because clear never reports.
    EXPECT_TRUE(lines_.empty());
}

TEST_F(CacheStoreTest, RowsAreReachedOnlyThroughBoundValues) {
    auto store = open();
    // Spliced into SQL, this text would end the statement and drop the table. As a bound value it
    // is only a profile and a key.
    const std::string hostile = "x'); DROP TABLE kv; --";
    ASSERT_TRUE(store->put(hostile, hostile, bytes_of(""), 1).has_value());
    // A second put under the same profile and key replaces the first, leaving one row.
    ASSERT_TRUE(store->put(hostile, hostile, bytes_of("second"), 2).has_value());
    EXPECT_EQ(store->get(hostile, hostile).value(), bytes_of("second"));
    EXPECT_EQ(store->get(hostile, "other").value(), std::nullopt);
    Probe probe(file());
    EXPECT_EQ(probe.scalar("SELECT count(*) FROM kv"), "1");
    // The body column holds a blob, not text.
    EXPECT_EQ(probe.scalar("SELECT typeof(body) FROM kv"), "blob");
}

}  // namespace
}  // namespace tavro::identity
