/*
 * Shares a bounded set of SQLite connections between threads. `acquire` hands out an idle
 * connection or opens one, `release` takes it back, and a background thread runs `maintain` to
 * close old ones and refill up to the minimum. One mutex guards `idle_`, `size_` and `stopping_`.
 * `size_` counts idle and leased connections plus slots reserved for ones being opened, which
 * keeps the total within the maximum. Connections are opened and tested with the mutex released,
 * so slow file work does not hold up other threads.
 */
#include <fmt/format.h>

#include <algorithm>

#include "database/db.h"
#include "database/raw_connection.h"

namespace veko::db {

using detail::Clock;
using detail::RawConnection;

namespace {

// How often idle and aged connections are looked at: often enough that the time-outs hold to a
// small fraction, rarely enough to cost nothing.
std::chrono::milliseconds reap_interval(const PoolOptions& o) {
    // A 60 s idle time-out with a 30 min lifetime gives a round every 6 s.
    auto shortest = std::min(o.idle_timeout, o.max_lifetime);
    return std::clamp(shortest / 10, std::chrono::milliseconds(10), std::chrono::milliseconds(30'000));
}

}  // namespace

Pool::Pool(PassKey, std::filesystem::path file, PoolOptions options)
    : file_(std::move(file)), options_(options) {}

Pool::~Pool() {
    {
        // Set under the mutex: otherwise the reaper could read false, miss the wake-up and sleep a
        // whole interval while `join` waits.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    reaper_wake_.notify_all();
    // Not joinable when `open` failed before it started the thread.
    if (reaper_.joinable()) reaper_.join();
    // Leased connections hold the pool alive, so every connection left is idle here.
}

DbResult<std::shared_ptr<Pool>> Pool::open(std::filesystem::path file, PoolOptions options) {
    // With a maximum of 0, `acquire` could never open anything and would just time out. A request
    // for min 5, max 0 becomes 1 and 1.
    options.max_connections = std::max<std::uint32_t>(options.max_connections, 1);
    options.min_connections = std::min(options.min_connections, options.max_connections);
    auto pool = std::make_shared<Pool>(PassKey{}, std::move(file), options);
    for (std::uint32_t i = 0; i < options.min_connections; ++i) {
        auto conn = pool->open_connection();
        if (!conn) return unexpected(std::move(conn).error());
        std::lock_guard lock(pool->mutex_);
        ++pool->size_;
        pool->idle_.push_back(std::move(*conn));
    }
    {
        // Handed out once, through the same test every later lease passes.
        auto lease = pool->acquire();
        if (!lease) return unexpected(std::move(lease).error());
    }
    // A raw pointer, because a shared one held by the thread would keep the pool alive for good.
    // It stays valid since the destructor joins the thread.
    pool->reaper_ = std::thread([raw = pool.get()] { raw->reap_loop(); });
    return pool;
}

// Leaves `size_` alone: the caller counts the connection, and turns the slot back if opening
// fails.
DbResult<std::unique_ptr<RawConnection>> Pool::open_connection() {
    try {
        return std::make_unique<RawConnection>(file_, options_, feed_);
    } catch (...) {
        return unexpected(detail::current_exception_error());
    }
}

DbResult<PooledConnection> Pool::acquire() {
    const auto deadline = Clock::now() + options_.acquire_timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!idle_.empty()) {
            // The most recently returned connection goes out first, so surplus ones stay at the
            // front and reach their idle time-out.
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            lock.unlock();
            bool aged = Clock::now() - conn->created_at() >= options_.max_lifetime;
            if (!aged && (!options_.test_before_acquire || conn->ping())) {
                conn->touch();
                return PooledConnection(shared_from_this(), std::move(conn));
            }
            conn.reset();
            lock.lock();
            --size_;
            continue;
        }
        if (size_ < options_.max_connections) {
            // The slot is taken before the mutex is released, so threads opening at the same time
            // cannot exceed the maximum together.
            ++size_;
            lock.unlock();
            auto conn = open_connection();
            if (!conn) {
                lock.lock();
                --size_;
                available_.notify_one();
                return unexpected(std::move(conn).error());
            }
            return PooledConnection(shared_from_this(), std::move(*conn));
        }
        // A time-out counts as failure only if there is still nothing to take; after any other
        // wake-up the loop looks again, against the same deadline.
        if (available_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
            size_ >= options_.max_connections)
            return unexpected(DbError{fmt::format("timed out after {} ms waiting for a free database connection",
                                                  options_.acquire_timeout.count()),
                                      0, {}});
    }
}

void Pool::release(std::unique_ptr<RawConnection> conn) {
    conn->set_deadline(std::nullopt);
    // A transaction left open by a plain BEGIN through execute() must not leak into the next lease.
    if (conn->in_transaction()) {
        (void)conn->execute("ROLLBACK", {});
        // A connection that cannot leave its transaction is dropped; the null pointer leads into
        // the branch that gives up its slot.
        if (conn->in_transaction()) conn.reset();
    }
    std::unique_lock lock(mutex_);
    if (!conn || stopping_ || Clock::now() - conn->created_at() >= options_.max_lifetime) {
        --size_;
        lock.unlock();
        available_.notify_one();
        reaper_wake_.notify_one();  // to open a replacement while below the minimum
        return;  // conn closes here, outside the lock
    }
    conn->touch();
    idle_.push_back(std::move(conn));
    lock.unlock();
    available_.notify_one();
}

DbResult<Transaction> Pool::begin(TransactionMode mode) {
    auto conn = acquire();
    if (!conn) return unexpected(std::move(conn).error());
    return PooledConnection::begin(std::move(*conn), mode);
}

DbResult<void> Pool::with_connection(const Body& body) {
    auto lease = acquire();
    if (!lease) return unexpected(std::move(lease).error());
    // The lease lasts until `body` returns, so `body` must not keep the reference.
    return body(*lease->conn_);
}

std::shared_ptr<RowChanges> Pool::watch_changes(std::string table) {
    auto changes = std::make_shared<RowChanges>(std::move(table));
    std::lock_guard lock(feed_->mutex);
    std::erase_if(feed_->watchers, [](const std::weak_ptr<RowChanges>& w) { return w.expired(); });
    // The feed holds weak pointers: a watcher lives as long as the caller keeps the result, and
    // expired entries are swept at the next call.
    feed_->watchers.push_back(changes);
    feed_->watched = true;
    return changes;
}

Pool::Stats Pool::stats() const {
    std::lock_guard lock(mutex_);
    return Stats{size_, idle_.size()};
}

void Pool::maintain() {
    std::vector<std::unique_ptr<RawConnection>> closing;
    std::size_t to_open = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        const auto now = Clock::now();
        // Oldest returned first, so the connections idle longest are closed first.
        for (auto it = idle_.begin(); it != idle_.end();) {
            bool aged = now - (*it)->created_at() >= options_.max_lifetime;
            // Subtracting those already picked stops at the minimum: with 5 idle too long and a
            // minimum of 2, three are closed. Aged ones go regardless and are replaced below.
            bool idle_too_long = now - (*it)->last_used_at() >= options_.idle_timeout &&
                                 size_ - closing.size() > options_.min_connections;
            if (aged || idle_too_long) {
                closing.push_back(std::move(*it));
                it = idle_.erase(it);
            } else {
                ++it;
            }
        }
        size_ -= closing.size();
        if (size_ < options_.min_connections) to_open = options_.min_connections - size_;
        // Reserved while still locked, so that `acquire` cannot use the same slots in the
        // meantime.
        size_ += to_open;
    }
    closing.clear();
    for (std::size_t i = 0; i < to_open; ++i) {
        auto conn = open_connection();
        std::lock_guard lock(mutex_);
        if (conn && !stopping_) {
            idle_.push_back(std::move(*conn));
            available_.notify_one();
        } else {
            // Tried again at the next round.
            size_ -= to_open - i;
            available_.notify_one();
            break;
        }
    }
}

void Pool::reap_loop() {
    const auto interval = reap_interval(options_);
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        reaper_wake_.wait_for(lock, interval);
        if (stopping_) break;
        lock.unlock();
        maintain();
        lock.lock();
    }
}

}  // namespace veko::db
