// Room members and group rooms: the local member pages, the member list of a group in display
// order, the user's own name in a group, and the group pages, against the stand-in server (and a
// scripted peer for replies it never gives).

#include "command/room_member_command.h"

#include <gtest/gtest.h>

#include "entity/im_room_member.h"
#include "command_table.h"
#include "rooms/rooms_fixture.h"
#include "support/devserver_process.h"
#include "support/scripted_http_server.h"

namespace veko {
namespace {

using testsupport::DevServerProcess;
using testsupport::LogCapture;
using testsupport::ScriptedHttpServer;
using testsupport::ScriptedReply;
using testsupport::ScriptedRequest;
using testsupport::SignedInState;

// The log checks name the module a line must come from: the command module for calls and their
// failures, the repository module for what happens to the stored row.
constexpr const char* kTarget = "veko_app_lib::command::room_member_command";
constexpr const char* kRepoTarget = "veko_app_lib::repository::im_room_member_repository";
namespace member = entity::im_room_member;

// Collects one key from each element. Values that are not strings are given as JSON text, so a
// null turns into `null`. A missing key throws and fails the test instead of being skipped.
std::vector<std::string> field(const OrderedJson& list, const char* key) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.at(key).is_string() ? m.at(key).get<std::string>() : m.at(key).dump());
    return out;
}

// ---- local member pages -----------------------------------------------------------------------

class MemberPagesTest : public ::testing::Test {
protected:
    MemberPagesTest() {
        state.sign_in_as("u1");
        // Times 9, 8, 8, 8, 7 in room r; one row of another room and one of another account.
        put("a", "r", 9, "u1");
        // The three rows with equal times go in with ascending ids and are expected back as d, c,
        // b, so an order that merely follows insertion cannot pass.
        put("b", "r", 8, "u1");
        put("c", "r", 8, "u1");
        put("d", "r", 8, "u1");
        put("e", "r", 7, "u1");
        // This row and the next have the latest time by far. If the filter on room or account were
        // missing, one of them would head the first page.
        put("f", "other", 100, "u1");
        put("g", "r", 100, "u2");
    }
    // The return type must be void for `ASSERT_TRUE` to compile here. A failed insert leaves only
    // this function; the constructor goes on with the next row.
    void put(const std::string& id, const std::string& room, std::int64_t time, const std::string& login_uid) {
        member::ActiveModel row;
        row.id.set(id);
        row.room_id.set(room);
        row.last_opt_time.set(time);
        row.name.set("n" + id);
        row.login_uid.set(login_uid);
        ASSERT_TRUE(entity::insert<member::Entity>(**state.data.db_conn->read(), row).ok());
    }
    // On failure the result is a null value, and looking up a key in it throws, so a test cannot
    // carry on with an empty page by mistake.
    OrderedJson page(std::uint32_t size, const std::string& cursor, const std::string& room = "r") {
        auto answer = cursor_page_room_members({room, size, cursor, std::nullopt, std::nullopt, std::nullopt}, state.data);
        EXPECT_TRUE(answer.ok()) << answer.error();
        return answer.ok() ? *answer : OrderedJson();
    }

    SignedInState state;
};

// Rows run by time descending, then id descending. With two per page the trace is a, d with cursor
// `d_8`; then c, b with `b_8`; then e alone as the last page. Both cursors fall within or at the
// end of the group of equal times, where a cursor made of the time alone would skip or repeat
// rows.
TEST_F(MemberPagesTest, PagesAcrossEqualTimesLoseNoRow) {
    std::vector<std::string> seen;
    std::string cursor;
    std::vector<std::string> cursors;
    // The bound of ten ends the test when a faulty cursor does not advance; an open loop would
    // hang.
    for (int pages = 0; pages < 10; ++pages) {
        OrderedJson p = page(2, cursor);
        // The total counts the whole room on each page, not what is left after the cursor.
        EXPECT_EQ(p.at("total"), 5);
        for (const auto& id : field(p.at("list"), "id")) seen.push_back(id);
        if (p.at("isLast") == true) {
            EXPECT_EQ(p.at("cursor"), "");
            break;
        }
        cursor = p.at("cursor").get<std::string>();
        cursors.push_back(cursor);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "d", "c", "b", "e"}));
    EXPECT_EQ(cursors, (std::vector<std::string>{"d_8", "b_8"}));
    // Pins the exact keys and their order. Columns without a value are written as null, and the
    // account the row was stored for is not part of the answer.
    EXPECT_EQ(page(1, "").at("list")[0].dump(),
              R"({"id":"a","roomId":"r","uid":null,"account":null,"myName":null,"activeStatus":null,"roleId":null,)"
              R"("locPlace":null,"lastOptTime":9,"createTime":null,"name":"na","avatar":null,"userStateId":null})");
}

