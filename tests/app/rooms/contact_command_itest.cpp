// The conversation list and hiding a conversation, against the real stand-in server (and a
// scripted peer for replies it never gives): cache first with a background refresh, the store of
// a whole list in one transaction, and the local hide flag.

#include "command/contact_command.h"

#include <gtest/gtest.h>

#include "repository/im_contact_repository.h"
#include "rooms/rooms_fixture.h"
#include "support/scripted_http_server.h"

namespace veko {
namespace {

using testsupport::eventually;
using testsupport::LogCapture;
using testsupport::ScriptedHttpServer;
using testsupport::ScriptedReply;
using testsupport::ScriptedRequest;
using testsupport::SignedInState;

// The log checks name the target as well as the text, which tells a line logged by the command
// from one logged by the repository below it.
constexpr const char* kTarget = "veko_app_lib::command::contact_command";
constexpr const char* kRepoTarget = "veko_app_lib::repository::im_contact_repository";
namespace repo = repository::im_contact_repository;

// Keeps the order of the list, so comparing the result also checks how the conversations are
// sorted. A record without roomId throws here instead of being passed over.
std::vector<std::string> room_ids(const OrderedJson& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.at("roomId").get<std::string>());
    return out;
}

// Reads the table directly instead of through the command, because a list call on a filled cache
// also starts a refresh that could change the row being checked. The default uid is the account
// that alice signs in to.
class ContactsTest : public testsupport::DemoServerTest {
protected:
    std::string cached(const std::string& column, const std::string& room, const std::string& uid = "10001") {
        return state.value("SELECT " + column + " FROM im_contact WHERE room_id = '" + room + "' AND login_uid = '" + uid + "'");
    }
    std::string count(const std::string& uid = "10001") {
        return state.value("SELECT COUNT(*) FROM im_contact WHERE login_uid = '" + uid + "'");
    }
};

TEST_F(ContactsTest, AnEmptyCacheIsFilledFromTheServerThenAnsweredFromTheCache) {
    state.sign_in("alice", "Alice@123");
    // With no rows for this login the call has to wait for the server, so this answer holds
    // fetched data.
    auto first = list_contacts_command(state.data);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(room_ids(*first), (std::vector<std::string>{"30001", "20001", "20002", "20004"}));
    const OrderedJson& group = (*first)[0];
    EXPECT_EQ(group.at("name"), "Veko 开发组");
    EXPECT_EQ(group.at("top"), true);
    EXPECT_EQ(group.at("unreadCount"), 4);
    EXPECT_EQ(group.at("remark"), "开发组");
    EXPECT_EQ((*first)[1].at("detailId"), "10002");
    EXPECT_EQ((*first)[1].at("name"), "李博文");
    // The exact size catches an added key as well as a lost one.
    EXPECT_EQ(group.size(), 20u) << "every key, never login_uid";
    EXPECT_TRUE(log.has(log::Level::Info, kTarget, "Querying all conversation list:"));
    EXPECT_TRUE(log.has(log::Level::Info, kRepoTarget, "Querying database to get all conversations"));
    EXPECT_TRUE(log.has(log::Level::Info, kTarget, "No local contacts, fetching from network"));
    // No polling is needed here: a foreground fetch stores its rows before it returns.
    EXPECT_EQ(count(), "4");

    // The cache answers as it is; the refresh shows at the next call. Another account's rows stay.
    ASSERT_EQ(state.exec("UPDATE im_contact SET contact_name = 'stale' WHERE room_id = '20001'"), "");
    // The same room under a second login. The refresh deletes and rewrites rows by login, so this
    // one shows whether it reaches too far.
    ASSERT_EQ(state.exec("INSERT INTO im_contact (id, detail_id, room_id, login_uid) VALUES ('x', 'd', '20001', '10002')"), "");
    auto second = list_contacts_command(state.data);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second->size(), 4u);
    EXPECT_TRUE(log.has(log::Level::Info, kTarget, "Returning 4 contacts from local SQLite"));
    // Finding the altered name proves that the answer came from the table and did not wait for the
    // refresh that the same call started.
    bool saw_stale = false;
    for (const auto& c : *second) saw_stale = saw_stale || c.at("name") == "stale";
    EXPECT_TRUE(saw_stale);
    // The refresh runs on its own, so its result has to be polled for. This wait must come before
    // the two checks below, which would otherwise pass simply because nothing had been rewritten
    // yet.
    ASSERT_TRUE(eventually([&] { return cached("contact_name", "20001") == "李博文"; })) << "background refresh";
    EXPECT_EQ(count("10002"), "1");
    EXPECT_EQ(cached("detail_id", "20001", "10002"), "d");
}

