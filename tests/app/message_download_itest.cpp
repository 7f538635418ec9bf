// The message download against the real stand-in server and real SQLite files: full and
// incremental runs, the cooldown and the single-run guard, the account row, failures that leave
// nothing half-stored, and what the bookkeeping keeps out.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "command/message_command.h"
#include "command/message_records.h"
#include "im_request_client.h"
#include "repository/im_message_repository.h"
#include "support/devserver_process.h"
#include "support/message_fixture.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"

namespace veko {
namespace {

namespace repo = repository::im_message_repository;
using testsupport::DevServerProcess;
using testsupport::LogCapture;
using testsupport::MigratedDb;

// Log target of the download code. A line written under another target does not match, which is
// why a few checks below spell out their own target.
constexpr const char* kTarget = "veko_app_lib::command::message_command";
// Ids of the demo accounts that the tests sign in as alice and bob. They are text, as in the
// database and in the log lines.
constexpr const char* kAlice = "10001";
constexpr const char* kBob = "10002";

// A clock the test moves by hand: the guard's monotonic and wall-clock milliseconds.
struct ManualClock {
    // Both values are atomic because a download on another thread may read them while the test
    // moves them. They start far apart, so code that mixed the two clocks would compute a visibly
    // wrong difference.
    std::atomic<std::int64_t> monotonic{5'000'000};
    std::atomic<std::int64_t> epoch{1'700'000'000'000};
    // Moves both clocks by the same amount, as ordinary time does. A test that needs them to
    // disagree changes the fields directly.
    void advance(std::int64_t ms) {
        monotonic += ms;
        epoch += ms;
    }
};

// Runs the download with a real server process, a migrated database file and a hand-moved clock.
// The tests prepare and inspect rows through db_.raw, past the code under test, and drive the
// download through app_.
class MessageDownloadTest : public ::testing::Test {
protected:
    void SetUp() override { start(base_url_of_devserver()); }

    // The clock and the cooldown are set through free functions and so outlast the fixture. The
    // installed clock functions capture this, so they have to be taken out before the fixture is
    // destroyed, and the cooldown must not hold back the next test.
    void TearDown() override {
        set_message_sync_clock({});
        reset_message_sync_cooldown();
    }

    virtual std::vector<std::string> server_args() { return {"--demo"}; }

    // Assigning server_ replaces a server started earlier. The port can differ from one process to
    // the next, so the address is asked for after the start.
    std::string base_url_of_devserver() {
        server_ = std::make_unique<DevServerProcess>(server_args());
        return server_->base_url();
    }

    // Builds the session, client and settings anew for one server address. A test may call it
    // again to change servers, but it must then sign in again, because the new session and client
    // hold no tokens. The database and its rows stay.
    void start(const std::string& base_url) {
        Settings settings;
        settings.backend = {base_url, "ws://127.0.0.1:1/websocket", "veko_pc", "veko_pc_secret"};
        auto client = create_request_client(settings);
        ASSERT_TRUE(client.ok()) << client.error();
        app_.db_conn = std::make_shared<fw::RwLock<db::Connection>>(db_.conn);
        app_.session = std::make_shared<fw::Mutex<UserSession>>();
        app_.request_client = std::make_shared<fw::Mutex<ImRequestClient>>(std::move(*client));
        app_.settings = std::make_shared<fw::Mutex<Settings>>(settings);
        reset_message_sync_cooldown();
        // The functions read clock_ at each call, so an advance in a test counts at once, even for
        // a run that is already waiting.
        set_message_sync_clock({[this] { return clock_.monotonic.load(); }, [this] { return clock_.epoch.load(); }});
    }

    // Signs the account in on the server and puts its pair into the session, the client and a
    // fresh account row (still waiting for its first download).
    void sign_in(const std::string& account, const std::string& password, const std::string& uid) {
        // The client stays locked until the end of the function, and the session is locked after
        // it. Callers must therefore hold neither lock when they sign in.
        auto client = app_.request_client->lock();
        auto data = client->request(UrlKind::Login, Json{{"grantType", "PASSWORD"}, {"account", account},
                                                          {"password", password}, {"deviceType", "PC"}});
        // The result has two layers: an error of the request, and an optional that is empty when
        // the answer carries no data. Both are checked before the tokens are read.
        ASSERT_TRUE(data.ok()) << data.error();
        ASSERT_TRUE(data->has_value());
        client->token = (**data)["token"].get<std::string>();
        client->refresh_token = (**data)["refreshToken"].get<std::string>();
        auto session = app_.session->lock();
        session->uid = uid;
        session->token = *client->token;
        session->refresh_token = *client->refresh_token;
        add_user_row(uid, true);
    }

    // Replacing drops the whole old row, so signing in a second time sets is_init back to 1 and
    // clears any stored token. exec answers with the error text, which is empty on success.
    void add_user_row(const std::string& uid, bool is_init) {
        ASSERT_EQ(db_.raw.exec("INSERT OR REPLACE INTO im_user (id, is_init) VALUES ('" + uid + "', " +
                               (is_init ? "1" : "0") + ")"),
                  "");
    }

    std::string is_init(const std::string& uid) {
        return db_.raw.value("SELECT is_init FROM im_user WHERE id = '" + uid + "'");
    }

    // The server's list for the signed-in account, as the download reads it.
    std::vector<MessageResp> server_list() {
        // Asks the server directly and so touches neither the guard nor the cache. A test can call
        // it before a sync to learn what that sync has to store.
        auto client = app_.request_client->lock();
        auto list = client->request_as<std::vector<MessageResp>>(
            UrlKind::GetMsgList, Json{{"async", true}}, std::nullopt,
            [](Json&& data) { return read_message_resp_list(std::move(data)); });
        // EXPECT is used because ASSERT returns without a value and does not compile in a function
        // that returns one. On failure the caller gets an empty list, which its own size check
        // then reports.
        EXPECT_TRUE(list.ok() && list->has_value());
        return list.ok() && *list ? **list : std::vector<MessageResp>{};
    }