TEST_F(MemberPagesTest, CursorsAndSizesAtTheEdges) {
    struct Case {
        std::uint32_t size;
        const char* cursor;
        std::vector<std::string> ids;
        bool is_last;
        const char* next;
    };
    // A cursor `id_time` admits rows with an earlier time, and rows with the same time whose id is
    // smaller. So `0_9` leaves out a, since "a" is not below "0", while `x_9` includes it, and
    // `c_8` continues with b and then e. Text that cannot be read as a cursor starts from the
    // beginning instead of failing. Size 0 gives an empty last page.
    const Case cases[] = {
        {0, "", {}, true, ""},
        {5, "", {"a", "d", "c", "b", "e"}, false, "e_7"},  // a full page, although nothing follows
        {5, "e_7", {}, true, ""},
        {10, "8", {"e"}, true, ""},                         // a bare time bounds the time alone
        {10, "0_9", {"d", "c", "b", "e"}, true, ""},
        {10, "x_9", {"a", "d", "c", "b", "e"}, true, ""},  // ties below the id "x" come too
        {10, "c_8", {"b", "e"}, true, ""},
        {2, "abc", {"a", "d"}, false, "d_8"},
        {2, "+", {"a", "d"}, false, "d_8"},
        {2, "x_", {"a", "d"}, false, "d_8"},
        {2, "99999999999999999999", {"a", "d"}, false, "d_8"},
    };
    for (const auto& c : cases) {
        OrderedJson p = page(c.size, c.cursor);
        EXPECT_EQ(field(p.at("list"), "id"), c.ids) << c.size << " " << c.cursor;
        EXPECT_EQ(p.at("isLast"), c.is_last) << c.size << " " << c.cursor;
        EXPECT_EQ(p.at("cursor"), c.next) << c.size << " " << c.cursor;
        EXPECT_EQ(p.at("total"), 5);
    }
    // A room without rows is no error: it gives an empty page that is already the last.
    EXPECT_EQ(page(5, "", "nobody").dump(), R"({"cursor":"","isLast":true,"list":[],"total":0})");

    // Removing the table makes the database itself fail. The message names the member count, so
    // that is the query whose failure reaches the caller.
    ASSERT_EQ(state.exec("DROP TABLE im_room_member"), "");
    auto failed = cursor_page_room_members({"r", 2, "", std::nullopt, std::nullopt, std::nullopt}, state.data);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Failed to query room member count: no such table: im_room_member");
}

// ---- against the stand-in server --------------------------------------------------------------

class RoomsTest : public testsupport::DemoServerTest {};

TEST_F(RoomsTest, MembersComeInDisplayOrder) {
    state.sign_in("alice", "Alice@123");
    auto members = get_room_members("30001", state.data);
    ASSERT_TRUE(members.ok()) << members.error();
    // Owner, administrator, then the online member before the offline one.
    EXPECT_EQ(field(*members, "uid"), (std::vector<std::string>{"10001", "10003", "10002", "10004"}));
    // Index 2 is user 10002, placed after 10003 because of the role, not the id.
    EXPECT_EQ((*members)[2].at("myName"), "博文");
    // Members from the server carry 17 keys, four more than the 13 of a row from the local pages.
    EXPECT_EQ((*members)[0].size(), 17u);
    EXPECT_TRUE(log.has(log::Level::Info, kTarget, "Calling to get all member list of room with room_id"));

    // The server's own wording reaches the caller unchanged; only the log line puts a prefix
    // before it.
    auto refused = get_room_members("30002", state.data);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "你不是该群成员");
    EXPECT_TRUE(log.has(log::Level::Error, kTarget, "Failed to get all room member data: 你不是该群成员"));
}

