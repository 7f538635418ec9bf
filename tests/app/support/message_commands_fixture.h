/*
 * Gives message-cache tests an AppData whose connection leads to a migrated temporary database,
 * plus a channel that stores the messages sent on it. A test seeds rows with insert, runs a
 * command on app, then checks the table through rows and the answers through wait_for. Seeding
 * uses the pool's connection, while rows reads through a separate SQLite handle and so sees only
 * committed data. Channel messages may arrive from another thread, so they are kept behind a
 * mutex.
 */
#pragma once
// The application state of the message-cache commands over a real, migrated SQLite file, with a
// signed-in uid, and channels that record what the send answers on them.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app_data.h"
#include "bridge/channel.h"
#include "support/message_fixture.h"

namespace veko::testsupport {

// A channel whose messages the test waits for.
class RecordedChannel {
public:
    // The callback captures the shared state and not this, so it stays valid if a copy of it
    // outlives the recorder. state_ must remain declared before channel_, because the callback
    // copies it during construction.
    explicit RecordedChannel(std::uint32_t id)
        : state_(std::make_shared<State>()),
          channel_(id, [s = state_](std::uint32_t, std::uint64_t, const OrderedJson& message) {
              std::lock_guard lock(s->mutex);
              s->messages.push_back(message);
              s->cv.notify_all();
          }) {}

    const fw::Channel& channel() const { return channel_; }

    // The messages once at least `n` arrived, or what arrived within the wait.
    std::vector<OrderedJson> wait_for(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        std::unique_lock lock(state_->mutex);
        // Returns at once when n messages are already there. A timeout is not reported, so callers
        // have to check the size of the result.
        state_->cv.wait_for(lock, wait, [&] { return state_->messages.size() >= n; });
        return state_->messages;
    }
    std::vector<OrderedJson> messages() {
        std::lock_guard lock(state_->mutex);
        return state_->messages;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<OrderedJson> messages;
    };
    std::shared_ptr<State> state_;
    fw::Channel channel_;
};

struct MessageApp {
    explicit MessageApp(std::string uid = "u1") {
        // The lock wraps a copy of db.conn. db is declared before app, so it is ready here and is
        // destroyed after it.
        app.db_conn = std::make_shared<fw::RwLock<db::Connection>>(db.conn);
        app.session = std::make_shared<fw::Mutex<UserSession>>();
        app.session->lock()->uid = std::move(uid);
        app.request_client = std::make_shared<fw::Mutex<ImRequestClient>>();
        app.settings = std::make_shared<fw::Mutex<Settings>>();
    }

    // Raw rows of im_message, "id|room_id|login_uid|send_status|time_block|body", by id.
    std::vector<std::string> rows(const std::string& where = "1") {
        std::vector<std::string> out;
        // The condition is spliced in as SQL, and the default 1 selects every row. login_uid
        // settles the order when several accounts hold the same message id.
        for (const auto& r : db.raw.rows("SELECT id, room_id, login_uid, send_status, time_block, body FROM im_message "
                                         "WHERE " + where + " ORDER BY id, login_uid")) {
            std::string line;
            for (std::size_t i = 0; i < r.size(); ++i) line += (i ? "|" : "") + r[i];
            out.push_back(line);
        }
        return out;
    }

    void insert(const std::string& id, const std::string& room, std::optional<std::int64_t> send_time,
                const std::string& body = R"({"content":"x"})", int type = 1, const std::string& login_uid = "u1",
                const std::string& uid = "s") {
        std::string sql = "INSERT INTO im_message (id, uid, nickname, room_id, send_time, message_type, body, "
                          "login_uid, send_status) VALUES (?1, ?2, 'Nick', ?3, ?4, ?5, ?6, ?7, 'success')";
        auto r = (*db.conn).execute(sql, {id, uid, room, send_time, type, body, login_uid});
        // A failed assertion only leaves insert. The calling test carries on without the row.
        ASSERT_TRUE(r.ok()) << r.error().text;
    }

    MigratedDb db;
    AppData app;
};

}  // namespace veko::testsupport