    // Sends without an "id" key, so the new message carries no local id and cannot be matched to a
    // waiting row.
    MessageResp send_on_server(const std::string& room_id, const std::string& text) {
        auto client = app_.request_client->lock();
        auto sent = client->request_as<MessageResp>(
            UrlKind::SendMsg, Json{{"roomId", room_id}, {"msgType", 1}, {"body", {{"content", text}}}}, std::nullopt,
            [](Json&& data) { return read_message_resp(data); });
        EXPECT_TRUE(sent.ok() && sent->has_value()) << (sent.ok() ? "" : sent.error());
        return sent.ok() && *sent ? **sent : MessageResp{};
    }

    // Counts the rows of one account by login_uid, the account the cache belongs to, and not by
    // uid, which holds the sender.
    std::size_t stored_count(const std::string& uid) {
        return std::stoul(db_.raw.value("SELECT count(*) FROM im_message WHERE login_uid = '" + uid + "'"));
    }

    // Calls the core below the command, with plain error text and no JSON answer. Without a
    // parameter this is an ordinary run with async_data true, as the log lines checked below show.
    Result<void, std::string> sync(std::optional<SyncMessagesParam> param = std::nullopt) {
        return sync_messages_core(app_, std::move(param));
    }

    CResult<void> check(const std::string& uid, bool full_sync = false) {
        auto client = app_.request_client->lock();
        auto conn = app_.db_conn->read();
        return check_user_init_and_fetch_messages(*client, *conn, uid, true, full_sync);
    }

    bool logged(log::Level level, const std::string& message) { return logs_.has(level, kTarget, message); }

    // Members are destroyed in reverse order, so app_ lets go of its client and connection before
    // the server, the clock, the database and the log capture end. Keep app_ last.
    LogCapture logs_;
    MigratedDb db_;
    ManualClock clock_;
    std::unique_ptr<DevServerProcess> server_;
    AppData app_;
};

// ---- full and incremental downloads ----

TEST_F(MessageDownloadTest, AFullDownloadFillsTheCacheOfTheAccountAndClearsIsInit) {
    sign_in("alice", "Alice@123", kAlice);
    auto expected = server_list();
    // More than a hundred messages make the download go through more than one chunk.
    ASSERT_GT(expected.size(), 100u);

    // The one full-download test that goes through the command itself, whose answer on success is
    // JSON null.
    auto answer = sync_messages(app_, std::nullopt);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, OrderedJson(nullptr));

    EXPECT_EQ(stored_count(kAlice), expected.size());
    // Clearing the flag is what turns the next ordinary run into an incremental one.
    EXPECT_EQ(is_init(kAlice), "0");
    EXPECT_TRUE(logged(log::Level::Info, "Checking user initialization status and fetching messages, uid: 10001"));
    EXPECT_TRUE(logged(log::Level::Info, "User 10001 needs initialization, starting to fetch all messages"));
    EXPECT_TRUE(logged(log::Level::Info, "Starting to fetch all messages, uid: 10001, async_data: true"));
    EXPECT_TRUE(logged(log::Level::Info, "Messages saved to database successfully"));
    EXPECT_TRUE(logs_.has(log::Level::Info, "veko_app_lib::repository::im_user_repository",
                          "User 10001 is_init status updated to false"));

