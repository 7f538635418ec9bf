// The database layer against real SQLite files: the pool, statements, typed reads, transactions
// and the behaviour of several connections on one file.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "database/db.h"
#include "support/database_fixture.h"
#include "support/temp_dir.h"

namespace veko::db {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

class PoolTest : public ::testing::Test {
protected:
    std::shared_ptr<Pool> open(PoolOptions options = {}) {
        auto pool = Pool::open(dir_ / "test.sqlite", options);
        EXPECT_TRUE(pool.ok()) << (pool.ok() ? "" : pool.error().text);
        return pool.ok() ? std::move(*pool) : nullptr;
    }

    static PoolOptions one_connection() {
        PoolOptions o;
        o.min_connections = 1;
        o.max_connections = 1;
        return o;
    }

    // Waits for a condition the pool's maintenance brings about on its own schedule.
    template <typename F>
    static bool eventually(F&& condition) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return condition();
    }

    TempDir dir_;
};

TEST_F(PoolTest, OpensItsMinimumOfConnectionsBeforeReturning) {
    auto pool = open();
    ASSERT_TRUE(pool);
    auto stats = pool->stats();
    EXPECT_EQ(stats.open, 2u);
    EXPECT_EQ(stats.idle, 2u);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "test.sqlite"));
    EXPECT_EQ(pool->options().max_connections, 20u);
    EXPECT_EQ(pool->options().acquire_timeout, 30s);
    EXPECT_EQ(pool->options().idle_timeout, 600s);
    EXPECT_EQ(pool->options().max_lifetime, 1800s);
}

TEST_F(PoolTest, ConnectionsUseWalAndForeignKeys) {
    auto pool = open();
    auto mode = pool->fetch_one("PRAGMA journal_mode");
    ASSERT_TRUE(mode.ok());
    EXPECT_EQ(*mode->get<std::string>("journal_mode"), "wal");
    auto fk = pool->fetch_one("PRAGMA foreign_keys");
    ASSERT_TRUE(fk.ok());
    EXPECT_EQ(*fk->get<std::int64_t>("foreign_keys"), 1);
}

TEST_F(PoolTest, BindsPositionalParametersAndReadsColumnsByName) {
    auto pool = open();
    ASSERT_TRUE(pool->execute_batch("CREATE TABLE t (id TEXT PRIMARY KEY, n BIGINT, note TEXT, body TEXT)").ok());
    auto ins = pool->execute("INSERT INTO t (id, n, note, body) VALUES (?, ?, ?, ?)",
                             {"a", std::int64_t{9007199254740993}, null, std::string(R"({"k":[1,2]})")});
    ASSERT_TRUE(ins.ok()) << ins.error().text;
    EXPECT_EQ(ins->rows_affected, 1u);
    ASSERT_TRUE(pool->execute("INSERT INTO t (id, n, note) VALUES (?2, ?1, ?3)", {300, "b", std::optional<std::string>("x")}).ok());

    auto rows = pool->fetch_all("SELECT body, note, n, id FROM t WHERE n > ? ORDER BY id", {0});
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 2u);
    const Row& a = (*rows)[0];
    EXPECT_EQ(*a.get<std::string>("id"), "a");
    EXPECT_EQ(*a.get_i64("n"), 9007199254740993);
    EXPECT_EQ(*a.get_opt_text("note"), std::nullopt);
    EXPECT_EQ(*a.get<Json>("body"), Json::parse(R"({"k":[1,2]})"));
    EXPECT_EQ(*(*rows)[1].get_opt_text("note"), std::optional<std::string>("x"));

    // Failed reads name the column.
    struct Case {
        const char* what;
        DbResult<bool> (*read)(const Row&);
        const char* text;
    };
    const Case cases[] = {
        {"missing column", [](const Row& r) { return r.get<bool>("nope"); }, "no column named \"nope\""},
        {"NULL where required", [](const Row& r) { return r.get<bool>("note"); }, "column \"note\" is NULL"},
        {"text as integer", [](const Row& r) { return r.get<bool>("id"); }, "column \"id\" holds text"},
    };
    for (const auto& c : cases) {
        auto r = c.read(a);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_NE(r.error().text.find(c.text), std::string::npos) << c.what << ": " << r.error().text;
    }
    auto narrow = (*rows)[1].get<std::uint8_t>("n");
    ASSERT_FALSE(narrow.ok());
    EXPECT_NE(narrow.error().text.find("column \"n\" holds 300, out of range"), std::string::npos);
    auto not_json = (*rows)[1].get<Json>("id");
    ASSERT_FALSE(not_json.ok());
    EXPECT_NE(not_json.error().text.find("\"id\""), std::string::npos);
}

