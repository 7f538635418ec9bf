/*
 * Runs SQL on one SQLite connection and turns what comes back into typed values. A call on an
 * Executor passes through with_connection to a RawConnection, which takes the compiled statement
 * from its cache or compiles it, binds the parameters, steps it and resets it when the call ends.
 * Column values reach the caller copied into a Row or read in place through a RowView, and both go
 * through the same decoding templates, so they give the same results and error texts. A
 * transaction owns its leased connection and follows SQLite's own view of whether it is still
 * open.
 */
#include <fmt/format.h>

#include <SQLiteCpp/Exception.h>

#include <algorithm>

#include "database/db.h"
#include "database/raw_connection.h"

namespace veko::db {

// ---- decoding column values ----

namespace {

// Lets decode_source choose at compile time whether NULL is a value or an error.
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// The last branch takes whatever type is left, which among the types instantiated below is Json.
// An optional never arrives here, because decode_source unwraps it first.
template <typename T>
constexpr const char* wanted_name() {
    if constexpr (std::is_same_v<T, std::string>) return "text";
    else if constexpr (std::is_same_v<T, bool>) return "a boolean";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "a 64-bit integer";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "a 32-bit integer";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "a 32-bit unsigned integer";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "an 8-bit unsigned integer";
    else if constexpr (std::is_same_v<T, double>) return "a real number";
    else return "JSON text";
}

// Code 0 marks a failure found while decoding, for which SQLite gave no result code.
DbError decode_error(std::string text) { return DbError{std::move(text), 0, {}}; }

// A stored value seen through its storage class, so a Row's copy and a running statement's
// column decode by the same rules.
struct CopiedValue {
    const Value& v;
    // The index into Value is the kind: 0 NULL, 1 integer, 2 real, 3 text, 4 blob. ColumnValue and
    // storage_name use the same numbers, so reordering the alternatives of Value means changing
    // all three.
    std::size_t kind() const { return v.index(); }
    // std::get throws when the variant holds another alternative, so decode_present checks kind()
    // before it calls one of these readers.
    std::int64_t integer() const { return std::get<std::int64_t>(v); }
    double real() const { return std::get<double>(v); }
    std::string_view text() const { return std::get<std::string>(v); }
};

// Read through the column's value object: each sqlite3_column_* call pays its own entry and
// exit, the value calls do not. The connection is used by one thread at a time and the value
// is read before the statement moves on, which is all an unprotected value asks.
struct ColumnValue {
    // The storage class is noted once, before a read that may convert the value, and renumbered
    // from SQLite's codes to the variant indexes that CopiedValue reports.
    ColumnValue(sqlite3_stmt* stmt, int i) : value(sqlite3_column_value(stmt, i)) {
        switch (sqlite3_value_type(value)) {
            case SQLITE_INTEGER: storage = 1; break;
            case SQLITE_FLOAT: storage = 2; break;
            case SQLITE_TEXT: storage = 3; break;
            case SQLITE_BLOB: storage = 4; break;
            default: storage = 0;
        }
    }
    // Borrowed from the statement: stepping or resetting it ends the pointer's use, and so does
    // that of a view returned by text().
    sqlite3_value* value;
    std::size_t storage;
    std::size_t kind() const { return storage; }
    std::int64_t integer() const { return sqlite3_value_int64(value); }
    double real() const { return sqlite3_value_double(value); }
    std::string_view text() const {
        // The text is fetched before its length, since this call may convert the value to UTF-8
        // and the byte count has to describe the converted form.
        auto* t = reinterpret_cast<const char*>(sqlite3_value_text(value));
        return {t ? t : "", static_cast<std::size_t>(sqlite3_value_bytes(value))};
    }
};

const char* storage_name(std::size_t kind) {
    switch (kind) {
        case 0: return "NULL";
        case 1: return "an integer";
        case 2: return "a real number";
        case 3: return "text";
        default: return "a blob";
    }
}

// Decodes a value already known not to be NULL; decode_source sorts NULL out beforehand. The
// target type picks one branch at compile time, and bool is tested ahead of the integral branch
// because it counts as an integral type too and would otherwise be range-checked as a number.
template <typename T, typename S>
DbResult<T> decode_present(const S& v, std::string_view column) {
    // A lambda, so the message is formatted only when a read really fails.
    auto mismatch = [&] {
        return unexpected(decode_error(
            fmt::format("column \"{}\" holds {}, expected {}", column, storage_name(v.kind()), wanted_name<T>())));
    };
    if constexpr (std::is_same_v<T, std::string>) {
        if (v.kind() == 3) return std::string(v.text());
        return mismatch();
    } else if constexpr (std::is_same_v<T, bool>) {
        // Any non-zero integer reads as true, so a stored 2 is true and not an error.
        if (v.kind() == 1) return v.integer() != 0;
        return mismatch();
    } else if constexpr (std::is_integral_v<T>) {
        if (v.kind() != 1) return mismatch();
        const std::int64_t i = v.integer();
        // The lower bound is tested first, which makes the unsigned cast after it sound: for
        // std::uint8_t a stored -1 is refused here as below 0 and is never cast to a huge unsigned
        // number, while 300 passes this test and fails the next against 255. For std::int64_t
        // neither test can fail.
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (std::is_unsigned_v<T> ? static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()
                                   : i > static_cast<std::int64_t>(std::numeric_limits<T>::max())))
            return unexpected(decode_error(
                fmt::format("column \"{}\" holds {}, out of range for {}", column, i, wanted_name<T>())));
        return static_cast<T>(i);
    } else if constexpr (std::is_same_v<T, double>) {
        if (v.kind() == 2) return v.real();
        // An integer is accepted where a real is wanted, so a stored 3 reads as 3.0; beyond 2^53
        // the conversion may round. The reverse does not hold: a stored 3.0 is a mismatch for the
        // integer types.
        if (v.kind() == 1) return static_cast<double>(v.integer());
        return mismatch();
    } else {
        // A type without a branch of its own stops the build here instead of being parsed as JSON.
        static_assert(std::is_same_v<T, Json>);
        if (v.kind() != 3) return mismatch();
        // The last argument turns exceptions off, so bad text comes back as a discarded value. The
        // text "null" is valid JSON and gives a JSON null, which is different from a column that
        // is NULL.
        auto parsed = Json::parse(v.text(), nullptr, false);
        if (parsed.is_discarded())
            return unexpected(decode_error(fmt::format("column \"{}\" holds text that is not valid JSON", column)));
        return parsed;
    }
}

// Separates three cases before the value itself is looked at: a null pointer means the column does
// not exist, kind 0 means it is NULL, and anything else goes to decode_present. A missing column
// is an error for optional types too, so a misspelt name does not pass for NULL.
template <typename T, typename S>
DbResult<T> decode_source(const S* value, std::string_view column) {
    if (!value) return unexpected(decode_error(fmt::format("no column named \"{}\" in the result row", column)));
    if constexpr (is_optional<T>::value) {
        if (value->kind() == 0) return T{};
        // Decodes as the inner type, so a mismatch names that type: text in an optional integer
        // column is still an error, not an empty optional.
        auto inner = decode_present<typename T::value_type>(*value, column);
        if (!inner) return unexpected(std::move(inner).error());
        return T(std::move(*inner));
    } else {
        if (value->kind() == 0)
            return unexpected(decode_error(fmt::format("column \"{}\" is NULL, expected {}", column, wanted_name<T>())));
        return decode_present<T>(*value, column);
    }
}

}  // namespace