    // Every row as the server sent it, with the time block of its place in its room.
    std::stable_sort(expected.begin(), expected.end(), [](const MessageResp& a, const MessageResp& b) {
        return a.message.send_time.value_or(0) < b.message.send_time.value_or(0);
    });
    // Send time of the preceding message in each room. The time block is worked out again here,
    // independently of the download, from the list sorted oldest first.
    std::map<std::string, std::int64_t> previous;
    std::size_t checked = 0;
    for (const auto& resp : expected) {
        const std::string& room = *resp.message.room_id;
        std::optional<std::int64_t> block;
        auto it = previous.find(room);
        // The first message of a room gets 1. A later one gets its distance to the message before
        // it when that is at least ten minutes, else nothing. Times of 1000, 601000 and 1200999
        // give 1, 600000 and NULL, as the last gap is 599999.
        if (it == previous.end()) block = 1;
        else if (*resp.message.send_time - it->second >= 600000) block = *resp.message.send_time - it->second;
        // Updated for each message, with or without a block, so the gap runs from the direct
        // predecessor and not from the last message that had a block.
        previous[room] = *resp.message.send_time;

        auto rows = db_.raw.rows("SELECT uid, room_id, send_time, body, time_block, send_status, message_marks "
                                 "FROM im_message WHERE login_uid = '10001' AND id = '" + *resp.message.id + "'");
        ASSERT_EQ(rows.size(), 1u) << *resp.message.id;
        EXPECT_EQ(rows[0][0], resp.from_user.uid);
        EXPECT_EQ(rows[0][1], room);
        EXPECT_EQ(rows[0][2], std::to_string(*resp.message.send_time));
        EXPECT_EQ(rows[0][3], resp.message.body ? resp.message.body->dump() : "NULL");  // sorted keys
        EXPECT_EQ(rows[0][4], block ? std::to_string(*block) : "NULL") << *resp.message.id;
        // The local send status is not part of what the server sent; a downloaded message counts
        // as sent.
        EXPECT_EQ(rows[0][5], "success");
        ++checked;
    }
    EXPECT_EQ(checked, expected.size());
}

TEST_F(MessageDownloadTest, AnIncrementalDownloadAddsNewMessagesAndReplacesStoredOnes) {
    sign_in("alice", "Alice@123", kAlice);
    // The account row is fresh, so this first run is the full download. The one further down takes
    // the incremental path.
    ASSERT_TRUE(sync().ok());
    const std::size_t first = stored_count(kAlice);

    // Since then: a local copy went stale, another got a thumbnail, and the server got a message.
    const std::string stale = db_.raw.value("SELECT id FROM im_message WHERE login_uid = '10001' LIMIT 1");
    const std::string pictured = db_.raw.value("SELECT id FROM im_message WHERE login_uid = '10001' LIMIT 1 OFFSET 1");
    // Two kinds of local change: the status and body must give way to the server's copy, while the
    // thumbnail path, which exists only locally, must survive the replacement.
    ASSERT_EQ(db_.raw.exec("UPDATE im_message SET send_status = 'fail', body = 'stale' WHERE id = '" + stale + "';"
                           "UPDATE im_message SET thumbnail_path = '/cache/t.png' WHERE id = '" + pictured + "'"),
              "");
    // Read before the second sync, which stores the new message and would make it the newest
    // itself.
    const std::int64_t newest_before =
        std::stoll(db_.raw.value("SELECT max(send_time) FROM im_message WHERE room_id = '20001'"));
    MessageResp fresh = send_on_server("20001", "new since the last download");

    // Exactly the length of the cooldown, which is just enough: at 9,999 ms a run is still held
    // back.
    clock_.advance(10'000);
    SyncMessagesParam param;
    // Makes the log lines of this run differ from those of the first, so the checks below cannot
    // be met by the earlier lines.
    param.async_data = false;
    ASSERT_TRUE(sync(param).ok());
    EXPECT_TRUE(logged(log::Level::Info, "User 10001 incremental/offline message update, async_data: false"));
    EXPECT_TRUE(logged(log::Level::Info, "Starting to fetch all messages, uid: 10001, async_data: false"));

    // One more row and no other change in number: the messages already stored were replaced in
    // place.
    EXPECT_EQ(stored_count(kAlice), first + 1);
    EXPECT_EQ(db_.raw.value("SELECT send_status FROM im_message WHERE id = '" + stale + "'"), "success");
    EXPECT_NE(db_.raw.value("SELECT body FROM im_message WHERE id = '" + stale + "'"), "stale");
    EXPECT_EQ(db_.raw.value("SELECT thumbnail_path FROM im_message WHERE id = '" + pictured + "'"), "/cache/t.png");
    // The gap depends on the demo data and on when the test runs, so either outcome of the
    // ten-minute rule is allowed for.
    const std::int64_t gap = *fresh.message.send_time - newest_before;
    EXPECT_EQ(db_.raw.value("SELECT time_block FROM im_message WHERE id = '" + *fresh.message.id + "'"),
              gap >= 600000 ? std::to_string(gap) : "NULL");
}

// ---- the guard ----

TEST_F(MessageDownloadTest, TheCooldownHoldsBackRunsWithinTenSecondsOfTheLastCountedStart) {
    sign_in("alice", "Alice@123", kAlice);
    // The manual clock does not move during a sync, so the value read here is also the start that
    // the run records.
    const std::int64_t first_start = clock_.epoch;
    ASSERT_TRUE(sync().ok());
    // The rows are emptied between steps so that a count above zero proves a new download took
    // place.
    ASSERT_EQ(db_.raw.exec("DELETE FROM im_message"), "");

    // One millisecond short of the ten seconds. The call still succeeds, because being held back
    // is not an error.
    clock_.advance(9'999);
    ASSERT_TRUE(sync().ok());
    EXPECT_TRUE(logged(log::Level::Info, "Skip message sync due to cooldown (last=" + std::to_string(first_start) +
                                             "ms, now=" + std::to_string(clock_.epoch) + "ms, uid=10001)"));
    EXPECT_EQ(stored_count(kAlice), 0u);
    // Held back, not dropped: it runs once the cooldown ends, and only then.
    EXPECT_TRUE(logged(log::Level::Info, "Message sync held back; it runs when the hold ends, uid=10001"));
    // Real time passes while the manual clock stands still, which shows that the hold is measured
    // by the installed clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(stored_count(kAlice), 0u);
    // Brings the total to 10,000 ms. The held-back run then works in the background, so the test
    // polls for its last log line. The real-time deadline ends the wait if the line does not come,
    // and the count after it reports the failure.
    clock_.advance(1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!logged(log::Level::Info, "Held-back message sync completed, uid=10001") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(stored_count(kAlice), 0u);
    ASSERT_EQ(db_.raw.exec("DELETE FROM im_message"), "");

    // Across accounts: alice's cooldown does not hold back bob, signed in right after her; he
    // would find his rooms empty.
    sign_in("bob", "Bob@123", kBob);
    ASSERT_TRUE(sync().ok());
    EXPECT_FALSE(logged(log::Level::Info, "Skip message sync due to cooldown (last=" + std::to_string(first_start) +
                                              "ms, now=" + std::to_string(clock_.epoch) + "ms, uid=10002)"));
    EXPECT_GT(stored_count(kBob), 0u);
    // Signing in again puts alice's tokens back into the shared client and session, which held
    // bob's, and marks her row as waiting for a first download.
    sign_in("alice", "Alice@123", kAlice);

    // A full sync ignores it.
    SyncMessagesParam full;
    full.full_sync = true;
    ASSERT_TRUE(sync(full).ok());
    EXPECT_GT(stored_count(kAlice), 0u);

    // That run started a new cooldown; a monotonic time before its start is within it too.
    ASSERT_EQ(db_.raw.exec("DELETE FROM im_message"), "");
    // The elapsed time becomes -60,000 ms. That is below 10,000 and so counts as within the
    // cooldown.
    clock_.monotonic -= 60'000;
    ASSERT_TRUE(sync().ok());
    EXPECT_EQ(stored_count(kAlice), 0u);

    // The wall clock does not count: set back an hour while ten seconds pass, the run goes ahead.
    clock_.monotonic += 70'000;
    clock_.epoch -= 3'600'000;
    ASSERT_TRUE(sync().ok());
    EXPECT_GT(stored_count(kAlice), 0u);
}

// A send whose answer was never stored (the program ended first) is one message: the download
// folds the waiting row into the server's copy, found by the local id the send carried.
TEST_F(MessageDownloadTest, AnUnsentRowTheServerHoldsIsMergedIntoItsCopy) {
    sign_in("alice", "Alice@123", kAlice);
    ASSERT_TRUE(sync().ok());
    // Two local rows under local ids, alike except for status and text. Only the first id is sent
    // to the server below, so the second shows what happens to a row without a counterpart.
    ASSERT_EQ(db_.raw.exec("INSERT INTO im_message (id, uid, room_id, send_time, message_type, body, login_uid, "
                           "send_status) VALUES ('T1700000000001', '10001', '20001', 1700000000001, 1, "
                           "'{\"content\":\"lost answer\"}', '10001', 'pending'), "
                           "('T1700000000002', '10001', '20001', 1700000000002, 1, "
                           "'{\"content\":\"never sent\"}', '10001', 'fail')"),
              "");
    std::string server_id;
    {
        auto client = app_.request_client->lock();
        // The request goes out with the local id but past the command, so the server holds the
        // message while the local row remains pending.
        auto sent = client->request(UrlKind::SendMsg, Json{{"id", "T1700000000001"}, {"roomId", "20001"},
                                                           {"msgType", 1}, {"body", {{"content", "lost answer"}}}});
        ASSERT_TRUE(sent.ok() && sent->has_value());
        server_id = (**sent)["message"]["id"].get<std::string>();
    }
    clock_.advance(10'000);
    ASSERT_TRUE(sync().ok());
    // The row under the local id must be gone and the one under the server's id present. Either
    // check alone would miss a duplicate or a lost message.
    EXPECT_EQ(db_.raw.value("SELECT count(*) FROM im_message WHERE id = 'T1700000000001'"), "0");
    EXPECT_EQ(db_.raw.value("SELECT send_status FROM im_message WHERE id = '" + server_id + "'"), "success");
    // A send the server never got stays, for its retry.
    EXPECT_EQ(db_.raw.value("SELECT send_status FROM im_message WHERE id = 'T1700000000002'"), "fail");
}

TEST_F(MessageDownloadTest, ASecondRunWhileOneIsUnderWayIsSkippedNotQueued) {
    sign_in("alice", "Alice@123", kAlice);
    // Creating these tables is itself a write, so it is done before the other writer takes the
    // file.
    ASSERT_TRUE(repo::ensure_bookkeeping_tables(*db_.conn).ok());
    // Another writer holds the file, so the first run waits at its transaction's start.
    testsupport::RawDb writer(db_.file());
    // IMMEDIATE takes SQLite's write lock at once, not at the first write. Others can still read,
    // so the first run gets past its look at the account row and stops when it wants to write.
    ASSERT_EQ(writer.exec("BEGIN IMMEDIATE"), "");

    // The run needs a thread of its own because it blocks until the writer lets go.
    auto first = std::async(std::launch::async, [this] { return sync(); });
    // The second run may start only after the first holds the guard, and this log line is the sign
    // of it. Started earlier, it could win the guard itself and the roles would be swapped.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!logged(log::Level::Info, "Starting to fetch all messages, uid: 10001, async_data: true") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // A run with the client of its own (the shared one is held by the first run).
    Settings settings;
    settings.backend = {server_->base_url(), "", "veko_pc", "veko_pc_secret"};
    auto other = create_request_client(settings);
    ASSERT_TRUE(other.ok());
    // A full sync passes over the cooldown but not over the single-run guard, so both kinds must
    // be skipped. Each is skipped with success and one log line, which gives the count of 2.
    for (bool full_sync : {false, true}) {
        auto second = check_user_init_and_fetch_messages(*other, db_.conn, kAlice, true, full_sync);
        EXPECT_TRUE(second.ok());
    }
    EXPECT_EQ(logs_.count(log::Level::Info, kTarget, "Skip message sync because another sync is in progress, uid=10001"), 2);

    // The writer has to finish before the first run is awaited, or that run could not begin its
    // transaction.
    ASSERT_EQ(writer.exec("COMMIT"), "");
    auto done = first.get();
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_GT(stored_count(kAlice), 0u);
    // One save in total shows that the skipped runs were not carried out later.
    EXPECT_EQ(logs_.count(log::Level::Info, kTarget, "Messages saved to database successfully"), 1);
}

TEST_F(MessageDownloadTest, AnAccountWithoutARowDownloadsNothingAndStartsTheCooldown) {
    sign_in("alice", "Alice@123", kAlice);
    // Signing in created the row, so it is removed afterwards; session and client stay signed in.
    ASSERT_EQ(db_.raw.exec("DELETE FROM im_user"), "");
    ASSERT_TRUE(sync().ok());
    EXPECT_EQ(stored_count(kAlice), 0u);
    EXPECT_FALSE(logged(log::Level::Info, "Starting to fetch all messages, uid: 10001, async_data: true"));

    // The row is back and the account is due for a download, yet one millisecond after the earlier
    // start the call is held back. That the first call counted is visible only through this second
    // one.
    add_user_row(kAlice, true);
    clock_.advance(1);
    ASSERT_TRUE(sync().ok());
    EXPECT_EQ(stored_count(kAlice), 0u);
    // The check is logged before the cooldown is looked at, so the held-back call appears here as
    // well.
    EXPECT_EQ(logs_.count(log::Level::Info, kTarget, "Checking user initialization status and fetching messages, uid: 10001"), 2);
    EXPECT_FALSE(logged(log::Level::Info, "Starting to fetch all messages, uid: 10001, async_data: true"));
}

TEST_F(MessageDownloadTest, AnUnreadableAccountRowIsAnErrorAndStartsNoCooldown) {
    sign_in("alice", "Alice@123", kAlice);
    // SQLite keeps text in a column meant for numbers when it cannot convert it. The row therefore
    // exists but its flag cannot be read as a boolean, which is a different case from a missing
    // row.
    ASSERT_EQ(db_.raw.exec("UPDATE im_user SET is_init = 'maybe'"), "");
    auto failed = sync();
    ASSERT_FALSE(failed.ok());
    // Only the leading text is compared, since the rest comes from the database layer. The log
    // line must carry the whole error.
    EXPECT_NE(failed.error().find("Failed to query user: "), std::string::npos) << failed.error();
    EXPECT_TRUE(logs_.has(log::Level::Error, kTarget,
                          "Failed to read user 10001 before message sync: " + failed.error()));
    EXPECT_EQ(stored_count(kAlice), 0u);

    ASSERT_EQ(db_.raw.exec("UPDATE im_user SET is_init = 1"), "");
    ASSERT_TRUE(sync().ok());  // at once: the failed read did not count
    EXPECT_GT(stored_count(kAlice), 0u);
}

// ---- failures leave nothing half-stored ----

TEST_F(MessageDownloadTest, AStoreThatFailsInALaterChunkLeavesTheCacheAsItWas) {
    sign_in("alice", "Alice@123", kAlice);
    auto list = server_list();
    // The same order in which the download stores: by send time, a missing one as 0, equal times
    // as the server sent them. Otherwise index 74 would not be the 75th row stored.
    std::stable_sort(list.begin(), list.end(), [](const MessageResp& a, const MessageResp& b) {
        return a.message.send_time.value_or(0) < b.message.send_time.value_or(0);
    });
    // Makes sure that the 75th message exists and that more follow it.
    ASSERT_GT(list.size(), 120u);
    // An older copy of one message, and a refusal for the 75th row of the download (chunk 2).
    ASSERT_EQ(db_.raw.exec("INSERT INTO im_message (id, uid, room_id, login_uid, send_status, body) VALUES ('" +
                           *list[0].message.id + "', 's', 'r', '10001', 'pending', 'before')"),
              "");
    // The trigger refuses a single id and lets the other inserts through. RAISE(ABORT) supplies
    // the text that ends the expected error.
    ASSERT_EQ(db_.raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON im_message WHEN NEW.id = '" + *list[74].message.id +
                           "' BEGIN SELECT RAISE(ABORT, 'refused by test'); END"),
              "");

    auto failed = sync();
    ASSERT_FALSE(failed.ok());
    // The text grows from the inside out: the database's reason, then the batch insert, then the
    // number of the chunk.
    const std::string text = "Failed to process batch 2 of messages: Failed to batch insert messages: refused by test";
    EXPECT_EQ(failed.error(), text);
    EXPECT_TRUE(logged(log::Level::Error, "Failed to save messages to database, detailed error: " + text));
    EXPECT_TRUE(logged(log::Level::Error, "Failed to fetch all messages: " + text));
    // Just the planted row is left, and the flag is still 1, so the next run is again a full
    // download.
    EXPECT_EQ(stored_count(kAlice), 1u);
    EXPECT_EQ(db_.raw.value("SELECT body FROM im_message"), "before");
    EXPECT_EQ(is_init(kAlice), "1");

    // No cooldown: once the cause is gone the next call downloads at once.
    ASSERT_EQ(db_.raw.exec("DROP TRIGGER refuse"), "");
    ASSERT_TRUE(sync().ok());
    // Equal to the list and not one more, because the planted row was replaced by the server's
    // copy.
    EXPECT_EQ(stored_count(kAlice), list.size());
    EXPECT_EQ(is_init(kAlice), "0");
}

TEST_F(MessageDownloadTest, AServerThatFailsOrIsGoneStoresNothing) {
    sign_in("alice", "Alice@123", kAlice);
    // With the flag at 0 the run takes the incremental path, whose failure is logged with a text
    // of its own, as checked below.
    add_user_row(kAlice, false);

    // The server no longer knows the token and asks for a new sign-in.
    app_.request_client->lock()->token = "revoked";
    app_.request_client->lock()->refresh_token = "revoked";
    auto refused = sync();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "请重新登录");
    EXPECT_TRUE(logged(log::Level::Error, "Failed to update offline messages: 请重新登录"));

    server_->stop();
    // The clock has not moved since the refused run. Getting a network error and not a silent skip
    // shows that a failed download starts no cooldown.
    auto gone = sync();
    ASSERT_FALSE(gone.ok());
    // rfind with position 0 tests for a prefix; the rest of the text depends on the system.
    EXPECT_EQ(gone.error().rfind("network_error: ", 0), 0u) << gone.error();
    EXPECT_EQ(stored_count(kAlice), 0u);
}

TEST_F(MessageDownloadTest, AnExpiredTokenIsRenewedAndTheNewPairStored) {
    // Replaces the server from SetUp by one whose access tokens last 1.5 seconds. The client must
    // be rebuilt for the new address before signing in.
    server_ = std::make_unique<DevServerProcess>(std::vector<std::string>{"--demo", "--access-token-ttl-ms", "1500"});
    start(server_->base_url());
    sign_in("alice", "Alice@123", kAlice);
    const std::string old_token = *app_.request_client->lock()->token;
    // The server measures the lifetime in real time, so moving the manual clock would not expire
    // the token.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));

    // One call covers the refusal, the renewal and the repeated request; the caller sees only the
    // success.
    ASSERT_TRUE(sync().ok());
    const std::string new_token = *app_.request_client->lock()->token;
    const std::string new_refresh = *app_.request_client->lock()->refresh_token;
    EXPECT_NE(new_token, old_token);
    // Signing in wrote no token into the row, so the value found here can only have come from the
    // sync.
    EXPECT_EQ(db_.raw.value("SELECT token FROM im_user WHERE id = '10001'"), new_token);
    // The log line gives the lengths of the two tokens and not their text.
    EXPECT_TRUE(logs_.has(log::Level::Info, "veko_app_lib::command::token_helper",
                          "[TOKEN_PERSIST] SUCCESS: tokens saved for uid: 10001, token_len: " +
                              std::to_string(new_token.size()) + ", refresh_len: " + std::to_string(new_refresh.size())));
    EXPECT_GT(stored_count(kAlice), 0u);
}

// ---- what the bookkeeping keeps out ----

TEST_F(MessageDownloadTest, DeletedMessagesAndClearedRoomsAreNotBroughtBack) {
    sign_in("alice", "Alice@123", kAlice);
    auto list = server_list();
    std::string deleted_id;
    std::int64_t room_2_newest = 0;
    std::size_t room_2_count = 0;
    for (const auto& r : list) {
        // Gathers the newest time and the size of room 20002, and takes the first message outside
        // it as the deleted one. Keeping the two apart means no message is excluded for both
        // reasons.
        if (*r.message.room_id == "20002") {
            room_2_newest = std::max(room_2_newest, *r.message.send_time);
            ++room_2_count;
        } else if (deleted_id.empty()) {
            deleted_id = *r.message.id;
        }
    }
    ASSERT_GT(room_2_count, 0u);
    // The tables must exist before the records are inserted. The inserts name no columns, so their
    // values have to follow the tables' column order.
    ASSERT_TRUE(repo::ensure_bookkeeping_tables(*db_.conn).ok());
    ASSERT_EQ(db_.raw.exec("INSERT INTO im_deleted_message VALUES ('" + deleted_id + "', 'x', '10001', 1);"
                           "INSERT INTO im_room_clear_record VALUES ('20002', '10001', " +
                           std::to_string(room_2_newest) + ", NULL)"),
              "");

    ASSERT_TRUE(sync().ok());
    // The clear record carries the time of the room's newest message, and that message is kept out
    // as well, so the limit is inclusive. The further 1 is the deleted message.
    EXPECT_EQ(stored_count(kAlice), list.size() - room_2_count - 1);
    EXPECT_EQ(db_.raw.value("SELECT count(*) FROM im_message WHERE room_id = '20002' OR id = '" + deleted_id + "'"), "0");
}

TEST_F(MessageDownloadTest, ASyncForAnotherUidThanTheSignedInOneIsRefused) {
    sign_in("alice", "Alice@123", kAlice);
    // Bob gets a row that is due for a download, so a missing row cannot be the reason why nothing
    // is stored.
    add_user_row(kBob, true);
    SyncMessagesParam param;
    param.uid = kBob;
    auto refused = sync_messages(app_, param);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Refused to sync messages: uid 10002 is not the signed-in user");
    EXPECT_TRUE(logs_.has(log::Level::Warn, kTarget, "Refusing message sync for uid 10002: uid 10001 is signed in"));
    EXPECT_EQ(db_.raw.value("SELECT count(*) FROM im_message"), "0");

    // The signed-in uid itself, or an empty one, is the signed-in user.
    param.uid = "";
    // It runs at once although the clock stands still, so the refusal did not start a cooldown.
    ASSERT_TRUE(sync_messages(app_, param).ok());
    EXPECT_GT(stored_count(kAlice), 0u);
    EXPECT_EQ(stored_count(kBob), 0u);
}

// ---- lists no real server sends ----

class ScriptedListTest : public MessageDownloadTest {
protected:
    // Left empty so that no server process is started. Each test calls serve first, which does the
    // set-up with its own list; the inherited TearDown still applies.
    void SetUp() override {}

    // Starts a server that answers with the given list and signs alice in without a login. The
    // handler reads list_json_ when a request comes in, so a test that serves a second list drops
    // peer_ first.
    void serve(std::string list_json) {
        list_json_ = std::move(list_json);
        peer_ = std::make_unique<testsupport::ScriptedHttpServer>([this](const testsupport::ScriptedRequest& r) {
            if (r.path == "/im/chat/msg/list")
                return testsupport::ScriptedReply::json(R"({"success":true,"code":200,"msg":"ok","data":)" + list_json_ + "}");
            // Any other path is answered as a failure, so a download that came to need a further
            // request would show up as an error.
            return testsupport::ScriptedReply::json(R"({"success":false,"code":404,"msg":"not here"})");
        });
        start(peer_->base_url());
        app_.session->lock()->uid = kAlice;
        app_.request_client->lock()->token = "t";
        // Sets the flag back to 1, so each served list meets an account waiting for its first
        // download.
        add_user_row(kAlice, true);
    }

    // The content is pasted into the JSON without escaping, so it must hold no quotes or
    // backslashes. All records share one room, which makes their time blocks depend on each other.
    static std::string record(const std::string& id, std::int64_t send_time, const std::string& content) {
        return R"({"fromUser":{"uid":"10002"},"message":{"id":")" + id + R"(","roomId":"20001","type":1,"body":{"content":")" +
               content + R"("},"sendTime":)" + std::to_string(send_time) + "}}";
    }

    std::string list_json_;
    std::unique_ptr<testsupport::ScriptedHttpServer> peer_;
};