TEST_F(RoomsTest, TheOwnRoomNameIsCreatedThenOnlyRenamed) {
    const std::string uid = state.sign_in("alice", "Alice@123");
    // Taken before the call, so it is a lower bound for the time stored with the new row.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(update_my_room_info({"30001", "小丽", "备注"}, state.data).ok());
    auto row = state.rows("SELECT id, room_id, uid, my_name, name, last_opt_time, group_role FROM im_room_member");
    ASSERT_EQ(row.size(), 1u);
    // The id of a row created here is the room id and the user id joined by an underscore. A later
    // rename has to find the row again instead of adding a second one.
    EXPECT_EQ(row[0][0], "30001_10001");
    EXPECT_EQ(row[0][1], "30001");
    EXPECT_EQ(row[0][2], uid);
    EXPECT_EQ(row[0][3], "小丽");
    // A new row gets an empty name rather than NULL, while the group role, which nothing has
    // supplied, stays NULL.
    EXPECT_EQ(row[0][4], "");
    EXPECT_GE(std::stoll(row[0][5]), before);
    // A time in milliseconds would be about a thousand times larger and so far beyond this bound;
    // the 100 seconds leave room for a slow run.
    EXPECT_LT(std::stoll(row[0][5]), before + 100) << "seconds, not milliseconds";
    EXPECT_EQ(row[0][6], "NULL");
    EXPECT_TRUE(log.has(log::Level::Debug, kRepoTarget,
                        "Room member record not found, creating new record for room_id: 30001, uid: 10001"));
    EXPECT_TRUE(log.has(log::Level::Info, kRepoTarget, "Successfully created new room member record with my_name"));

    // 42 is a value no clock would give. It is still there after the second call, so a rename
    // changes the room name and leaves the time alone.
    ASSERT_EQ(state.exec("UPDATE im_room_member SET last_opt_time = 42"), "");
    ASSERT_TRUE(update_my_room_info({"30001", "丽丽", ""}, state.data).ok());
    row = state.rows("SELECT my_name, last_opt_time FROM im_room_member");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0], (std::vector<std::string>{"丽丽", "42"}));
    EXPECT_TRUE(log.has(log::Level::Info, kRepoTarget, "Successfully updated member room member information"));
    EXPECT_TRUE(testsupport::logged(log, "Found room member record: Model { id: \"30001_10001\""));

    // The server has it: the member list shows the name.
    auto members = get_room_members("30001", state.data);
    ASSERT_TRUE(members.ok());
    EXPECT_EQ((*members)[0].at("myName"), "丽丽");
}

// The steps fail in turn: the server refuses, then the local store fails after the server has
// accepted, then the login is no longer valid. Each has to reach the caller with its own message.
TEST_F(RoomsTest, AFailedCallOrAFailedStoreIsAnsweredAsSuch) {
    state.sign_in("alice", "Alice@123");
    auto not_member = update_my_room_info({"30002", "x", ""}, state.data);
    ASSERT_FALSE(not_member.ok());
    EXPECT_EQ(not_member.error(), "你不是该群成员");
    EXPECT_TRUE(log.has(log::Level::Error, kTarget, "Failed to update room information: 你不是该群成员"));
    // The local row is written only after the server has agreed, so a refusal leaves the table
    // empty.
    EXPECT_EQ(state.value("SELECT COUNT(*) FROM im_room_member"), "0");

    // Alice may rename herself in room 30001, so the server accepts the call below and the missing
    // table is the sole cause of the error.
    ASSERT_EQ(state.exec("DROP TABLE im_room_member"), "");
    auto local = update_my_room_info({"30001", "x", ""}, state.data);
    ASSERT_FALSE(local.ok());
    // The expected text contains the position `src/command/room_member_command:84`. When that part
    // of the message changes, this expectation has to change with it.
    const std::string text = "[src/command/room_member_command:84] Failed to update local database: Failed to query "
                             "room member record: no such table: im_room_member";
    EXPECT_EQ(local.error(), text);
    EXPECT_TRUE(log.has(log::Level::Error, kTarget, "Failed to update room information: " + text));

    // The table is still gone, yet the answer is about the login. The server call comes first and
    // its failure keeps the local store from being tried.
    state.set_client_pair(std::string("revoked"), std::string("none"));
    auto relogin = update_my_room_info({"30001", "y", ""}, state.data);
    ASSERT_FALSE(relogin.ok());
    EXPECT_EQ(relogin.error(), "请重新登录");
}