template <typename T>
DbResult<T> decode_value(const Value* value, std::string_view column) {
    // A bare nullptr cannot tell the compiler which source type is meant, hence the explicit
    // CopiedValue.
    if (!value) return decode_source<T, CopiedValue>(nullptr, column);
    CopiedValue v{*value};
    return decode_source<T>(&v, column);
}

// Keeps the bare statement pointer without owning it, and reads the column count once for the
// bounds check in get().
RowView::RowView(sqlite3_stmt* stmt) : stmt_(stmt), size_(static_cast<std::size_t>(sqlite3_column_count(stmt))) {}

std::string_view RowView::name(std::size_t i) const {
    // The view points at memory SQLite owns, so a caller that needs the name for longer must copy
    // it. A null name becomes an empty view, since a string_view cannot be built from null.
    const char* n = sqlite3_column_name(stmt_, static_cast<int>(i));
    return n ? n : "";
}

template <typename T>
DbResult<T> RowView::get(std::size_t i, std::string_view column) const {
    // Checked before the column is touched; the null source gives the same "no column named" error
    // that a Row gives for an unknown name.
    if (i >= size_) return decode_source<T, ColumnValue>(nullptr, column);
    ColumnValue v(stmt_, static_cast<int>(i));
    return decode_source<T>(&v, column);
}