TEST_F(ScriptedListTest, OneMessageTwiceWithinOrAcrossChunksIsStoredOnceAsTheLaterRow) {
    std::string list = "[";
    for (int i = 1; i <= 60; ++i) {
        std::string id = std::to_string(i);
        // Rows 10 and 57 take the ids of rows 3 and 5, so 60 records hold 58 different ids. Send
        // times rise by one per row, so the later place in the list is also the later message.
        if (i == 10) id = "3";   // twice in the first chunk
        if (i == 57) id = "5";   // once in each chunk
        list += (i > 1 ? "," : "") + record(id, 1000 + i, "row " + std::to_string(i));
    }
    serve(list + "]");

    ASSERT_TRUE(sync().ok());
    EXPECT_EQ(stored_count(kAlice), 58u);
    // The later record wins both when the repeat is in the same chunk and when the earlier copy
    // was stored by a chunk before it.
    EXPECT_EQ(db_.raw.value("SELECT body FROM im_message WHERE id = '3'"), R"({"content":"row 10"})");
    EXPECT_EQ(db_.raw.value("SELECT body FROM im_message WHERE id = '5'"), R"({"content":"row 57"})");
    EXPECT_EQ(is_init(kAlice), "0");

    // Downloading the same list again does not fail either.
    clock_.advance(10'000);
    ASSERT_TRUE(sync().ok());
    EXPECT_EQ(stored_count(kAlice), 58u);
}

TEST_F(ScriptedListTest, ListEdgeCases) {
    // What one list must lead to. The first two cases differ in is_init: null means no data came,
    // so the download is still due, while an empty list is a complete download and clears the
    // flag.
    struct Case {
        const char* list;
        bool ok;
        std::size_t stored;
        const char* is_init_after;
        const char* error;
    } cases[] = {
        {"null", true, 0, "1", ""},
        {"[]", true, 0, "0", ""},
        {R"([{"message":{"id":"1"}}])", false, 0, "1",
         "network_error: error decoding response body: missing field `fromUser`"},
        // A key given twice is refused at every level below the envelope.
        {R"([{"fromUser":{"uid":"10002","uid":"10003"},"message":{"id":"1"}}])", false, 0, "1",
         "network_error: error decoding response body: duplicate field `uid`"},
        {R"([{"fromUser":{"uid":"1"},"fromUser":{"uid":"2"},"message":{"id":"1"}}])", false, 0, "1",
         "network_error: error decoding response body: duplicate field `fromUser`"},
        {R"([{"fromUser":{"uid":"1"},"message":{"id":"1","id":"2"}}])", false, 0, "1",
         "network_error: error decoding response body: duplicate field `id`"},
        {R"([{"fromUser":{"uid":"1"},"message":{"id":"1","body":{"a":{"b":1,"b":2}}}}])", false, 0, "1",
         "network_error: error decoding response body: duplicate field `b`"},
        {R"([{"fromUser":{"uid":"1"},"message":{"id":"1","messageMarks":{"1":{"count":1,"count":2,"userMarked":true}}}}])",
         false, 0, "1", "network_error: error decoding response body: duplicate field `count`"},
        // The array forms, read through the general reader, refuse it too.
        {R"([[null,null,null,null,{"uid":"1","uid":"2"},{"id":"1"},null,null]])", false, 0, "1",
         "network_error: error decoding response body: duplicate field `uid`"},
        {R"([{"fromUser":{"uid":"1"},"message":{"id":"1","type":256}}])", false, 0, "1",
         "network_error: error decoding response body: invalid value: integer `256`, expected u8"},
        {R"([{"fromUser":{"uid":"1"},"message":{"id":"1","sendTime":1.5}}])", false, 0, "1",
         "network_error: error decoding response body: invalid type: floating point `1.5`, expected i64"},
        {R"([[null,null,null,null,["1",null],{"id":"7","roomId":"20001"},null,null]])", true, 1, "0", ""},
    };
    for (const auto& c : cases) {
        // serve also renews the account row, so the flag starts at 1 in each case.
        serve(c.list);
        auto r = sync();
        EXPECT_EQ(r.ok(), c.ok) << c.list;
        if (!r.ok()) {
            EXPECT_EQ(r.error(), c.error);
        }
        // Counts are not reset between cases. This works because only the last case stores a row;
        // a case added after it would find that row still there.
        EXPECT_EQ(stored_count(kAlice), c.stored) << c.list;
        EXPECT_EQ(is_init(kAlice), c.is_init_after) << c.list;
        // The old server goes before the next list is set. The cooldown is cleared because the
        // clock stands still and a successful case would hold back the one after it.
        peer_.reset();
        reset_message_sync_cooldown();
    }
}

TEST_F(ScriptedListTest, ALargeDownloadBuildsTheCachesIndexesAndCountsAfresh) {
    // Some rows before, then a download much larger than them: stored with the indexes built
    // again afterwards, which must leave them and the counts exactly as keeping them in step would.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(db_.raw.exec("INSERT INTO im_message (id, uid, room_id, send_time, login_uid, send_status) VALUES ('old" +
                               std::to_string(i) + "', 's', '20001', 1, '" + kAlice + "', 'success')"),
                  "");
    // 6,000 messages spread over the seven rooms r0 to r6, next to the 20 old rows in room 20001.
    // None of the new ids equals an old one, so 6,020 rows must result.
    std::string list = "[";
    for (int i = 1; i <= 6000; ++i)
        list += (i > 1 ? "," : "") + std::string(R"({"fromUser":{"uid":"1"},"message":{"id":")") + std::to_string(i) +
                R"(","roomId":"r)" + std::to_string(i % 7) + R"(","sendTime":)" + std::to_string(1000 + i) + "}}";
    serve(list + "]");
    // Collects the names and definitions of the indexes and of the objects around the room counts.
    // Sorting by name keeps the text the same when they are created again in another order.
    auto sql_of = [&] {
        return db_.raw.value("SELECT group_concat(name || ':' || sql, ';') FROM (SELECT name, sql FROM sqlite_master "
                             "WHERE name LIKE 'idx_im_message%' OR name LIKE 'im_message_room_count%' ORDER BY name)");
    };
    const std::string before = sql_of();
    ASSERT_TRUE(sync().ok());
    EXPECT_EQ(sql_of(), before);
    EXPECT_EQ(stored_count(kAlice), 6020u);
    // Compares the kept counts with a count made from the messages themselves. Rooms with a count
    // of zero are left out because the grouping yields no line for them.
    EXPECT_EQ(db_.raw.value("SELECT group_concat(room_id || '=' || message_count) FROM (SELECT * FROM im_message_room_count "
                            "WHERE message_count > 0 ORDER BY room_id)"),
              db_.raw.value("SELECT group_concat(room_id || '=' || n) FROM (SELECT room_id, count(*) AS n FROM im_message "
                            "GROUP BY login_uid, room_id ORDER BY room_id)"));
}

