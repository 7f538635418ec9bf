// A user's own settings of a conversation, conversation records, read receipts, recall rights and
// merged forwards on veko-devserver.

#include "demo_server_test.h"

#include <gtest/gtest.h>

#include <memory>

namespace veko::servertest {
namespace {

class ChatTest : public DemoServerPerTest {
protected:
    // Looks the room up in the user's own list and copies its entry. A room not listed gives JSON
    // null, on which at() throws, so a missing conversation fails the test at the lookup of the
    // flag.
    static OrderedJson conversation(Client& c, const std::string& room) {
        for (const auto& item : c.get("im/chat/contact/list").data())
            if (item.at("roomId") == room) return item;
        return nullptr;
    }

    static std::string send_text(Client& c, const std::string& room, const std::string& text) {
        // Each send carries its own local id, as a client's do: a repeated id is one message.
        static int sent = 0;
        // The counter is shared by the tests of this process, so ids run t1, t2 and on without
        // repeating, even between different users.
        Reply r = c.post("im/chat/msg", {{"id", "t" + std::to_string(++sent)}, {"roomId", room}, {"msgType", 1}, {"body", {{"content", text}}}});
        EXPECT_EQ(r.code(), 200) << r.body;
        return r.data()["message"]["id"].get<std::string>();
    }
};

TEST_F(ChatTest, OwnFlagsOfAConversationAreKeptPerUserAndChecked) {
    Client alice = signed_in("alice", "Alice@123");
    Client bob = signed_in("bob", "Bob@123");
    // key is the field's name in the conversation record, which can differ from the request: state
    // comes back as shield and type as muteNotification.
    struct Case {
        const char* path;
        Json body;
        const char* key;
        OrderedJson value;
    } cases[] = {
        {"im/chat/setTop", {{"roomId", "20001"}, {"top", true}}, "top", true},
        {"im/chat/setShield", {{"roomId", "20001"}, {"state", true}}, "shield", true},
        {"im/chat/notification", {{"roomId", "20001"}, {"type", 1}}, "muteNotification", 1},
        {"im/chat/notification", {{"roomId", "20001"}, {"type", 2}}, "muteNotification", 2},
        {"im/chat/notification", {{"roomId", "20001"}, {"type", 0}}, "muteNotification", 0},
        {"im/chat/setTop", {{"roomId", "20001"}, {"top", false}}, "top", false},
    };
    // The cases run in order on one conversation, so later ones have to overwrite earlier ones:
    // the notification mode goes 1, 2, 0 and the pin set first is taken off last.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body.dump());
        Reply r = alice.post(c.path, c.body);
        ASSERT_EQ(r.code(), 200) << r.body;
        EXPECT_EQ(conversation(alice, "20001").at(c.key), c.value);
    }
    // bob's side of the same room is untouched.
    EXPECT_EQ(conversation(bob, "20001").at("shield"), false);

    // A pinned conversation leads the list whatever its activity.
    ASSERT_EQ(alice.post("im/chat/setTop", {{"roomId", "20004"}, {"top", true}}).code(), 200);
    // Two are pinned now: 20004 and the group 30001, which the demo data pins; 20001 was unpinned
    // by the last case.
    auto list = alice.get("im/chat/contact/list").data();
    EXPECT_EQ(list[0].at("top"), true);
    EXPECT_EQ(list[1].at("top"), true);

    for (const char* path : {"im/chat/setTop", "im/chat/setShield", "im/chat/notification"}) {
        const std::string field = std::string(path) == "im/chat/setTop" ? "top" : std::string(path) == "im/chat/setShield" ? "state" : "type";
        const std::string value = field == "type" ? "1" : "true";
        // The bodies are spliced as text so that a field can be left out. For setTop the first is
        // {"roomId":"20003","top":true}: complete and well formed, so only membership can refuse
        // it.
        expect_refusals(alice, path,
                        {{"not a member", R"({"roomId":"20003",")" + field + "\":" + value + "}", 403, "不是该会话的成员"},
                         {"no such room", R"({"roomId":"99",")" + field + "\":" + value + "}", 404, "会话不存在"},
                         {"no room", "{\"" + field + "\":" + value + "}", 400, "missing field `roomId`"},
                         {"no value", R"({"roomId":"20001"})", 400, "missing field `" + field + "`"}});
    }
    expect_refusals(alice, "im/chat/notification", {{"mode out of range", R"({"roomId":"20001","type":3})", 400, "type"}});
}