TEST_F(ContactsTest, HideAndShowGoToTheServerAndTheCachedRow) {
    state.sign_in("alice", "Alice@123");
    // Fills the cache first, since hiding updates an existing row and does not create one.
    ASSERT_TRUE(list_contacts_command(state.data).ok());

    ASSERT_TRUE(hide_contact_command({"20002", true}, state.data).ok());
    EXPECT_EQ(cached("hide", "20002"), "1");
    EXPECT_TRUE(log.has(log::Level::Info, kTarget, "Hide contact: room_id=20002, hide=true"));
    EXPECT_TRUE(log.has(log::Level::Info, kRepoTarget, "Updating contact hide status: room_id=20002, hide=true, login_uid=10001"));
    EXPECT_TRUE(log.has(log::Level::Info, kRepoTarget, "Successfully updated contact hide status"));
    // Answered from the cache, so the flag seen here is the one written locally.
    auto cached_list = list_contacts_command(state.data);
    ASSERT_TRUE(cached_list.ok());
    for (const auto& c : *cached_list) {
        if (c.at("roomId") == "20002") {
            EXPECT_EQ(c.at("hide"), true);
        }
    }

    // The server keeps it too: a fresh fetch brings it back.
    auto fetched = fetch_and_store_contacts(state.data.db_conn, state.data.request_client, "10001");
    ASSERT_TRUE(fetched.ok());
    // Calling the fetch directly bypasses the cache, so a hide flag of true here can only come
    // from the server's reply.
    for (const auto& c : *fetched) {
        if (c.room_id == "20002") {
            EXPECT_EQ(c.hide, true);
        }
    }

    ASSERT_TRUE(hide_contact_command({"20002", false}, state.data).ok());
    EXPECT_EQ(cached("hide", "20002"), "0");
}

TEST_F(ContactsTest, HidingWithoutACachedRowOrWithoutRightsWritesNothing) {
    state.sign_in("alice", "Alice@123");
    // Nothing is cached yet: the server accepts the change, the local update matches no row, and
    // the command still succeeds with null. Only the success line in the log is missing.
    auto done = hide_contact_command({"20004", true}, state.data);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_TRUE(done->is_null());
    EXPECT_FALSE(log.has(log::Level::Info, kRepoTarget, "Successfully updated contact hide status"));
    EXPECT_EQ(count(), "0");

    // Rows are needed from here on, so that the refusals below have something they could wrongly
    // change.
    ASSERT_TRUE(list_contacts_command(state.data).ok());
    // A room that is not in alice's list. The server's own message reaches the caller unchanged,
    // and the log adds a prefix to it.
    auto not_mine = hide_contact_command({"20003", true}, state.data);
    ASSERT_FALSE(not_mine.ok());
    EXPECT_EQ(not_mine.error(), "你不是该会话的成员");
    EXPECT_TRUE(log.has(log::Level::Error, kTarget, "Failed to hide contact: 你不是该会话的成员"));

    // Replaces both tokens with values the server does not know, so renewing the sign-in fails too
    // and the caller is told to sign in again.
    state.set_client_pair(std::string("revoked"), std::string("none"));
    auto relogin = hide_contact_command({"20001", true}, state.data);
    ASSERT_FALSE(relogin.ok());
    EXPECT_EQ(relogin.error(), "请重新登录");
    // The local flag is written after the server agrees, so a failed call leaves it at 0.
    EXPECT_EQ(cached("hide", "20001"), "0");
}