TEST_F(ScriptedListTest, ALongListFailsOnItsFirstBadRecordWhateverThreadReadsIt) {
    // Long enough to be read by several threads; the later thread's record fails too.
    auto list_with = [](std::initializer_list<std::pair<int, const char*>> bad) {
        // Builds 12,000 records and swaps in the given text at the given positions, counted from
        // 1.
        std::string list = "[";
        for (int i = 1; i <= 12000; ++i) {
            std::string rec = record(std::to_string(i), 1000 + i, "m");
            for (const auto& [at, text] : bad)
                if (at == i) rec = text;
            list += (i > 1 ? "," : "") + rec;
        }
        return list + "]";
    };
    // The two records fail for different reasons, so the error tells which was reported. The one
    // at 11,000 may be reached first by its thread, yet the answer must be the failure at 2,000.
    serve(list_with({{2000, R"({"message":{"id":"x"}})"},
                     {11000, R"({"fromUser":{"uid":"1","uid":"2"},"message":{"id":"y"}})"}}));
    auto failed = sync();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "network_error: error decoding response body: missing field `fromUser`");
    EXPECT_EQ(stored_count(kAlice), 0u);

    peer_.reset();
    reset_message_sync_cooldown();
    // The same length without bad records: reading in parts must lose or repeat none of the
    // 12,000.
    serve(list_with({}));
    ASSERT_TRUE(sync().ok());
    EXPECT_EQ(stored_count(kAlice), 12000u);
}