TEST_F(ChatTest, DetailAndDetailWithAFriendAnswerTheConversationRecord) {
    Client alice = signed_in("alice", "Alice@123");
    // Hidden first, so that the lookups below also show that a hidden conversation can still be
    // opened.
    ASSERT_EQ(alice.post("im/chat/setHide", {{"roomId", "20001"}, {"hide", true}}).code(), 200);

    Reply detail = alice.get("im/chat/contact/detail?id=20001");
    ASSERT_EQ(detail.code(), 200) << detail.body;
    EXPECT_EQ(detail.data().at("roomId"), "20001");
    EXPECT_EQ(detail.data().at("detailId"), "10002");
    EXPECT_EQ(detail.data().at("hide"), true);

    // The meaning of id follows roomType: with 2 it is a friend's uid and the shared room is
    // looked up, with 1 it is the group's room id.
    Reply friendly = alice.get("im/chat/contact/detail/friend?id=10002&roomType=2");
    ASSERT_EQ(friendly.code(), 200) << friendly.body;
    EXPECT_EQ(friendly.data().at("roomId"), "20001");
    Reply group = alice.get("im/chat/contact/detail/friend?id=30001&roomType=1");
    ASSERT_EQ(group.code(), 200) << group.body;
    EXPECT_EQ(group.data().at("type"), 1);

    struct Case {
        const char* path;
        int code;
    } refusals[] = {
        {"im/chat/contact/detail?id=20003", 403},                   // bob and carol's room
        {"im/chat/contact/detail?id=99", 404},
        {"im/chat/contact/detail", 400},
        {"im/chat/contact/detail?id=abc", 400},
        {"im/chat/contact/detail/friend?id=10005", 404},            // erin is no friend of alice
        {"im/chat/contact/detail/friend?id=30002&roomType=1", 403}, // a group she is not in
        {"im/chat/contact/detail/friend", 400},
    };
    for (const auto& c : refusals) EXPECT_EQ(alice.get(c.path).code(), c.code) << c.path;

    // Removing a conversation hides it for the user only.
    ASSERT_EQ(alice.send("DELETE", "im/chat/delete", R"({"roomId":"20002"})").code(), 200);
    EXPECT_EQ(conversation(alice, "20002").at("hide"), true);
    EXPECT_EQ(alice.send("DELETE", "im/chat/delete", R"({"roomId":"20003"})").code(), 403);
}