TEST_F(PoolTest, RefusesMismatchedParametersAndSecondStatements) {
    auto pool = open();
    ASSERT_TRUE(pool->execute_batch("CREATE TABLE t (a TEXT)").ok());
    auto too_few = pool->execute("INSERT INTO t (a) VALUES (?)");
    ASSERT_FALSE(too_few.ok());
    EXPECT_EQ(too_few.error().text, "the statement has 1 parameters but 0 values were given");
    auto two = pool->execute("INSERT INTO t (a) VALUES ('x'); DROP TABLE t");
    ASSERT_FALSE(two.ok());
    EXPECT_EQ(two.error().text, "only one statement may run per call");
    EXPECT_FALSE(pool->execute("INSERT INTO t (a) VALUES ('x'); garbage").ok());
    EXPECT_TRUE(pool->fetch_all("SELECT a FROM t").ok()) << "the second statement must not run";
    EXPECT_EQ(pool->fetch_all("SELECT a FROM t")->size(), 0u);
}

TEST_F(PoolTest, ErrorsCarrySqliteTextAndCode) {
    auto pool = open();
    auto missing = pool->fetch_all("SELECT * FROM nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text, "no such table: nope");
    EXPECT_EQ(missing.error().code, SQLITE_ERROR);

    ASSERT_TRUE(pool->execute_batch("CREATE TABLE t (id TEXT NOT NULL, u TEXT NOT NULL, PRIMARY KEY (id, u))").ok());
    ASSERT_TRUE(pool->execute("INSERT INTO t VALUES ('1', 'a')").ok());
    auto dup = pool->execute("INSERT INTO t VALUES ('1', 'a')");
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().text, "UNIQUE constraint failed: t.id, t.u");
    EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
}

TEST_F(PoolTest, SeesColumnsAddedAfterAStatementWasCached) {
    auto pool = open(one_connection());
    ASSERT_TRUE(pool->execute_batch("CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('x')").ok());
    ASSERT_EQ(pool->fetch_one("SELECT * FROM t")->size(), 1u);
    ASSERT_TRUE(pool->execute("ALTER TABLE t ADD COLUMN b TEXT").ok());
    auto row = pool->fetch_one("SELECT * FROM t");
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->size(), 2u);
    EXPECT_TRUE(row->get<std::optional<std::string>>("b").ok());
}

TEST_F(PoolTest, TransactionsCommitRollBackAndRollBackWhenDropped) {
    auto pool = open();
    ASSERT_TRUE(pool->execute_batch("CREATE TABLE t (a TEXT)").ok());
    {
        auto tx = pool->begin();
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(tx->execute("INSERT INTO t VALUES (?)", {"committed"}).ok());
        ASSERT_TRUE(tx->commit().ok());
        EXPECT_FALSE(tx->active());
        auto after = tx->execute("INSERT INTO t VALUES ('late')");
        ASSERT_FALSE(after.ok());
        EXPECT_EQ(after.error().text, "the transaction has already ended");
    }
    {
        auto tx = pool->begin();
        ASSERT_TRUE(tx->execute("INSERT INTO t VALUES ('rolled back')").ok());
        ASSERT_TRUE(tx->rollback().ok());
    }
    {
        auto tx = pool->begin(TransactionMode::Deferred);
        ASSERT_TRUE(tx->execute("INSERT INTO t VALUES ('dropped')").ok());
        // Visible inside its own transaction only.
        EXPECT_EQ(tx->fetch_all("SELECT a FROM t")->size(), 2u);
        EXPECT_EQ(pool->fetch_all("SELECT a FROM t")->size(), 1u);
    }
    auto rows = pool->fetch_all("SELECT a FROM t");
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(*(*rows)[0].get<std::string>("a"), "committed");
}

TEST_F(PoolTest, AConnectionReturnedInsideATransactionIsRolledBack) {
    auto pool = open(one_connection());
    ASSERT_TRUE(pool->execute_batch("CREATE TABLE t (a TEXT)").ok());
    {
        auto lease = pool->acquire();
        ASSERT_TRUE(lease->execute("BEGIN").ok());
        ASSERT_TRUE(lease->execute("INSERT INTO t VALUES ('x')").ok());
    }
    EXPECT_EQ(pool->fetch_all("SELECT a FROM t")->size(), 0u);
    auto tx = pool->begin();
    EXPECT_TRUE(tx.ok()) << "the connection must not still be inside the old transaction";
}