// A linear, case-sensitive scan, repeated for each read by name. The pointer refers into this row
// and is valid only as long as the row keeps its values.
const Value* Row::find(std::string_view name) const {
    for (std::size_t i = 0; i < values_.size(); ++i)
        if ((*names_)[i] == name) return &values_[i];
    return nullptr;
}

template <typename T>
DbResult<T> Row::get(std::string_view name) const {
    return decode_value<T>(find(name), name);
}

// The template bodies are in this file, so other files can link only against the types listed
// here. Each use covers a type and its optional for all three readers, six instantiations in
// total. A new type also needs a branch in decode_present and a name in wanted_name.
#define VEKO_DB_DECODE(T)                                                                   \
    template DbResult<T> decode_value<T>(const Value*, std::string_view);                   \
    template DbResult<std::optional<T>> decode_value<std::optional<T>>(const Value*, std::string_view); \
    template DbResult<T> Row::get<T>(std::string_view) const;                               \
    template DbResult<std::optional<T>> Row::get<std::optional<T>>(std::string_view) const;              \
    template DbResult<T> RowView::get<T>(std::size_t, std::string_view) const;                        \
    template DbResult<std::optional<T>> RowView::get<std::optional<T>>(std::size_t, std::string_view) const;
VEKO_DB_DECODE(std::string)
VEKO_DB_DECODE(bool)
VEKO_DB_DECODE(std::int64_t)
VEKO_DB_DECODE(std::int32_t)
VEKO_DB_DECODE(std::uint32_t)
VEKO_DB_DECODE(std::uint8_t)
VEKO_DB_DECODE(double)
VEKO_DB_DECODE(Json)
#undef VEKO_DB_DECODE