TEST_F(RoomsTest, GroupRoomsByPage) {
    state.sign_in("bob", "Bob@123");
    std::vector<std::string> rooms;
    // Two rooms at one per page fill pages 1 and 2. Page 3 lies past the end and is expected to be
    // an ordinary empty page with the same total, not an error.
    for (std::uint32_t current : {1u, 2u, 3u}) {
        auto page = page_room({current, 1}, state.data);
        ASSERT_TRUE(page.ok()) << page.error();
        // The counts travel as strings, so the comparison is with "2" and not with the number.
        EXPECT_EQ(page->at("total"), "2");
        EXPECT_EQ(page->at("size"), "1");
        for (const auto& id : field(page->at("records"), "roomId")) rooms.push_back(id);
    }
    EXPECT_EQ(rooms, (std::vector<std::string>{"30001", "30002"}));
    auto first = page_room({1, 10}, state.data);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->at("records")[1].at("roomName"), "周末徒步群");
    // A remark the room does not have is still written, as null.
    EXPECT_EQ(first->at("records")[1].at("remark"), nullptr);
}

TEST(RoomsWithExpiringTokens, ARenewedPairIsStoredForTheAccountAfterTheCall) {
    // The access token lives for 300 ms and the test sleeps for 450, so it has expired by the time
    // of the call while the refresh token can still renew it.
    DevServerProcess server({"--demo", "--access-token-ttl-ms", "300"});
    SignedInState state(server.base_url());
    const std::string uid = state.sign_in("alice", "Alice@123");
    const auto before = state.client_pair();
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    ASSERT_TRUE(update_my_room_info({"30001", "新名字", ""}, state.data).ok());
    const auto after = state.client_pair();
    EXPECT_NE(after.first, before.first) << "the expired token was renewed and the call sent again";
    EXPECT_EQ(state.value("SELECT my_name FROM im_room_member WHERE id = '30001_" + uid + "'"), "新名字");
    // The pair held by the client and the pair in the account's row must be the same. Looking at
    // the client alone would not show that the renewed tokens were stored.
    EXPECT_EQ(state.value("SELECT token FROM im_user WHERE id = '" + uid + "'"), *after.first);
    EXPECT_EQ(state.value("SELECT refresh_token FROM im_user WHERE id = '" + uid + "'"), *after.second);
}

// ---- replies the stand-in never gives ---------------------------------------------------------

class ScriptedRoomsTest : public ::testing::Test {
protected:
    ScriptedRoomsTest()
        : peer([this](const ScriptedRequest&) {
              // The handler may run on a thread of the server while the test sets the next reply,
              // so both sides take the same lock.
              std::lock_guard lock(mutex);
              return next;
          }),
          state(peer.base_url()) {
        state.sign_in_as("u1");
        // Any pair will do: the scripted peer answers without looking at the tokens.
        state.set_client_pair(std::string("t"), std::string("r"));
    }
    // The reply stays in force for every later request until another one is set; it is not used up
    // by the first.
    void reply(std::string body) {
        std::lock_guard lock(mutex);
        next = ScriptedReply::json(std::move(body));
    }

    LogCapture log;
    // Member order matters from here on. The handler passed to `peer` uses `mutex` and `next`, so
    // they must be built before it and destroyed after it, and `state` needs the address of a
    // running `peer`.
    std::mutex mutex;
    ScriptedReply next = ScriptedReply::json(R"({"code":200,"data":null})");
    ScriptedHttpServer peer;
    SignedInState state;
};

TEST_F(ScriptedRoomsTest, MemberListsWithoutDataAreEmptyAndUnreadableOnesFail) {
    // A null and an absent `data` are treated alike: both give an empty list, not an error.
    for (const char* body : {R"({"code":200,"data":null})", R"({"code":200})"}) {
        reply(body);
        auto members = get_room_members("r1", state.data);
        ASSERT_TRUE(members.ok()) << body;
        EXPECT_EQ(members->dump(), "[]");
    }
    ASSERT_FALSE(peer.requests().empty());
    EXPECT_EQ(peer.requests().back().path, "/im/room/group/listMember");
    EXPECT_EQ(peer.requests().back().query, "roomId=r1");

    // One member without the required `name` makes the whole list fail; it is neither skipped nor
    // filled in.
    reply(R"({"code":200,"data":[{"id":"m","lastOptTime":1}]})");
    auto nameless = get_room_members("r1", state.data);
    ASSERT_FALSE(nameless.ok());
    EXPECT_EQ(nameless.error(), "network_error: error decoding response body: missing field `name`");
}

