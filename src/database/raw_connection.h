#pragma once
// One open SQLite connection with its prepared-statement cache. Internal to the database layer:
// it is used by one thread at a time, which the pool guarantees. Statements use SQLite's own
// statement handles: their column set follows the schema when SQLite re-prepares them after a
// schema change, which a wrapper that counts columns once at prepare time would miss.

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "database/db.h"

namespace veko::db::detail {

using Clock = std::chrono::steady_clock;

// Turns whatever a SQLiteCpp call threw into a DbError; call only inside a catch block.
DbError current_exception_error();

class RawConnection {
public:
    // Opens the file (created when missing) and applies the connection settings; throws on failure.
    RawConnection(const std::filesystem::path& file, const PoolOptions& options);

    SQLite::Database& database() { return db_; }
    bool in_transaction() const;
    // A cheap round trip through SQLite: the test before a connection is handed out.
    bool ping();

    DbResult<ExecResult> execute(std::string_view sql, const Params& params);
    DbResult<void> execute_batch(std::string_view sql);
    // Runs the statement and keeps at most `limit` rows (0: all).
    DbResult<std::vector<Row>> query(std::string_view sql, const Params& params, std::size_t limit);
    DbResult<void> for_each_row(std::string_view sql, const Params& params, const Executor::RowVisitor& visit);

    // Statements still running at `deadline` stop with SQLITE_INTERRUPT; nullopt removes the check.
    void set_deadline(std::optional<Clock::time_point> deadline);

    Clock::time_point created_at() const { return created_at_; }
    Clock::time_point last_used_at() const { return last_used_at_; }
    void touch() { last_used_at_ = Clock::now(); }

private:
    struct StmtDeleter {
        void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
    };
    using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

    // A cached statement for `sql` with `params` bound; reset and unbound by the caller's guard.
    DbResult<sqlite3_stmt*> prepare_bound(std::string_view sql, const Params& params);
    DbError last_error() const;

    SQLite::Database db_;  // first member: closed after the cached statements are finalized
    std::size_t cache_capacity_;
    // Least recently used first.
    std::list<std::pair<std::string, StmtPtr>> cache_;
    std::unordered_map<std::string_view, decltype(cache_)::iterator> cache_index_;
    static int past_deadline(void* self);
    std::optional<Clock::time_point> deadline_;
    Clock::time_point created_at_ = Clock::now();
    Clock::time_point last_used_at_ = created_at_;
};

}  // namespace veko::db::detail
