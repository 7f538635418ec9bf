/*
 * Opens the state file, lends out its connections from a bounded pool and runs callers' functions
 * on them. read() and write() both borrow through a Lease, which gives the connection back on
 * scope exit, even after an exception; write() also holds write_mutex_ and a transaction around
 * the call. A function run by write() must not call write() itself, because that mutex is not
 * recursive.
 */
#include "store/database.h"

#include "store/schema.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Transaction.h>

#include <stdexcept>

namespace veko::devserver::store {

Database::Database(const std::string& path, std::size_t pool_size, bool durable)
    : path_(path), durable_(durable), pool_size_(pool_size == 0 ? 1 : pool_size) {
    std::unique_ptr<SQLite::Database> first;
    try {
        first = open_connection();
        first->exec("PRAGMA journal_mode = WAL");
    } catch (const SQLite::Exception& e) {
        throw std::runtime_error("cannot open the state file " + path + ": " + e.what());
    }
    {
        std::lock_guard lock(write_mutex_);
        SQLite::Transaction tx(*first, SQLite::TransactionBehavior::IMMEDIATE);
        create_schema(*first);
        tx.commit();
    }
    idle_.push_back(std::move(first));
    opened_ = 1;
}

Database::~Database() = default;

std::unique_ptr<SQLite::Database> Database::open_connection() const {
    auto db = std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 10000);
    db->exec(durable_ ? "PRAGMA synchronous = NORMAL" : "PRAGMA synchronous = OFF");
    db->exec("PRAGMA foreign_keys = ON");
    db->exec("PRAGMA cache_size = -16000");
    return db;
}

std::unique_ptr<SQLite::Database> Database::acquire() {
    std::unique_lock lock(pool_mutex_);
    for (;;) {
        if (!idle_.empty()) {
            auto db = std::move(idle_.back());
            idle_.pop_back();
            return db;
        }
        if (opened_ < pool_size_) {
            // The slot is counted before unlocking, so threads opening at the same time cannot
            // exceed pool_size_; a failed open gives it back.
            ++opened_;
            lock.unlock();
            try {
                return open_connection();
            } catch (...) {
                std::lock_guard relock(pool_mutex_);
                --opened_;
                throw;
            }
        }
        pool_cv_.wait(lock);
    }
}

void Database::release(std::unique_ptr<SQLite::Database> connection) {
    {
        std::lock_guard lock(pool_mutex_);
        idle_.push_back(std::move(connection));
    }
    pool_cv_.notify_one();
}

class Database::Lease {
public:
    explicit Lease(Database& owner) : owner_(owner), db_(owner.acquire()) {}
    ~Lease() { owner_.release(std::move(db_)); }
    SQLite::Database& db() { return *db_; }

private:
    Database& owner_;
    std::unique_ptr<SQLite::Database> db_;
};

void Database::read(const std::function<void(SQLite::Database&)>& fn) {
    Lease lease(*this);
    fn(lease.db());
}

void Database::write(const std::function<void(SQLite::Database&)>& fn) {
    std::lock_guard lock(write_mutex_);
    Lease lease(*this);
    // Locals are destroyed in reverse order: an uncommitted transaction rolls back before its
    // connection returns to the pool, and the write lock is released last.
    SQLite::Transaction tx(lease.db(), SQLite::TransactionBehavior::IMMEDIATE);
    fn(lease.db());
    tx.commit();
}

}  // namespace veko::devserver::store