TEST_F(ChatTest, ReadCountsFollowEachMembersReadPosition) {
    Client alice = signed_in("alice", "Alice@123");
    Client bob = signed_in("bob", "Bob@123");
    Client carol = signed_in("carol", "Carol@123");
    const std::string id = send_text(alice, "30001", "who read this?");
    // One id is asked for, so the counts are the first element. Each use asks the server again and
    // sees the read positions of that moment.
    auto counts = [&](Client& c) { return c.get("im/chat/msg/read?msgIds=" + id).data()[0]; };
    EXPECT_EQ(counts(alice).at("readCount"), 0);
    // The group has four members and the sender counts on neither side, which leaves three.
    EXPECT_EQ(counts(alice).at("unReadCount"), 3);

    // Names the room and no message: the member's position moves past what the room holds, which
    // includes the message just sent.
    ASSERT_EQ(bob.send("PUT", "im/chat/msg/read", R"({"roomId":"30001"})").code(), 200);
    ASSERT_EQ(carol.send("PUT", "im/chat/msg/read", R"({"roomId":"30001"})").code(), 200);
    EXPECT_EQ(counts(alice).at("readCount"), 2);
    EXPECT_EQ(counts(bob).at("unReadCount"), 1);

    // searchType 1 lists those who have read, 2 those who have not. Two have read, so a page of
    // one cannot be the last and its cursor has to lead on to 10003.
    Reply read = alice.get("im/chat/msg/read/page?msgId=" + id + "&searchType=1&pageSize=1");
    ASSERT_EQ(read.code(), 200) << read.body;
    EXPECT_EQ(read.data().at("list").size(), 1u);
    EXPECT_EQ(read.data().at("list")[0].at("uid"), "10002");
    EXPECT_EQ(read.data().at("isLast"), false);
    Reply next = alice.get("im/chat/msg/read/page?msgId=" + id + "&searchType=1&pageSize=1&cursor=" +
                           read.data().at("cursor").get<std::string>());
    EXPECT_EQ(next.data().at("list")[0].at("uid"), "10003");
    EXPECT_EQ(next.data().at("isLast"), true);
    Reply unread = alice.get("im/chat/msg/read/page?msgId=" + id + "&searchType=2");
    EXPECT_EQ(unread.data().at("list").size(), 1u);
    EXPECT_EQ(unread.data().at("list")[0].at("uid"), "10004");

    // Only members see counts; only the sender sees who read.
    Client erin = signed_in("erin", "Erin@123");
    // An outsider is told the message does not exist, while a member other than the sender gets
    // 403 for the names though the counts are open to him.
    EXPECT_EQ(erin.get("im/chat/msg/read?msgIds=" + id).code(), 404);
    EXPECT_EQ(bob.get("im/chat/msg/read/page?msgId=" + id).code(), 403);
    EXPECT_EQ(alice.get("im/chat/msg/read?msgIds=" + id + ",x").code(), 400);
    EXPECT_EQ(alice.get("im/chat/msg/read").code(), 400);
}

TEST_F(ChatTest, RecallRightsFollowTheAuthorAndTheGroupRoles) {
    Client alice = signed_in("alice", "Alice@123");  // owner of 30001
    Client bob = signed_in("bob", "Bob@123");        // member of 30001
    Client carol = signed_in("carol", "Carol@123");  // administrator of 30001
    auto recall = [](Client& c, const std::string& id) {
        return c.send("PUT", "im/chat/msg/recall", Json{{"msgId", id}}.dump()).code();
    };
    // The messages are sent moments before, so the time limit tested at the end cannot be the
    // cause of a refusal here.
    EXPECT_EQ(recall(carol, send_text(bob, "30001", "from a member")), 200) << "an administrator recalls a member's";
    EXPECT_EQ(recall(carol, send_text(alice, "30001", "from the owner")), 403) << "but not the owner's";
    EXPECT_EQ(recall(alice, send_text(carol, "30001", "from an admin")), 200) << "the owner recalls anyone's";
    EXPECT_EQ(recall(bob, send_text(carol, "30001", "from an admin")), 403);
    // alice owns the group, but that role carries no weight outside it.
    EXPECT_EQ(recall(alice, send_text(bob, "20001", "private")), 403) << "no one else's in a one-to-one room";
    const std::string twice = send_text(bob, "20001", "twice");
    EXPECT_EQ(recall(bob, twice), 200);
    // The first recall succeeded, so it is the message's state that refuses the second, not bob's
    // rights.
    EXPECT_EQ(recall(bob, twice), 400);

    // The demo's messages are older than two minutes: too late for their sender.
    std::string old_own;
    // Without a page size the reply is a plain array across rooms, not an object with list and
    // cursor. The filter finds a text message bob himself wrote, so authorship is not what refuses
    // the recall.
    for (const auto& r : bob.post("im/chat/msg/list", {{"async", true}}).data()) {
        if (r["fromUser"]["uid"] == "10002" && r["message"]["roomId"] == "20001" && r["message"]["type"] == 1) {
            old_own = r["message"]["id"].get<std::string>();
            break;
        }
    }
    ASSERT_FALSE(old_own.empty());
    Reply late = bob.send("PUT", "im/chat/msg/recall", Json{{"msgId", old_own}}.dump());
    EXPECT_EQ(late.code(), 403);
    EXPECT_NE(late.msg().find("2分钟"), std::string::npos) << late.msg();
}

