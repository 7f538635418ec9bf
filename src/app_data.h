#pragma once
// The shared application state every command receives. Each member is a shared handle behind its
// own lock, so a task may keep a member after its command has answered. Take several in this
// order only: session, settings, request_client, ai_stream_tasks, db_write_lock, db_conn.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "configuration/settings.h"
#include "im_request_client.h"
#include "runtime/locks.h"

namespace veko {

namespace db {
class Pool;
// The pooled connection of the open database file; copies share the pool.
using Connection = std::shared_ptr<Pool>;
}  // namespace db

// Held only in memory; all three start empty. A uid blank after trimming means nobody is signed in.
struct UserSession {
    std::string token;
    std::string refresh_token;
    std::string uid;
};

// A running assistant stream, kept by request id until it ends, is cancelled or is replaced.
class AiStreamTask {
public:
    virtual ~AiStreamTask() = default;
    virtual void cancel() = 0;
};

// The assistant streams by request id. A stream that ends by itself moves its id from `running`
// to `ended`, so it holds nothing any more while a cancel of its id still succeeds.
struct AiStreamTasks {
    std::map<std::string, std::shared_ptr<AiStreamTask>> running;
    std::set<std::string> ended;

    bool empty() const { return running.empty() && ended.empty(); }
};

struct AppData {
    std::shared_ptr<fw::RwLock<db::Connection>> db_conn;
    std::shared_ptr<fw::Mutex<UserSession>> session;
    std::shared_ptr<fw::Mutex<ImRequestClient>> request_client;
    std::shared_ptr<fw::Mutex<Settings>> settings;
    std::shared_ptr<std::mutex> db_write_lock = std::make_shared<std::mutex>();
    std::shared_ptr<fw::Mutex<AiStreamTasks>> ai_stream_tasks = std::make_shared<fw::Mutex<AiStreamTasks>>();
};

}  // namespace veko