TEST_F(ScriptedListTest, BodiesAreStoredAsTheGeneralWriterWritesThem) {
    // The direct reader and the general JSON writer give one stored text for every kind of value.
    const std::vector<std::string> bodies = {
        R"({"z":1,"a":[1,-2,18446744073709551615,1.5,-0.0,2.50,1e300],"M":{"y":"\u00e9\"\\\n\u0001/","x":null},"é":true})",
        R"("just text")", R"(42)", R"([{"b":2,"a":1}])", R"({"big":123456789012345678901234567890})", R"({})"};
    // Each body travels in a message whose id is its index, by which its row is found again below.
    std::string list = "[";
    for (std::size_t i = 0; i < bodies.size(); ++i)
        list += (i ? "," : "") + std::string(R"({"fromUser":{"uid":"1"},"message":{"id":")") + std::to_string(i) +
                R"(","roomId":"r","body":)" + bodies[i] + "}}";
    serve(list + "]");
    auto synced = sync();
    ASSERT_TRUE(synced.ok()) << synced.error();
    // The expected text comes from parsing and writing the body with the general writer: keys
    // sorted, 2.50 shortened to 2.5, and the 30-digit integer, too large for 64 bits, as a
    // floating point number.
    for (std::size_t i = 0; i < bodies.size(); ++i)
        EXPECT_EQ(db_.raw.value("SELECT body FROM im_message WHERE id = '" + std::to_string(i) + "'"),
                  Json::parse(bodies[i]).dump(-1, ' ', false, Json::error_handler_t::replace))
            << bodies[i];
}

