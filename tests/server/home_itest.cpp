// The endpoints around the client's main window on veko-devserver: online states, custom emojis,
// badges, request counts, read reports and a group's details.

#include "demo_server_test.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

namespace veko::servertest {
namespace {

// Checks the endpoints that fill the main window, each as a signed-in demo user. The server is
// shared by the suite, and the messages sent here raise unread counts that stay raised until they
// are read. The read report test therefore takes the counts before and after its own sends and
// compares the two. The group test asks for one room as two members, since part of the answer
// depends on who asks.
class HomeTest : public DemoServerSuite {};

TEST_F(HomeTest, EveryEndpointNeedsASignedInUser) {
    Client anonymous(server_->base_url());
    // The PUT is sent without a body, so a 401 instead of a 400 shows that the sign-in is checked
    // before the arguments.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "im/user/state/list"},
             {"GET", "im/user/emoji/list"},
             {"GET", "im/user/badges"},
             {"GET", "im/room/notice/unread"},
             {"PUT", "im/chat/msg/read"},
             {"GET", "im/room/group/detail?id=30001"}}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(anonymous.send(method, path).code(), 401);
    }
}

TEST_F(HomeTest, StatesEmojisBadgesAndRequestCounts) {
    Client alice = signed_in("alice", "Alice@123");
    OrderedJson states = alice.get("im/user/state/list").data();
    ASSERT_EQ(states.size(), 6u);
    EXPECT_EQ(states[0]["id"], "1");
    EXPECT_EQ(states[0]["title"], "在线");
    std::set<std::string> ids;
    for (const auto& s : states) {
        ids.insert(s["id"].get<std::string>());
        EXPECT_TRUE(s["url"].get<std::string>().starts_with("/status/")) << s.dump();
    }
    // A repeated id would collapse in the set and make it smaller than the list.
    EXPECT_EQ(ids.size(), states.size());

    EXPECT_EQ(alice.get("im/user/emoji/list").data(), OrderedJson::array());
    // Every badge, each saying whether alice has earned it; she wears none yet.
    OrderedJson badges = alice.get("im/user/badges").data();
    ASSERT_EQ(badges.size(), 3u);
    for (const auto& b : badges) EXPECT_EQ(b["wearing"], false) << b.dump();
    EXPECT_EQ(alice.get("im/room/notice/unread").data().dump(), R"({"unReadCount4Friend":0,"unReadCount4Group":0})");
}

// The unread counts of a user's conversation list, by room.
std::map<std::string, int> unread_by_room(Client& c) {
    std::map<std::string, int> out;
    // Only rooms in the list get an entry; a later lookup with [] of a room that is absent reads
    // as 0.
    for (const auto& contact : c.get("im/chat/contact/list").data()) out[contact["roomId"]] = contact["unreadCount"];
    return out;
}

TEST_F(HomeTest, AReadReportClearsTheRoomsUnreadCountOnly) {
    Client carol = signed_in("carol", "Carol@123");
    Client bob = signed_in("bob", "Bob@123");
    auto before = unread_by_room(carol);
    // Bob and carol share both rooms. Sending to each gives the read report one room to clear and
    // one to leave alone.
    ASSERT_EQ(bob.post("im/chat/msg", {{"id", "t1"}, {"roomId", "20003"}, {"msgType", 1}, {"body", {{"content", "hi"}}}}).code(), 200);
    ASSERT_EQ(bob.post("im/chat/msg", {{"id", "t2"}, {"roomId", "30002"}, {"msgType", 1}, {"body", {{"content", "hi"}}}}).code(), 200);
    auto grown = unread_by_room(carol);
    EXPECT_EQ(grown["20003"], before["20003"] + 1);
    EXPECT_EQ(grown["30002"], before["30002"] + 1);

    Reply ok = carol.send("PUT", "im/chat/msg/read", R"({"roomId":"20003"})");
    EXPECT_EQ(ok.code(), 200) << ok.body;
    EXPECT_EQ(ok.data(), true);
    auto after = unread_by_room(carol);
    EXPECT_EQ(after["20003"], 0);
    // Compared with the count after bob's sends, so a report that cleared every room would fail
    // here.
    EXPECT_EQ(after["30002"], grown["30002"]);
    EXPECT_EQ(carol.send("PUT", "im/chat/msg/read", R"({"roomId":30002})").code(), 200);  // ids as numbers too
    EXPECT_EQ(unread_by_room(carol)["30002"], 0);

    struct Case {
        const char* body;
        int code;
    };
    // The refusals go from unusable input to missing rights: no room and a room id that is no
    // number give 400, an unknown room 404, and room 20001, which exists without carol in it, 403.
    for (const Case& c : {Case{"{}", 400}, Case{R"({"roomId":"abc"})", 400}, Case{R"({"roomId":"99999"})", 404},
                          Case{R"({"roomId":"20001"})", 403}}) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(carol.send("PUT", "im/chat/msg/read", c.body).code(), c.code);
    }
}

TEST_F(HomeTest, GroupDetailsForMembersOfGroupRooms) {
    Client alice = signed_in("alice", "Alice@123");
    OrderedJson detail = alice.get("im/room/group/detail?id=30001").data();
    EXPECT_EQ(detail["roomId"], "30001");
    EXPECT_EQ(detail["groupName"], "Veko 开发组");
    EXPECT_EQ(detail["memberNum"], 4);
    EXPECT_EQ(detail["roleId"], 1);  // alice owns it

    Client bob = signed_in("bob", "Bob@123");
    // The same room as alice asked for, but roleId describes the viewer: 1 for her as owner, 3 for
    // bob.
    EXPECT_EQ(bob.get("im/room/group/detail?id=30001").data()["roleId"], 3);

    // Alice belongs to room 20001, so its 404 comes from the kind of room and not from membership.
    // Room 30002 is a group, and there the missing membership gives 403.
    struct Case {
        const char* query;
        int code;
    };
    // A group she is not in is refused; a one-to-one room is no group at all.
    for (const Case& c : {Case{"", 400}, Case{"?id=", 400}, Case{"?id=-3", 400}, Case{"?id=30002", 403},
                          Case{"?id=20001", 404}}) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(alice.get(std::string("im/room/group/detail") + c.query).code(), c.code);
    }
}

}  // namespace
}  // namespace veko::servertest