TEST_F(ScriptedRoomsTest, AnyBooleanOrNothingAcceptsTheOwnName) {
    // The answer's boolean carries no verdict. Even false counts as accepted, and so does null.
    for (const char* body : {R"({"code":200,"data":false})", R"({"code":200,"data":null})"}) {
        reply(body);
        ASSERT_TRUE(update_my_room_info({"r1", "n", "m"}, state.data).ok()) << body;
    }
    // The last request shows the form sent to the server: the room goes under `id`, followed by
    // the name and the remark.
    EXPECT_EQ(peer.requests().back().body, R"({"id":"r1","myName":"n","remark":"m"})");
    EXPECT_EQ(state.value("SELECT my_name FROM im_room_member WHERE id = 'r1_u1'"), "n");

    // Unlike false or null, a number cannot be read as the answer. The call fails before the local
    // step, so the count below finds no row for `r2`.
    reply(R"({"code":200,"data":5})");
    auto unreadable = update_my_room_info({"r2", "n", ""}, state.data);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error(), "network_error: error decoding response body: invalid type: integer `5`, expected a boolean");
    EXPECT_EQ(state.value("SELECT COUNT(*) FROM im_room_member WHERE room_id = 'r2'"), "0");
}

TEST_F(ScriptedRoomsTest, AGroupPageNeedsDataAndStringCounts) {
    // A page has no empty form to fall back on, so null is an error here, where the member list
    // turns it into `[]`.
    reply(R"({"code":200,"data":null})");
    auto none = page_room({2, 20}, state.data);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "No data returned from backend");
    EXPECT_TRUE(log.has(log::Level::Error, kTarget, "Failed to get paginated room data: No data returned from backend"));
    EXPECT_EQ(peer.requests().back().query, "current=2&size=20");

    // The same page is sent twice, first with a numeric total and then with a string. Only the
    // second is read, and it is written back with its counts still strings.
    reply(R"({"code":200,"data":{"records":[],"total":3,"size":"20"}})");
    auto numeric = page_room({1, 20}, state.data);
    ASSERT_FALSE(numeric.ok());
    EXPECT_EQ(numeric.error(), "network_error: error decoding response body: invalid type: integer `3`, expected a string");

    reply(R"({"code":200,"data":{"records":[],"total":"3","size":"20"}})");
    auto empty = page_room({1, 20}, state.data);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->dump(), R"({"records":[],"total":"3","size":"20"})");
}

TEST(RoomCommandTable, ArgumentsAreReadBeforeTheBodyRuns) {
    fw::testing::RecordingAppHandle app;
    // Default data is enough, because each call in this test is refused over its arguments before
    // it could use any of it.
    app.state().manage(std::make_shared<AppData>());
    // Returns the answer as text, which works because these answers are error messages. A command
    // that succeeded with an object would throw in the conversion.
    auto run = [&](const char* command, Json args) {
        auto answer = std::make_shared<fw::testing::CapturedAnswer>();
        EXPECT_TRUE(invoke_handler(app, fw::testing::make_invocation(command, std::move(args), answer)));
        return answer->wait()->value.get<std::string>();
    };
    EXPECT_EQ(run("page_room", {{"pageParam", {{"current", 1}}}}),
              "invalid args `pageParam` for command `page_room`: missing field `size`");
    // The remark is required even though it may be empty: leaving out the key is not the same as
    // sending an empty string.
    EXPECT_EQ(run("update_my_room_info", {{"myRoomInfo", {{"id", "r"}, {"myName", "n"}}}}),
              "invalid args `myRoomInfo` for command `update_my_room_info`: missing field `remark`");
    EXPECT_EQ(run("hide_contact_command", {{"data", {{"roomId", "r"}, {"hide", "yes"}}}}),
              "invalid args `data` for command `hide_contact_command`: invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(run("cursor_page_room_members", {{"param", {{"roomId", "r"}, {"pageSize", 1.5}, {"cursor", ""}}}}),
              "invalid args `param` for command `cursor_page_room_members`: invalid type: floating point `1.5`, expected u32");
    // An absent argument is reported as a missing key of the command, a different wording from the
    // missing field inside an argument that is there.
    EXPECT_EQ(run("get_room_members", Json::object()),
              "invalid args `roomId` for command `get_room_members`: command get_room_members missing required key roomId");
}

}  // namespace
}  // namespace veko