TEST_F(PoolTest, AWriterWaitsForALongWriteTransactionInsteadOfFailing) {
    auto pool = open();
    ASSERT_TRUE(pool->execute_batch("CREATE TABLE t (a TEXT)").ok());
    auto tx = pool->begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->execute("INSERT INTO t VALUES ('download')").ok());

    std::atomic<bool> done{false};
    std::optional<DbError> store_error;
    std::thread store([&] {
        auto r = pool->execute("INSERT INTO t VALUES ('store')");
        if (!r.ok()) store_error = r.error();
        done = true;
    });
    // Readers are not blocked by the writer and see only committed rows.
    EXPECT_EQ(pool->fetch_all("SELECT a FROM t")->size(), 0u);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(done) << "the store must wait for the open write transaction";
    ASSERT_TRUE(tx->commit().ok());
    store.join();
    EXPECT_FALSE(store_error) << store_error->text;
    EXPECT_EQ(pool->fetch_all("SELECT a FROM t")->size(), 2u);
}

TEST_F(PoolTest, ManyThreadsShareFewConnections) {
    PoolOptions few;
    few.max_connections = 3;
    auto pool = open(few);
    ASSERT_TRUE(pool->execute_batch("CREATE TABLE t (worker BIGINT, n BIGINT)").ok());
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&, w] {
            for (int n = 0; n < 25; ++n) {
                if (!pool->execute("INSERT INTO t VALUES (?, ?)", {w, n}).ok()) ++failures;
                auto seen = pool->fetch_one("SELECT count(*) AS c FROM t WHERE worker = ?", {w});
                if (!seen.ok() || *seen->get_i64("c") != n + 1) ++failures;
            }
        });
    }
    for (auto& t : workers) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(*pool->fetch_one("SELECT count(*) AS c FROM t")->get_i64("c"), 200);
    EXPECT_LE(pool->stats().open, 3u);
}

TEST_F(PoolTest, AWriterGivesUpWithDatabaseIsLockedAfterTheBusyTimeout) {
    PoolOptions quick;
    quick.busy_timeout = 50ms;
    auto pool = open(quick);
    ASSERT_TRUE(pool->execute_batch("CREATE TABLE t (a TEXT)").ok());
    auto tx = pool->begin();
    ASSERT_TRUE(tx.ok());
    auto blocked = pool->begin();
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().text, "database is locked");
    EXPECT_EQ(blocked.error().code, SQLITE_BUSY);
}

TEST_F(PoolTest, AcquireTimesOutWhenEveryConnectionIsLeased) {
    auto one = one_connection();
    one.acquire_timeout = 50ms;
    auto pool = open(one);
    auto held = pool->acquire();
    ASSERT_TRUE(held.ok());
    auto second = pool->acquire();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text, "timed out after 50 ms waiting for a free database connection");
}

TEST_F(PoolTest, IdleConnectionsCloseDownToTheMinimum) {
    PoolOptions opts;
    opts.min_connections = 1;
    opts.idle_timeout = 50ms;
    auto pool = open(opts);
    {
        auto a = pool->acquire();
        auto b = pool->acquire();
        auto c = pool->acquire();
        ASSERT_TRUE(a.ok() && b.ok() && c.ok());
        EXPECT_EQ(pool->stats().open, 3u);
    }
    EXPECT_TRUE(eventually([&] { return pool->stats().open == 1; })) << pool->stats().open;
}

TEST_F(PoolTest, ConnectionsAreReplacedAfterTheirLifetime) {
    auto opts = one_connection();
    opts.max_lifetime = 100ms;
    auto pool = open(opts);
    ASSERT_TRUE(pool->execute("CREATE TEMP TABLE mine (a TEXT)").ok());  // lives with its connection
    ASSERT_TRUE(pool->fetch_all("SELECT a FROM mine").ok());
    std::this_thread::sleep_for(150ms);
    auto gone = pool->fetch_all("SELECT a FROM mine");
    EXPECT_FALSE(gone.ok()) << "an aged connection must not be handed out";
    EXPECT_TRUE(eventually([&] { return pool->stats().open == 1; }));
}

TEST_F(PoolTest, AFileSqliteCannotReadFailsAtOpen) {
    std::string bytes("SQLite format 3\0", 16);
    bytes.append(4096, '\xff');
    testsupport::write_file(dir_ / "test.sqlite", bytes);
    auto pool = Pool::open(dir_ / "test.sqlite");
    ASSERT_FALSE(pool.ok());
    EXPECT_TRUE(is_not_a_database(pool.error())) << pool.error().text << " " << pool.error().code;
    EXPECT_EQ(pool.error().text, "file is not a database");
}

TEST(NotADatabase, MatchesTheTextOrExactlyCode26) {
    EXPECT_TRUE(is_not_a_database(DbError{"file is not a database", 0, {}}));
    EXPECT_TRUE(is_not_a_database(DbError{"whatever", 26, {}}));
    EXPECT_FALSE(is_not_a_database(DbError{"whatever", 266, {}}));
    EXPECT_FALSE(is_not_a_database(DbError{"database disk image is malformed", 11, {}}));
}

}  // namespace
}  // namespace veko::db