std::string quote(std::string_view identifier) {
    std::string out = "\"";
    for (char c : identifier) {
        // An inner quote is written twice, as SQL requires: a"b comes out as "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

bool is_not_a_database(const DbError& error) {
    // The text is searched as well, at any position, so an error still matches when a caller has
    // put words in front of it or its code is not the plain one.
    return error.code == SQLITE_NOTADB || error.text.find("file is not a database") != std::string::npos;
}

// ---- one connection ----

namespace detail {

// Call it only inside a catch block: it rethrows the exception being handled to find its type, and
// with none active the bare throw ends the program.
DbError current_exception_error() {
    try {
        throw;
    } catch (const SQLite::Exception& e) {
        // The extended code says more, so it is preferred; when it is not positive the plain code
        // is used, and a negative one becomes 0, the value for "no result code".
        int code = e.getExtendedErrorCode();
        if (code <= 0) code = e.getErrorCode();
        return DbError{e.what(), std::max(code, 0), {}};
    } catch (const std::exception& e) {
        return DbError{e.what(), 0, {}};
    } catch (...) {
        return DbError{"unknown database failure", 0, {}};
    }
}

namespace {

// SQLite takes its time-outs as int. A negative duration becomes 0, and one of 1000 hours,
// 3,600,000,000 ms, is cut to 2,147,483,647 instead of wrapping round.
int to_ms(std::chrono::milliseconds d) {
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(d.count(), 0, std::numeric_limits<int>::max()));
}

// Resets and unbinds a cached statement when a call ends, so it holds no read snapshot and no
// pointer into the caller's parameters.
struct StatementReset {
    sqlite3_stmt* stmt;
    ~StatementReset() {
        // The result is not checked, because sqlite3_reset repeats the failure of the last step,
        // which the caller has already turned into its return value by the time this destructor
        // runs.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

// Copies the value out, so it survives the next step. The alternative chosen is what later gives
// CopiedValue its kind.
Value column_value(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER: return sqlite3_column_int64(stmt, i);
        case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
        case SQLITE_TEXT: {
            auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        }
        case SQLITE_BLOB: {
            // SQLite returns a null pointer for a blob of length zero; with a size of 0 the range
            // is then empty and so is the Blob.
            auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
            return Blob(data, data + sqlite3_column_bytes(stmt, i));
        }
        default: return std::monostate{};
    }
}

}  // namespace

// Throws when the file cannot be opened or a setup statement fails. While setting up, the
// connection waits for locks no longer than the shorter of the two time-outs. The cache holds at
// least one statement because prepare_bound returns a pointer into it: with a capacity of 0 the
// statement just added would be dropped before use.
RawConnection::RawConnection(const std::filesystem::path& file, const PoolOptions& options)
    // The pool hands a connection to one thread at a time, so SQLite's own mutex is not needed.
    : db_(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX,
          to_ms(std::min(options.busy_timeout, options.connect_timeout))),
      cache_capacity_(std::max<std::size_t>(options.statement_cache_capacity, 1)) {
    // WAL: readers never wait for the writer and the writer never waits for readers; one writer
    // at a time, the others wait up to the busy time-out. NORMAL syncs at checkpoints only, which
    // in WAL mode still never corrupts the file; set first, it also spares a new file the full
    // syncs of its switch to WAL.
    db_.exec("PRAGMA synchronous = NORMAL");
    db_.exec("PRAGMA journal_mode = WAL");
    // SQLite keeps this switch per connection and not in the file, so each connection has to set
    // it.
    db_.exec("PRAGMA foreign_keys = ON");
    // A row that INSERT OR REPLACE removes fires its delete triggers too, so what triggers keep in
    // step stays true whichever statement changed the rows.
    db_.exec("PRAGMA recursive_triggers = ON");
    // 16 MiB of page cache instead of 2: a download's transaction writes its rows into several
    // indexes at once, and a cache that holds them spares it spilling pages half-way.
    db_.exec("PRAGMA cache_size = -16384");
    // Reading the schema now makes a file that SQLite cannot use fail at open, not at first use.
    db_.exec("SELECT count(*) FROM sqlite_master");
    // Setup is over; from here on a statement may wait the full busy time-out.
    db_.setBusyTimeout(to_ms(options.busy_timeout));
}

// The handler is given this object's address and reads deadline_ through it, so the object must
// stay where it is while a deadline is set. Without a deadline the handler is removed, which
// spares statements the check.
void RawConnection::set_deadline(std::optional<Clock::time_point> deadline) {
    deadline_ = deadline;
    // Every 1000 virtual-machine steps: a few microseconds, so a time limit is kept to well
    // under a millisecond without slowing statements down.
    if (deadline_) sqlite3_progress_handler(db_.getHandle(), 1000, &RawConnection::past_deadline, this);
    else sqlite3_progress_handler(db_.getHandle(), 0, nullptr, nullptr);
}

// A non-zero result makes SQLite stop the running statement with its "interrupted" error. As the
// clock is read only at these checks, a statement short enough to end before the first one
// succeeds even if the deadline has passed.
int RawConnection::past_deadline(void* self) {
    auto* conn = static_cast<RawConnection*>(self);
    return conn->deadline_ && Clock::now() >= *conn->deadline_ ? 1 : 0;
}

// SQLite leaves autocommit mode at BEGIN and returns to it when the transaction ends, however it
// ends.
bool RawConnection::in_transaction() const { return sqlite3_get_autocommit(db_.getHandle()) == 0; }

// Bypasses the statement cache, so a check neither adds an entry nor changes which one is dropped
// next.
bool RawConnection::ping() { return sqlite3_exec(db_.getHandle(), "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK; }

// SQLite keeps only the error of the latest call on the connection, so this has to be read before
// another call is made.
DbError RawConnection::last_error() const {
    return DbError{sqlite3_errmsg(db_.getHandle()), sqlite3_extended_errcode(db_.getHandle()), {}};
}

// Returns a statement that is bound but not yet stepped. The cache owns it: the caller must not
// finalize it, must be done with it before preparing another, and must keep `params` alive until
// it is reset, because bound text is not copied.
DbResult<sqlite3_stmt*> RawConnection::prepare_bound(std::string_view sql, const Params& params) {
    sqlite3_stmt* stmt = nullptr;
    if (auto it = cache_index_.find(sql); it != cache_index_.end()) {
        // The list runs from least to most recently used. Splicing moves the entry to the back
        // without copying it, and the iterator stored in the index stays valid.
        cache_.splice(cache_.end(), cache_, it->second);
        stmt = it->second->second.get();
    } else {
        sqlite3* h = db_.getHandle();
        const char* tail = nullptr;
        if (sqlite3_prepare_v3(h, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                               &tail) != SQLITE_OK)
            return unexpected(last_error());
        // Owned from here on, so the early returns below need no cleanup of their own.
        StmtPtr owned(stmt);
        // Empty text or a lone comment compiles without error but yields no statement.
        if (!owned) return unexpected(DbError{"the SQL text holds no statement", SQLITE_MISUSE, {}});
        // A second statement in the text would otherwise be dropped without a word.
        std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
        sqlite3_stmt* extra = nullptr;
        // Compiling the remainder tells harmless leftovers from a second statement: "SELECT 1; --
        // done" leaves nothing to compile and passes, while "SELECT 1; SELECT 2" yields `extra`
        // and is refused. A remainder that does not compile is refused too.
        int rest_rc = sqlite3_prepare_v2(h, rest.data(), static_cast<int>(rest.size()), &extra, nullptr);
        if (extra || rest_rc != SQLITE_OK) {
            sqlite3_finalize(extra);
            return unexpected(DbError{"only one statement may run per call", SQLITE_MISUSE, {}});
        }
        cache_.emplace_back(std::string(sql), std::move(owned));
        cache_index_.emplace(cache_.back().first, std::prev(cache_.end()));
        // With a capacity of 100 the 101st statement pushes out the one at the front. The new
        // entry is at the back, so `stmt` is never the one dropped.
        if (cache_.size() > cache_capacity_) {
            // The index entry goes first, while the text that identifies it still exists in the
            // list.
            cache_index_.erase(cache_.front().first);
            cache_.pop_front();
        }
    }

    // SQLite would run an unbound parameter as NULL, so a wrong number of values is refused. The
    // count is the highest parameter number: a statement whose only parameter is ?3 needs three
    // values.
    int expected = sqlite3_bind_parameter_count(stmt);
    if (expected != static_cast<int>(params.size()))
        return unexpected(DbError{
            fmt::format("the statement has {} parameters but {} values were given", expected, params.size()),
            SQLITE_RANGE, {}});
    // SQLite numbers parameters from 1, the vector from 0.
    for (int i = 0; i < expected; ++i) {
        const auto& v = params[static_cast<std::size_t>(i)].value();
        int rc = SQLITE_OK;
        if (auto* n = std::get_if<std::int64_t>(&v)) {
            rc = sqlite3_bind_int64(stmt, i + 1, *n);
        } else if (auto* s = std::get_if<std::string>(&v)) {
            // The parameters outlive the statement's use; the reset guard unbinds them after.
            rc = sqlite3_bind_text64(stmt, i + 1, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
        } else {
            rc = sqlite3_bind_null(stmt, i + 1);
        }
        if (rc != SQLITE_OK) {
            auto err = last_error();
            // The caller sets up its reset guard only after a successful return, so the text
            // pointers bound so far have to be cleared here.
            sqlite3_clear_bindings(stmt);
            return unexpected(std::move(err));
        }
    }
    return stmt;
}

DbResult<ExecResult> RawConnection::execute(std::string_view sql, const Params& params) {
    auto prepared = prepare_bound(sql, params);
    if (!prepared) return unexpected(std::move(prepared).error());
    sqlite3_stmt* stmt = *prepared;
    StatementReset guard{stmt};
    sqlite3* h = db_.getHandle();
    // The running total tells whether this statement changed anything at all, counting rows
    // changed by triggers. The figure reported is sqlite3_changes64, which leaves those out:
    // deleting 3 rows whose triggers change 5 others reports 3.
    auto total_before = sqlite3_total_changes64(h);
    int rc;
    // Rows are discarded, but the statement must be stepped to its end to take full effect.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return unexpected(last_error());
    ExecResult out;
    // A statement that changed nothing (a query, a write matching no row) reports 0 rather than
    // the count of the connection's previous write.
    if (sqlite3_total_changes64(h) != total_before) out.rows_affected = static_cast<std::uint64_t>(sqlite3_changes64(h));
    // This is the connection's latest insert, so after an UPDATE it still holds an earlier row's
    // id, or 0 if nothing was inserted yet.
    out.last_insert_rowid = sqlite3_last_insert_rowid(h);
    return out;
}

DbResult<void> RawConnection::execute_batch(std::string_view sql) {
    // SQLiteCpp reports failure by throwing, which is turned into a DbError here. The statements
    // run in order up to the first that fails; those before it stay in effect unless a transaction
    // around the batch is rolled back.
    try {
        db_.exec(std::string(sql));
        return {};
    } catch (...) {
        return unexpected(current_exception_error());
    }
}

// Gathers copied rows; a `limit` of 0 means no limit.
DbResult<std::vector<Row>> RawConnection::query(std::string_view sql, const Params& params, std::size_t limit) {
    auto prepared = prepare_bound(sql, params);
    if (!prepared) return unexpected(std::move(prepared).error());
    sqlite3_stmt* stmt = *prepared;
    StatementReset guard{stmt};
    std::vector<Row> rows;
    Row::Names names;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        int count = sqlite3_column_count(stmt);
        // The names are built at the first row and shared by the rest, so a large result stores
        // them once and an empty one never builds them.
        if (!names) {
            auto list = std::make_shared<std::vector<std::string>>();
            list->reserve(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i) {
                const char* n = sqlite3_column_name(stmt, i);
                list->emplace_back(n ? n : "");
            }
            names = std::move(list);
        }
        std::vector<Value> values;
        values.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) values.push_back(column_value(stmt, i));
        rows.emplace_back(names, std::move(values));
        // Leaves the statement part-way through its result; the guard resets it, which ends its
        // read.
        if (limit && rows.size() >= limit) return rows;
    }
    // An error after some rows discards them: the caller gets the whole result or the error, never
    // a part.
    if (rc != SQLITE_DONE) return unexpected(last_error());
    return rows;
}

DbResult<void> RawConnection::for_each_row(std::string_view sql, const Params& params,
                                           const Executor::RowVisitor& visit) {
    auto prepared = prepare_bound(sql, params);
    if (!prepared) return unexpected(std::move(prepared).error());
    sqlite3_stmt* stmt = *prepared;
    StatementReset guard{stmt};
    // One view serves the whole loop, because it reads whichever row the statement is on.
    const RowView row(stmt);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        // The visitor must not run statements on this same connection: the cache could hand it
        // this very statement, or drop it to make room.
        if (auto seen = visit(row); !seen) return seen;
    }
    if (rc != SQLITE_DONE) return unexpected(last_error());
    return {};
}

}  // namespace detail

// ---- executors ----

template <typename T, typename F>
DbResult<T> Executor::on_connection(F&& f) {
    // with_connection passes back only success or an error, so the typed result travels through
    // this variable.
    std::optional<T> out;
    auto done = with_connection([&](detail::RawConnection& c) -> DbResult<void> {
        auto r = f(c);
        if (!r) return unexpected(std::move(r).error());
        out.emplace(std::move(*r));
        return {};
    });
    if (!done) return unexpected(std::move(done).error());
    // Relies on with_connection reporting success only after the body has succeeded, since that is
    // what fills `out`.
    return std::move(*out);
}

DbResult<ExecResult> Executor::execute(std::string_view sql, const Params& params) {
    return on_connection<ExecResult>([&](detail::RawConnection& c) { return c.execute(sql, params); });
}

DbResult<void> Executor::execute_batch(std::string_view sql) {
    return with_connection([&](detail::RawConnection& c) { return c.execute_batch(sql); });
}

DbResult<std::vector<Row>> Executor::fetch_all(std::string_view sql, const Params& params) {
    return on_connection<std::vector<Row>>([&](detail::RawConnection& c) { return c.query(sql, params, 0); });
}

DbResult<std::optional<Row>> Executor::fetch_optional(std::string_view sql, const Params& params) {
    return on_connection<std::optional<Row>>([&](detail::RawConnection& c) -> DbResult<std::optional<Row>> {
        // A limit of 1 stops after the first row, so the remaining ones are neither computed nor
        // copied.
        auto rows = c.query(sql, params, 1);
        if (!rows) return unexpected(std::move(rows).error());
        // Finding no row is a success with an empty optional; only a failed query makes the outer
        // result an error.
        if (rows->empty()) return std::optional<Row>{};
        return std::optional<Row>(std::move(rows->front()));
    });
}

DbResult<void> Executor::for_each_row(std::string_view sql, const Params& params, const RowVisitor& visit) {
    return with_connection([&](detail::RawConnection& c) { return c.for_each_row(sql, params, visit); });
}

DbResult<void> Executor::set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    return with_connection([&](detail::RawConnection& c) -> DbResult<void> {
        c.set_deadline(deadline);
        return {};
    });
}

DbResult<Row> Executor::fetch_one(std::string_view sql, const Params& params) {
    auto row = fetch_optional(sql, params);
    if (!row) return unexpected(std::move(row).error());
    // Code 0, because SQLite itself regards an empty result as a success.
    if (!*row) return unexpected(DbError{"the query returned no row", 0, {}});
    return std::move(**row);
}

// ---- leased connections and transactions ----

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<detail::RawConnection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

// Moving empties both pointers of the source, so its destructor has nothing to return.
PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    // The connection held so far goes back to the pool before it is replaced. Without this test a
    // self-move would give away the connection it is meant to keep.
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
    }
    return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::release() {
    // Keep the pool alive until the connection is back in it.
    auto pool = std::move(pool_);
    if (pool && conn_) pool->release(std::move(conn_));
    // Matters when there was no pool to return to: the connection is then closed here. Calling
    // release() again does nothing.
    conn_.reset();
}