// Replies of a scripted peer, by path.
class ScriptedContactsTest : public ::testing::Test {
protected:
    // The handler looks up the reply at the time of the request, so a test can change the script
    // between calls. A path without a script gets a body with code 404.
    ScriptedContactsTest()
        : peer([this](const ScriptedRequest& r) {
              std::lock_guard lock(mutex);
              auto it = replies.find(r.path);
              return it == replies.end() ? ScriptedReply::json(R"({"code":404,"msg":"none"})") : it->second;
          }),
          state(peer.base_url()) {
        // The same uid is written into put_cached() and ids(), so all three have to change
        // together.
        state.sign_in_as("10001");
        state.set_client_pair(std::string("t"), std::string("r"));
    }
    // The lock is shared with the handler, because a background refresh may be asking for a reply
    // while the test replaces it.
    void reply(const std::string& path, ScriptedReply r) {
        std::lock_guard lock(mutex);
        replies[path] = std::move(r);
    }
    // Sets just the four columns these tests need. A failed ASSERT here leaves this helper, not
    // the test that called it.
    void put_cached(const std::string& id, const std::string& room) {
        ASSERT_EQ(state.exec("INSERT INTO im_contact (id, detail_id, room_id, login_uid) VALUES ('" + id + "', 'd', '" +
                             room + "', '10001')"),
                  "");
    }
    bool logged(const std::string& part) const { return testsupport::logged(log, part); }
    // Each id is followed by a space, so two rows read "old1 old2 " and an empty table reads "".
    std::string ids() {
        std::string out;
        for (const auto& row : state.rows("SELECT id FROM im_contact WHERE login_uid = '10001' ORDER BY id")) out += row[0] + " ";
        return out;
    }

    // The order of these members matters: the mutex and the replies are built before the peer
    // whose handler uses them, and are destroyed after it.
    LogCapture log;
    std::mutex mutex;
    std::map<std::string, ScriptedReply> replies;
    ScriptedHttpServer peer;
    SignedInState state;
};

TEST_F(ScriptedContactsTest, ForegroundFailuresAreAnsweredAndStoreNothing) {
    const std::string path = "/im/chat/contact/list";
    const std::string ok = R"({"id":"c1","detailId":"d","roomId":"r1"})";
    struct Case {
        const char* title;
        std::string body;
        std::string error;
    };
    // One bad record rejects the whole list, even when a good one comes first. The two equal
    // records decode well and fail later, at the table's unique key of id and login_uid, which
    // must also undo the first insert.
    const Case cases[] = {
        {"no data", R"({"code":200,"data":null})", "Failed to get contact data"},
        {"a record without roomId", R"({"code":200,"data":[)" + ok + R"(,{"id":"c2","detailId":"d"}]})",
         "network_error: error decoding response body: missing field `roomId`"},
        {"a key twice in a record", R"({"code":200,"data":[{"id":"c2","detailId":"d","roomId":"r","top":true,"top":false}]})",
         "network_error: error decoding response body: duplicate field `top`"},
        {"two records with one id", R"({"code":200,"data":[)" + ok + "," + ok + "]}",
         "[src/command/contact_command:97] Failed to save contact data to local database: Failed to batch insert "
         "contact data: UNIQUE constraint failed: im_contact.id, im_contact.login_uid"},
        {"sign in again", R"({"code":401,"msg":"expired"})", "请重新登录"},
        {"another code", R"({"code":500,"msg":"服务器繁忙"})", "服务器繁忙"},
    };
    // The cases can share one fixture because none of them leaves a row behind; a single stored
    // row would turn the next call into a cache answer that succeeds.
    for (const auto& c : cases) {
        reply(path, ScriptedReply::json(c.body));
        auto answer = list_contacts_command(state.data);
        ASSERT_FALSE(answer.ok()) << c.title;
        EXPECT_EQ(answer.error(), c.error) << c.title;
        EXPECT_TRUE(logged("Failed to get contact list: " + c.error)) << c.title;
        EXPECT_EQ(ids(), "") << c.title;
    }
}