TEST_F(ScriptedListTest, ABodyFromTheServerNamesNoLocalFile) {
    // Another user's picture whose body names files of this computer, one of them a private
    // picture in this account's own folder; in both record forms (the direct and the general
    // reader). Neither the row nor the body the page reads keeps any of them.
    testsupport::TempDir data;
    // This folder is set for the whole process and not for this fixture, so it has to be taken
    // back within the test.
    repo::set_media_data_folder(data.path());
    // The path lies inside the folder of the signed-in account, so a check that merely asked
    // whether a file belongs to the account would let it through.
    const std::string own = (data / "userData" / kAlice / "20001" / "private.jpg").string();
    const std::string body = R"({"url":"https://files.example/a.jpg","thumbnailPath":")" + own + R"(","thumbnail_path":")" +
                             own + R"(","localPath":"/etc/passwd","path":")" + own + R"("})";
    serve(R"([{"fromUser":{"uid":"10002"},"message":{"id":"1","roomId":"20001","type":2,"body":)" + body +
          R"(}},[null,null,null,null,{"uid":"10002"},{"id":"2","roomId":"20001","type":2,"body":)" + body +
          R"(},null,null]])");
    auto synced = sync();
    // Reset before the first assertion, because a failing ASSERT leaves the test and the folder
    // would stay set for later ones.
    repo::set_media_data_folder({});
    ASSERT_TRUE(synced.ok()) << synced.error();
    for (const char* id : {"1", "2"}) {
        // Of the five keys only the web address is left. The row's own thumbnail column must be
        // empty too, since it could otherwise have been filled from the body.
        EXPECT_EQ(db_.raw.value(std::string("SELECT body FROM im_message WHERE id = '") + id + "'"),
                  R"({"url":"https://files.example/a.jpg"})")
            << id;
        EXPECT_EQ(db_.raw.value(std::string("SELECT thumbnail_path FROM im_message WHERE id = '") + id + "'"), "NULL")
            << id;
    }
}

