#pragma once
// A small SQLite layer: a pool of connections to one database file, statements with positional
// parameters, result rows read by column name, and transactions that roll back unless committed.
// Every failure is a DbError holding SQLite's own text ("database is locked", "no such table: x")
// and its result code, so callers can put their step text in front and still match on it.

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/common_error.h"
#include "common/result.h"
#include "core/json.h"

struct sqlite3_stmt;

namespace veko::db {

template <typename T>
using DbResult = Result<T, DbError>;

// SQL NULL as a parameter.
struct Null {};
inline constexpr Null null{};

// One positional parameter ("?" or "?N"): text, a 64-bit integer or NULL.
class Param {
public:
    using Value = std::variant<std::monostate, std::int64_t, std::string>;

    Param(Null) {}
    Param(std::nullptr_t) {}
    Param(std::string v) : value_(std::move(v)) {}
    Param(std::string_view v) : value_(std::string(v)) {}
    Param(const char* v) : value_(std::string(v)) {}
    // Booleans bind as 0/1; unsigned values above the signed range (an unlimited LIMIT) saturate.
    template <std::integral I>
    Param(I v) {
        if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
            value_ = v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                         ? std::numeric_limits<std::int64_t>::max()
                         : static_cast<std::int64_t>(v);
        } else {
            value_ = static_cast<std::int64_t>(v);
        }
    }
    // Absent binds NULL.
    template <typename T>
    Param(const std::optional<T>& v) {
        if (v) *this = Param(*v);
    }

    const Value& value() const { return value_; }
    bool is_null() const { return value_.index() == 0; }

private:
    Value value_;
};

using Params = std::vector<Param>;

using Blob = std::vector<std::uint8_t>;
// A column value as SQLite stored it.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// One result row, copied out of the statement, so it outlives the statement and the connection.
class Row {
public:
    using Names = std::shared_ptr<const std::vector<std::string>>;

    Row(Names names, std::vector<Value> values) : names_(std::move(names)), values_(std::move(values)) {}

    std::size_t size() const { return values_.size(); }
    const std::string& name(std::size_t i) const { return (*names_)[i]; }
    const Value& at(std::size_t i) const { return values_[i]; }
    // The value of the first column with that name; nullptr when the row has none.
    const Value* find(std::string_view name) const;

    // Typed read by column name. T is std::string, std::int64_t, std::int32_t, std::uint32_t,
    // std::uint8_t, bool, double, Json (stored as JSON text), or std::optional of one of them.
    // A missing column, a NULL in a non-optional read, another storage type or an integer out of
    // range is an error that names the column.
    template <typename T>
    DbResult<T> get(std::string_view name) const;

    DbResult<std::int64_t> get_i64(std::string_view name) const { return get<std::int64_t>(name); }
    DbResult<std::optional<std::string>> get_opt_text(std::string_view name) const {
        return get<std::optional<std::string>>(name);
    }

private:
    Names names_;
    std::vector<Value> values_;
};

// Decodes one stored value into T (see Row::get); `value` null means the column is missing.
template <typename T>
DbResult<T> decode_value(const Value* value, std::string_view column);

// One result row read in place from the running statement, valid only inside the call that
// receives it. Reading through it spares the copy of every value that a Row makes.
class RowView {
public:
    explicit RowView(sqlite3_stmt* stmt);

    std::size_t size() const { return size_; }
    std::string_view name(std::size_t i) const;
    // Column i read as T under the rules of Row::get; `column` names it in errors. i past the
    // last column reads as a missing column.
    template <typename T>
    DbResult<T> get(std::size_t i, std::string_view column) const;

private:
    sqlite3_stmt* stmt_;
    std::size_t size_;
};

struct ExecResult {
    std::uint64_t rows_affected = 0;
    std::int64_t last_insert_rowid = 0;
};

namespace detail {
class RawConnection;
}

// What statements run on: the pool (each call on a connection of its own), one leased connection,
// or a transaction.
class Executor {
public:
    virtual ~Executor() = default;

    // One statement; its positional parameters must match `params` in number.
    DbResult<ExecResult> execute(std::string_view sql, const Params& params = {});
    // Statements separated by ";", without parameters (schema statements).
    DbResult<void> execute_batch(std::string_view sql);
    DbResult<std::vector<Row>> fetch_all(std::string_view sql, const Params& params = {});
    // The first row, if any.
    DbResult<std::optional<Row>> fetch_optional(std::string_view sql, const Params& params = {});
    // The first row; no row is an error.
    DbResult<Row> fetch_one(std::string_view sql, const Params& params = {});
    // Hands each result row in turn to `visit`; an error it returns stops the statement and is
    // the call's result.
    using RowVisitor = std::function<DbResult<void>(const RowView&)>;
    DbResult<void> for_each_row(std::string_view sql, const Params& params, const RowVisitor& visit);
    // From now on a statement of this executor's connection that is still running at `deadline`
    // stops with SQLite's "interrupted"; nullopt lifts it, and so does the connection's return
    // to the pool. Meant for a leased connection or a
    // transaction: on the pool it reaches only the one connection the call happens to get.
    DbResult<void> set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);