TEST_F(ScriptedContactsTest, AnEmptyListChangesNothingAndAFailedStoreKeepsTheOldRows) {
    const std::string path = "/im/chat/contact/list";
    reply(path, ScriptedReply::json(R"({"code":200,"data":[]})"));
    auto empty = list_contacts_command(state.data);
    ASSERT_TRUE(empty.ok());
    // An empty list is a success, unlike "data":null, which is reported as an error.
    EXPECT_EQ(empty->dump(), "[]");
    ASSERT_TRUE(list_contacts_command(state.data).ok());
    EXPECT_EQ(peer.requests_to(path).size(), 2u) << "nothing cached, so every call asks the server";

    put_cached("old1", "r1");
    put_cached("old2", "r2");
    auto cached = list_contacts_command(state.data);
    ASSERT_TRUE(cached.ok());
    // The third request comes from the background refresh, since two rows are now cached and the
    // call itself has already been answered.
    ASSERT_TRUE(eventually([&] { return peer.requests_to(path).size() == 3; }));
    // The peer has seen the request, but the client may still be handling the reply. As the
    // expected outcome is no change, there is nothing to poll for, and a short pause gives a wrong
    // delete time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ids(), "old1 old2 ") << "an empty list keeps the cache";

    const std::string dup = R"({"id":"n1","detailId":"d","roomId":"r"})";
    reply(path, ScriptedReply::json(R"({"code":200,"data":[)" + dup + "," + dup + "]}"));
    // Called directly so that the error comes back to the test; through the command, with rows
    // cached, it would reach only the log.
    auto stored = fetch_and_store_contacts(state.data.db_conn, state.data.request_client, "10001");
    ASSERT_FALSE(stored.ok());
    // rfind with position 0 tests for a prefix, which leaves the database's own wording at the end
    // open.
    EXPECT_EQ(stored.error().display().rfind("[src/command/contact_command:97] Failed to save contact data to local "
                                             "database: Failed to batch insert contact data: ", 0),
              0u);
    // By the time the second "n1" fails, the old rows are deleted and the first "n1" is inserted;
    // both steps are undone together.
    EXPECT_EQ(ids(), "old1 old2 ") << "rolled back";

    // In the background a failure is only logged.
    ASSERT_TRUE(list_contacts_command(state.data).ok());
    // The cached rows survived, so the call before this succeeds and the same store failure
    // appears in the log alone.
    ASSERT_TRUE(eventually([&] { return logged("Background contact sync failed: [src/command/contact_command:97]"); }));
}

TEST_F(ScriptedContactsTest, ARepeatedKeyInsideAnUnknownKeyIsSkippedAndAnUnreadableCacheIsReplaced) {
    // The repeated "a" sits inside a key that is not read, so it does no harm; a repeated "top" in
    // the record itself is an error.
    reply("/im/chat/contact/list",
          ScriptedReply::json(R"({"code":200,"data":[{"id":"c1","detailId":"d","roomId":"r1","x":{"a":1,"a":2}}]})"));
    // A cached row that cannot be decoded counts as no cache.
    ASSERT_EQ(state.exec("INSERT INTO im_contact (id, detail_id, room_id, contact_type, login_uid) "
                         "VALUES ('bad', 'd', 'r', 'text', '10001')"),
              "");
    // The row with a text contact_type fails to load, which sends the call to the server in the
    // foreground instead of returning an error.
    auto answer = list_contacts_command(state.data);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(room_ids(*answer), std::vector<std::string>{"r1"});
    // The unreadable row is gone as well, because the replacement deletes by login and does not
    // have to decode the old rows.
    EXPECT_EQ(ids(), "c1 ");
    EXPECT_TRUE(log.has(log::Level::Info, kTarget, "No local contacts, fetching from network"));
}