TEST_F(ChatTest, AMergedForwardCarriesTheMessagesToEachTargetRoom) {
    Client alice = signed_in("alice", "Alice@123");
    Client bob = signed_in("bob", "Bob@123");
    const std::string first = send_text(alice, "20001", "first line");
    const std::string second = send_text(bob, "20001", "second line");

    // The ids are given newest first and with one repeated, so the order and the single copies
    // checked below must come from the server. Two target rooms yield two records, in the order
    // asked for.
    Reply merged = alice.post("im/room/mergeMessage",
                              {{"fromRoomId", "20001"}, {"messageIds", {second, first, first}}, {"roomIds", {"30001", "20002"}}});
    ASSERT_EQ(merged.code(), 200) << merged.body;
    ASSERT_EQ(merged.data().size(), 2u);
    const auto record = merged.data()[0];
    EXPECT_EQ(record["message"]["roomId"], "30001");
    EXPECT_EQ(record["message"]["type"], 9);
    EXPECT_EQ(record["fromUser"]["uid"], "10001");
    const auto body = record["message"]["body"];
    EXPECT_EQ(body["fromRoomId"], "20001");
    EXPECT_EQ(body["messageIds"], (OrderedJson{first, second})) << "oldest first, once each";
    ASSERT_EQ(body["body"].size(), 2u);
    // The outer body holds a list named body, whose entries keep author, nickname and a body of
    // their own; hence the three levels down to content.
    EXPECT_EQ(body["body"][1]["uid"], "10002");
    EXPECT_EQ(body["body"][1]["nickname"], "李博文");
    EXPECT_EQ(body["body"][1]["body"]["content"], "second line");

    // carol, in the target group but not in the source room, sees the record with its contents.
    Client carol = signed_in("carol", "Carol@123");
    bool seen = false;
    // Matching by id keeps another message from passing for the record; if the id is not found,
    // seen stays false.
    for (const auto& r : carol.post("im/chat/msg/list", {{"async", true}}).data())
        if (r["message"]["id"] == record["message"]["id"]) seen = r["message"]["body"]["body"][0]["body"]["content"] == "first line";
    EXPECT_TRUE(seen);
    EXPECT_EQ(conversation(carol, "30001").at("text"), "[聊天记录]");

    const std::string ids = "[\"" + first + "\"]";
    // A request has one thing wrong at a time. In the third alice belongs to both rooms, but the
    // message is from 20001 while 20002 is named as source, so it is not found there.
    expect_refusals(alice, "im/room/mergeMessage",
                    {{"source room not hers", R"({"fromRoomId":"20003","messageIds":)" + ids + R"(,"roomIds":["30001"]})", 403, "不是该会话的成员"},
                     {"target room not hers", R"({"fromRoomId":"20001","messageIds":)" + ids + R"(,"roomIds":["20003"]})", 403, "不是该会话的成员"},
                     {"message of another room", R"({"fromRoomId":"20002","messageIds":)" + ids + R"(,"roomIds":["30001"]})", 404, "消息不存在"},
                     {"no messages", R"({"fromRoomId":"20001","messageIds":[],"roomIds":["30001"]})", 400, "messageIds"},
                     {"no rooms", R"({"fromRoomId":"20001","messageIds":)" + ids + "}", 400, "roomIds"},
                     {"no source", R"({"messageIds":)" + ids + R"(,"roomIds":["30001"]})", 400, "fromRoomId"}});
}

}  // namespace
}  // namespace veko::servertest