DbResult<void> PooledConnection::with_connection(const Body& body) {
    // Reached through a lease that was moved from, for example into a transaction.
    if (!conn_) return unexpected(DbError{"the connection was already returned to the pool", 0, {}});
    return body(*conn_);
}

// Takes the lease by value: if BEGIN fails, it is dropped on return and the connection goes back
// to the pool.
DbResult<Transaction> PooledConnection::begin(PooledConnection connection, TransactionMode mode) {
    auto begun = connection.execute(mode == TransactionMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
    if (!begun) return unexpected(std::move(begun).error());
    return Transaction(std::move(connection));
}

// The source is marked as ended, so that only one of the two objects can roll back.
Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::move(other.conn_)), active_(std::exchange(other.active_, false)) {}

Transaction::~Transaction() {
    // Dropped unfinished: nothing of it stays.
    if (active_) (void)finish("ROLLBACK");
}

DbResult<void> Transaction::commit() { return finish("COMMIT"); }
DbResult<void> Transaction::rollback() { return finish("ROLLBACK"); }

DbResult<void> Transaction::finish(const char* sql) {
    if (!active_) return unexpected(DbError{"the transaction has already ended", 0, {}});
    // Asks SQLite instead of assuming what the statement did. If the connection cannot be reached,
    // `open` stays false and the transaction counts as ended.
    auto open_now = [&] {
        bool open = false;
        (void)conn_.with_connection([&](detail::RawConnection& c) -> DbResult<void> {
            open = c.in_transaction();
            return {};
        });
        return open;
    };
    // SQLite may already have rolled back on its own (after some I/O errors); nothing is left to undo.
    if (std::string_view(sql) == "ROLLBACK" && !open_now()) {
        active_ = false;
        return {};
    }
    // When COMMIT fails but SQLite keeps the transaction open, active_ stays true and the caller
    // may try commit() again.
    auto done = conn_.execute(sql);
    // A failed COMMIT can leave the transaction open (SQLITE_BUSY); it then rolls back when dropped.
    active_ = open_now();
    if (!done) return unexpected(std::move(done).error());
    return {};
}

DbResult<void> Transaction::with_connection(const Body& body) {
    // Once the transaction has ended the connection is back in autocommit mode, where a late write
    // would take effect at once and could not be rolled back, so it is refused.
    if (!active_) return unexpected(DbError{"the transaction has already ended", 0, {}});
    return conn_.with_connection(body);
}

}  // namespace veko::db