TEST_F(ScriptedContactsTest, HideAcceptsTrueOrFalseButNotNothing) {
    const std::string path = "/im/chat/setHide";
    put_cached("c1", "r1");
    // A false from the server still counts as done: what matters is that a boolean came back, not
    // its value. The local flag takes the value from the request, here true.
    reply(path, ScriptedReply::json(R"({"code":200,"data":false})"));
    ASSERT_TRUE(hide_contact_command({"r1", true}, state.data).ok());
    EXPECT_EQ(state.value("SELECT hide FROM im_contact WHERE id = 'c1'"), "1");
    ASSERT_EQ(peer.requests_to(path).size(), 1u);
    // Compares the body as text, so the order of the keys is checked too.
    EXPECT_EQ(peer.requests_to(path)[0].body, R"({"roomId":"r1","hide":true})");

    // Null decodes well but counts as a refusal with the command's own message. The request asked
    // for false, so a flag still at 1 shows that nothing was written.
    reply(path, ScriptedReply::json(R"({"code":200,"data":null})"));
    auto refused = hide_contact_command({"r1", false}, state.data);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Failed to hide contact");
    EXPECT_EQ(state.value("SELECT hide FROM im_contact WHERE id = 'c1'"), "1");

    // An object is neither a boolean nor null, so this fails while decoding and is reported as a
    // network error.
    reply(path, ScriptedReply::json(R"({"code":200,"data":{"ok":true}})"));
    auto unreadable = hide_contact_command({"r1", false}, state.data);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error(), "network_error: error decoding response body: invalid type: map, expected a boolean");
}

TEST_F(ScriptedContactsTest, AStalledServerFailsWithinTheTotalTimeOut) {
    reply("/im/chat/contact/list", ScriptedReply::stall());
    // The object returned by lock() is a temporary that ends with this statement, so it is gone
    // before the command needs the client itself.
    state.data.request_client->lock()->timeouts.total = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    auto answer = list_contacts_command(state.data);
    ASSERT_FALSE(answer.ok());
    EXPECT_NE(answer.error().find("timed out"), std::string::npos) << answer.error();
    // The bound is far above the 300 ms limit to allow for slow machines, yet still shows that the
    // call did not hang on the stalled peer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Lists far longer than one statement may bind are stored whole or not at all.
TEST(ContactStore, ThousandsOfContactsInBatchesOfOneTransaction) {
    testsupport::AppState state;
    // Ids run from prefix0 to prefix(n-1), so lists with the same prefix overlap and lists with
    // different prefixes do not.
    auto make = [](std::size_t n, const std::string& prefix) {
        std::vector<repo::ContactModel> list(n);
        for (std::size_t i = 0; i < n; ++i) {
            list[i].id = prefix + std::to_string(i);
            list[i].detail_id = "d";
            list[i].room_id = "r" + std::to_string(i);
            list[i].contact_name = "名字 " + std::to_string(i);
            list[i].active_time = static_cast<std::int64_t>(i);
        }
        return list;
    };
    auto conn = *state.data.db_conn->read();
    // 20,000 x 21 bound values is beyond even this build's own limit of 250,000.
    for (std::size_t n : {5000u, 20000u}) {
        // The second round repeats c0 to c4999 from the first. It succeeds, and loads exactly
        // 20,000 rows, only if the old rows were deleted first.
        ASSERT_TRUE(repo::replace_contacts(conn, make(n, "c"), "u1").ok()) << n;
        auto loaded = repo::load_contacts(conn, "u1");
        ASSERT_TRUE(loaded.ok());
        EXPECT_EQ(loaded->size(), n);
    }

    // A duplicate in the last batch undoes the earlier batches and the delete.
    auto broken = make(5000, "n");
    // The last id, n4999, becomes n0 and clashes with the first record. The clash comes at the
    // very end, when the other 4,999 rows have already been inserted.
    broken.back().id = "n0";
    auto failed = repo::replace_contacts(conn, broken, "u1");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display().rfind("Failed to batch insert contact data: UNIQUE constraint failed", 0), 0u);
    auto kept = repo::load_contacts(conn, "u1");
    ASSERT_TRUE(kept.ok());
    // These are the rows of the last good round; a partial commit would show as a different count
    // or as ids starting with "n".
    EXPECT_EQ(kept->size(), 20000u);
    EXPECT_EQ(kept->front().id.front(), 'c');
}

}  // namespace
}  // namespace veko
