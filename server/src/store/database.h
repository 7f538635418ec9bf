#pragma once
// The server's SQLite state: one file in WAL mode, a pool of connections for concurrent readers and
// one writer at a time (serialised here, so writers never meet SQLITE_BUSY among themselves).

#include <SQLiteCpp/Database.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace veko::devserver::store {

class Database {
public:
    // `durable` false trades crash safety for speed (a throw-away state file).
    Database(const std::string& path, std::size_t pool_size, bool durable);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs `fn` with a connection of its own; statements in it see one consistent snapshot only
    // when `fn` opens a transaction itself.
    void read(const std::function<void(SQLite::Database&)>& fn);

    // Runs `fn` inside one immediate transaction, committed when `fn` returns and rolled back when
    // it throws.
    void write(const std::function<void(SQLite::Database&)>& fn);

    const std::string& path() const { return path_; }

private:
    class Lease;
    std::unique_ptr<SQLite::Database> acquire();
    void release(std::unique_ptr<SQLite::Database> connection);
    std::unique_ptr<SQLite::Database> open_connection() const;

    std::string path_;
    bool durable_;
    std::mutex pool_mutex_;
    std::condition_variable pool_cv_;
    std::vector<std::unique_ptr<SQLite::Database>> idle_;
    std::size_t opened_ = 0;
    std::size_t pool_size_;
    std::mutex write_mutex_;
};

}  // namespace veko::devserver::store