protected:
    using Body = std::function<DbResult<void>(detail::RawConnection&)>;
    virtual DbResult<void> with_connection(const Body& body) = 0;

private:
    template <typename T, typename F>
    DbResult<T> on_connection(F&& f);
};

struct PoolOptions {
    std::uint32_t max_connections = 20;
    std::uint32_t min_connections = 2;
    std::chrono::milliseconds connect_timeout{30'000};
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::milliseconds idle_timeout{600'000};
    std::chrono::milliseconds max_lifetime{1'800'000};
    bool test_before_acquire = true;
    // How long a statement waits for another connection's write lock before "database is locked".
    // Long enough that a store waits out a whole message download instead of failing.
    std::chrono::milliseconds busy_timeout{30'000};
    std::size_t statement_cache_capacity = 100;
};

enum class TransactionMode {
    // Takes the write lock at BEGIN, waiting up to the busy time-out, so a transaction that reads
    // before it writes never fails half-way on a write lock another connection took meanwhile.
    Immediate,
    // Takes locks as statements need them; for read-only transactions.
    Deferred,
};

class Pool;
class Transaction;

// A connection leased from the pool; goes back when dropped (rolled back first if a transaction
// was left open on it).
class PooledConnection final : public Executor {
public:
    PooledConnection(PooledConnection&& other) noexcept;
    PooledConnection& operator=(PooledConnection&& other) noexcept;
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    ~PooledConnection() override;

    // Begins a transaction on this connection, which the transaction then owns.
    static DbResult<Transaction> begin(PooledConnection connection,
                                       TransactionMode mode = TransactionMode::Immediate);

protected:
    DbResult<void> with_connection(const Body& body) override;

private:
    friend class Pool;
    friend class Transaction;
    PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<detail::RawConnection> conn);
    void release();

    std::shared_ptr<Pool> pool_;
    std::unique_ptr<detail::RawConnection> conn_;
};

// Rolled back when dropped before commit() or rollback().
class Transaction final : public Executor {
public:
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() override;

    DbResult<void> commit();
    DbResult<void> rollback();
    bool active() const { return active_; }

protected:
    DbResult<void> with_connection(const Body& body) override;

private:
    friend class PooledConnection;
    explicit Transaction(PooledConnection conn) : conn_(std::move(conn)) {}
    DbResult<void> finish(const char* sql);

    PooledConnection conn_;
    bool active_ = true;
};

// Connections to one database file. Shared through db::Connection; closes when the last holder
// (including leased connections and transactions) lets go.
class Pool final : public Executor, public std::enable_shared_from_this<Pool> {
    struct PassKey {};

public:
    // Opens the minimum number of connections and hands one out once before returning, so a file
    // SQLite cannot read fails here and not at the first query.
    static DbResult<std::shared_ptr<Pool>> open(std::filesystem::path file, PoolOptions options = {});

    Pool(PassKey, std::filesystem::path file, PoolOptions options);
    ~Pool() override;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Waits up to the acquire time-out for a free connection, opening one while below the maximum.
    DbResult<PooledConnection> acquire();
    DbResult<Transaction> begin(TransactionMode mode = TransactionMode::Immediate);

    const std::filesystem::path& path() const { return file_; }
    const PoolOptions& options() const { return options_; }

    struct Stats {
        std::size_t open = 0;  // connections that exist (leased or idle)
        std::size_t idle = 0;
    };
    Stats stats() const;

protected:
    DbResult<void> with_connection(const Body& body) override;

private:
    friend class PooledConnection;
    DbResult<std::unique_ptr<detail::RawConnection>> open_connection();
    void release(std::unique_ptr<detail::RawConnection> conn);
    void maintain();
    void reap_loop();

    const std::filesystem::path file_;
    const PoolOptions options_;

    mutable std::mutex mutex_;
    std::condition_variable available_;
    std::condition_variable reaper_wake_;
    std::vector<std::unique_ptr<detail::RawConnection>> idle_;  // most recently returned last
    std::size_t size_ = 0;  // open connections plus those being opened
    bool stopping_ = false;
    std::thread reaper_;
};

// The pooled connection of the open database file (also declared in app_data.h).
using Connection = std::shared_ptr<Pool>;

// An identifier in double quotes, inner quotes doubled.
std::string quote(std::string_view identifier);

// True when the error is SQLite's "file is not a database" (result code 26 exactly).
bool is_not_a_database(const DbError& error);

}  // namespace veko::db