TEST_F(MessageDownloadTest, TheTimeLimitStopsARunningStatement) {
    // A store whose single chunk would run for long: the limit cuts the statement itself short.
    ASSERT_TRUE(repo::ensure_bookkeeping_tables(*db_.conn).ok());
    // Each insert first counts to 200 million inside the trigger, so a single statement runs far
    // beyond the limit. A limit looked at only between chunks would come too late.
    ASSERT_EQ(db_.raw.exec("CREATE TRIGGER slow BEFORE INSERT ON im_message BEGIN "
                           "SELECT count(*) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                           "WHERE i < 200000000) SELECT i FROM n); END;"),
              "");
    std::vector<repo::MessageRow> rows;
    for (int i = 0; i < 3; ++i) rows.push_back(testsupport::message_row(std::to_string(i), "r1", "u", 5));
    // The save works inside a transaction begun by the test, and the same lease is used at the end
    // to try the connection again.
    auto lease = (*db_.conn).begin();
    ASSERT_TRUE(lease.ok());
    const auto started = std::chrono::steady_clock::now();
    auto saved = repo::save_messages_in_batches(*lease, rows, std::chrono::milliseconds(200));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().display(), "Batch save messages operation timeout, please check database connection status");
    // A wide margin over the 200 ms, so that a slow machine passes while an insert that ran on is
    // still noticed.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(logs_.has(log::Level::Error, "veko_app_lib::repository::im_message_repository", "Batch save messages timeout"));
    // The connection works again once the limit is lifted.
    EXPECT_TRUE(lease->execute("SELECT 1").ok());
}

TEST_F(ScriptedListTest, RowsWithoutASendTimeComeFirstAndKeepTheServersTimeBlock) {
    // The message without a time arrives second but sorts first, as its time counts as 0. The
    // others lie at 2000, 602000 and 1201999 in the same room.
    serve("[" + record("2", 2000, "b") + R"(,{"fromUser":{"uid":"1"},"message":{"id":"1","roomId":"20001"},"timeBlock":77})" +
          "," + record("3", 2000 + 600000, "c") + "," + record("4", 2000 + 600000 + 599999, "d") + "]");
    ASSERT_TRUE(sync().ok());
    auto rows = db_.raw.rows("SELECT id, time_block FROM im_message ORDER BY id");
    ASSERT_EQ(rows.size(), 4u);
    // Without a send time no gap can be computed, so the server's own value of 77 is kept.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "77"}));
    // Gets 1 as the first timed message of the room. Had the untimed row counted as its
    // predecessor at time 0, the gap of 2000 would have given NULL.
    EXPECT_EQ(rows[1], (std::vector<std::string>{"2", "1"}));
    // 602000 - 2000 is exactly 600000, and the limit itself already makes a block.
    EXPECT_EQ(rows[2], (std::vector<std::string>{"3", "600000"}));
    // 1201999 - 602000 is 599999, one millisecond too little for a block.
    EXPECT_EQ(rows[3], (std::vector<std::string>{"4", "NULL"}));
}

}  // namespace
}  // namespace veko
