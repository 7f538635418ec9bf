// Conversations, groups, friends and the assistant's event stream on veko-devserver.

#include "server_client.h"
#include "support/devserver_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>

namespace veko::servertest {
namespace {

using testsupport::DevServerProcess;

// Collects one field of a list as text: strings as they stand, other values dumped, so a roleId of
// 3 becomes "3" and one expected vector type serves both. A missing field makes at() throw.
std::vector<std::string> column(const OrderedJson& list, const char* key) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.at(key).is_string() ? item.at(key).get<std::string>() : item.at(key).dump());
    return out;
}

class ConversationsTest : public ::testing::Test {
protected:
    // A fresh server for each test, so a hidden room or a changed name does not carry over into
    // the next.
    void SetUp() override { server_ = std::make_unique<DevServerProcess>(std::vector<std::string>{"--demo"}); }

    Client signed_in(const std::string& account, const std::string& password) {
        Client c(server_->base_url());
        c.sign_in(account, password);
        return c;
    }

    std::unique_ptr<DevServerProcess> server_;
};

TEST_F(ConversationsTest, TheListHasEveryRoomOfTheUserWithItsNewestMessage) {
    Client alice = signed_in("alice", "Alice@123");
    Reply reply = alice.get("im/chat/contact/list");
    ASSERT_EQ(reply.code(), 200) << reply.body;
    OrderedJson list = reply.data();
    // 30001 leads because it is pinned; the others follow by activity. Later checks index into
    // this order, so list[1] is the room with bob.
    EXPECT_EQ(column(list, "roomId"), (std::vector<std::string>{"30001", "20001", "20002", "20004"}));
    std::vector<std::string> keys;
    // OrderedJson keeps the fields in the order they arrived, so this pins their order as well as
    // their names.
    for (const auto& item : list[0].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "detailId", "roomId", "type", "hotFlag", "top", "account", "operate",
                                              "remark", "myName", "muteNotification", "hide", "activeTime", "shield",
                                              "avatar", "name", "text", "unreadCount", "createTime", "updateTime"}));
    EXPECT_EQ(list[0].at("type"), 1);
    EXPECT_EQ(list[1].at("type"), 2);
    EXPECT_EQ(list[1].at("account"), "bob");
    EXPECT_EQ(list[1].at("unreadCount"), 2);

    // The newest message of a room gives its time and text.
    const OrderedJson messages = alice.post("im/chat/msg/list", {{"async", true}}).data();
    ASSERT_TRUE(messages.is_array());
    // The loop does not stop at a match, so the last message of the room wins; this counts on a
    // room's messages coming oldest first.
    OrderedJson newest;
    for (const auto& m : messages)
        if (m.at("message").at("roomId") == "20002") newest = m;
    ASSERT_FALSE(newest.is_null());
    EXPECT_EQ(list[2].at("activeTime"), newest.at("message").at("sendTime"));

    // Sorted by activity after the pinned group.
    EXPECT_GE(list[1].at("activeTime").get<std::int64_t>(), list[2].at("activeTime").get<std::int64_t>());
}

TEST_F(ConversationsTest, HideIsKeptPerUser) {
    Client alice = signed_in("alice", "Alice@123");
    Reply hidden = alice.post("im/chat/setHide", {{"roomId", "20001"}, {"hide", true}});
    ASSERT_EQ(hidden.code(), 200) << hidden.body;
    EXPECT_EQ(hidden.data(), true);
    EXPECT_EQ(alice.get("im/chat/contact/list").data()[1].at("hide"), true);
    Client bob = signed_in("bob", "Bob@123");
    for (const auto& c : bob.get("im/chat/contact/list").data()) EXPECT_EQ(c.at("hide"), false);

    expect_refusals(alice, "im/chat/setHide",
                    {{"not a member", R"({"roomId":"20003","hide":true})", 403, "不是该会话的成员"},
                     {"no such room", R"({"roomId":"99","hide":true})", 404, "会话不存在"},
                     {"hide missing", R"({"roomId":"20001"})", 400, "missing field `hide`"},
                     {"hide as text", R"({"roomId":"20001","hide":"yes"})", 400, "expected a boolean"}});
}

TEST_F(ConversationsTest, GroupMembersWholeOrByCursorAcrossEqualTimes) {
    Client alice = signed_in("alice", "Alice@123");
    Reply all = alice.get("im/room/group/listMember?roomId=30001");
    ASSERT_EQ(all.code(), 200) << all.body;
    // Without a page size the whole list comes as an array, in another order than the paged one
    // below. The roles line up with it: 10001 has role 1, 10003 has 2 and the others 3.
    EXPECT_EQ(column(all.data(), "uid"), (std::vector<std::string>{"10004", "10003", "10002", "10001"}));
    EXPECT_EQ(all.data()[0].size(), 17u);
    EXPECT_EQ(column(all.data(), "roleId"), (std::vector<std::string>{"3", "2", "3", "1"}));

    // carol and dave share one activity time; paging by one member at a time loses neither.
    std::vector<std::string> seen;
    std::string cursor;
    // Four members need at most five requests, so six bound the loop; a cursor that stood still
    // would show up as repeated uids.
    for (int i = 0; i < 6; ++i) {
        Reply page = alice.get("im/room/group/listMember?roomId=30001&pageSize=1&cursor=" + cursor);
        ASSERT_EQ(page.code(), 200) << page.body;
        EXPECT_EQ(page.data().at("total"), 4);
        for (const auto& uid : column(page.data().at("list"), "uid")) seen.push_back(uid);
        if (page.data().at("isLast") == true) break;
        cursor = page.data().at("cursor").get<std::string>();
    }
    // 10004 and 10003 have equal times, so the cursor needs more than the time to resume between
    // them: continuing after that time would lose 10003, continuing from it would return 10004
    // again.
    EXPECT_EQ(seen, (std::vector<std::string>{"10001", "10002", "10004", "10003"}));

    EXPECT_EQ(alice.get("im/room/group/listMember?roomId=30002").code(), 403);
    EXPECT_EQ(alice.get("im/room/group/listMember?roomId=20001").code(), 404) << "a one-to-one room is no group";
    EXPECT_EQ(alice.get("im/room/group/listMember").code(), 400);
    EXPECT_EQ(alice.get("im/room/group/listMember?roomId=30001&pageSize=1&cursor=abc").code(), 400);
}

TEST_F(ConversationsTest, TheOwnRoomNameShowsToEveryMember) {
    Client alice = signed_in("alice", "Alice@123");
    // One request sets two values of different reach: myName is seen by the whole group, remark
    // appears in alice's own list.
    Reply updated = alice.post("im/room/updateMyRoomInfo", {{"id", "30001"}, {"myName", "组长"}, {"remark", "工作"}});
    ASSERT_EQ(updated.code(), 200) << updated.body;
    Client bob = signed_in("bob", "Bob@123");
    auto members = bob.get("im/room/group/listMember?roomId=30001").data();
    EXPECT_EQ(members[3].at("myName"), "组长");
    auto alice_list = alice.get("im/chat/contact/list").data();
    EXPECT_EQ(alice_list[0].at("remark"), "工作");

    expect_refusals(alice, "im/room/updateMyRoomInfo",
                    {{"not a member", R"({"id":"30002","myName":"x","remark":""})", 403, "不是该群成员"},
                     {"a one-to-one room", R"({"id":"20001","myName":"x","remark":""})", 404, "群聊不存在"},
                     {"no name", R"({"id":"30001","remark":""})", 400, "missing field `myName`"},
                     {"too long", R"({"id":"30001","myName":")" + std::string(65, 'x') + R"(","remark":""})", 400,
                      "不能超过"}});
}

TEST_F(ConversationsTest, GroupsByPageWithCountsAsText) {
    Client bob = signed_in("bob", "Bob@123");
    Reply first = bob.get("im/room/group/list?current=1&size=1");
    ASSERT_EQ(first.code(), 200) << first.body;
    // Comparing the dumped text also pins the field order, the null remark and the counts being
    // strings; total is 2 although the page holds one.
    EXPECT_EQ(first.data().dump(),
              R"({"records":[{"id":"30001","roomId":"30001","groupId":"30001","roomName":"Veko 开发组",)"
              R"("avatar":"http://127.0.0.1:18760/oss/demo/avatars/group-30001.png","remark":null}],"total":"2","size":"1"})");
    EXPECT_EQ(column(bob.get("im/room/group/list?current=2&size=1").data().at("records"), "roomId"),
              std::vector<std::string>{"30002"});
    // A page past the end is empty and no error, while page 0 is refused because pages count from
    // 1.
    EXPECT_TRUE(bob.get("im/room/group/list?current=3&size=1").data().at("records").empty());
    EXPECT_EQ(bob.get("im/room/group/list?current=0&size=1").code(), 400);
    EXPECT_EQ(bob.get("im/room/group/list?current=1").code(), 400);
    EXPECT_EQ(bob.get("im/room/group/list?current=1&size=1000").code(), 400);
}

TEST_F(ConversationsTest, FriendsByCursor) {
    Client carol = signed_in("carol", "Carol@123");
    Reply first = carol.get("im/user/friend/page?pageSize=2");
    ASSERT_EQ(first.code(), 200) << first.body;
    EXPECT_EQ(column(first.data().at("list"), "uid"), (std::vector<std::string>{"10001", "10002"}));
    EXPECT_EQ(first.data().at("isLast"), false);
    EXPECT_EQ(first.data().at("total"), 3);
    // carol has three friends: a page of two leaves one, and that last page carries an empty
    // cursor.
    Reply next = carol.get("im/user/friend/page?pageSize=2&cursor=" + first.data().at("cursor").get<std::string>());
    EXPECT_EQ(column(next.data().at("list"), "uid"), std::vector<std::string>{"10005"});
    EXPECT_EQ(next.data().at("isLast"), true);
    EXPECT_EQ(next.data().at("cursor"), "");
    EXPECT_EQ(next.data().at("list")[0].at("roomId"), "20005");
}

// The stream as it arrives: pieces, and the events of the whole body.
struct Stream {
    long status = 0;
    std::string content_type;
    std::vector<std::string> pieces;
    // Joining the raw bytes makes a character that was split between two pieces whole again.
    std::string body() const {
        std::string all;
        for (const auto& p : pieces) all += p;
        return all;
    }
};

// Uses curl directly because the test needs the chunks as they arrive. With no response at all the
// status stays 0 and the pieces empty.
Stream read_stream(const std::string& url, const std::string& token, const std::string& body) {
    Stream out;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Makes the request a POST. curl keeps the pointer without copying, so body must live until
    // the transfer is done, as must the header list.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Authorization: " + kDefaultCredential).c_str());
    headers = curl_slist_append(headers, ("token: " + token).c_str());
    headers = curl_slist_append(headers, "Accept: text/event-stream");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // The plus turns the lambda into a plain function pointer, which a variadic call needs.
    // Returning less than s * n would make curl abort the transfer.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::vector<std::string>*>(u)->emplace_back(d, s * n);
        return s * n;
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.pieces);
    curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    char* type = nullptr;
    // The string belongs to the handle, so it is copied before the cleanup; it stays null when the
    // response had no content type.
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
    if (type) out.content_type = type;
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return out;
}

TEST_F(ConversationsTest, TheAssistantStreamsEventsInPiecesThatSplitCharacters) {
    Client alice = signed_in("alice", "Alice@123");
    const std::string url = server_->base_url() + "/ai/chat/message/send-stream";
    Stream s = read_stream(url, *alice.token(), R"({"conversationId":"c","content":"问题","reasoningEnabled":true})");
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.content_type, "text/event-stream; charset=utf-8");
    EXPECT_GT(s.pieces.size(), 20u);
    bool split_character = false;
    for (const auto& p : s.pieces) {
        const auto last = static_cast<unsigned char>(p.back());
        // In UTF-8 a byte from 0xC0 up starts a character of several bytes, so a piece ending
        // there is cut. 问 is E9 97 AE: a piece ending in E9 counts, and so does one holding 97
        // alone, but one ending in E9 97 is not noticed.
        split_character = split_character || last >= 0xC0 || (last >= 0x80 && p.size() < 2);
    }
    EXPECT_TRUE(split_character) << "some piece ends inside a character";
    const std::string body = s.body();
    EXPECT_NE(body.find("\r\n\r\n"), std::string::npos);
    EXPECT_NE(body.find("\ndata:\"code\""), std::string::npos) << "data split over two lines";
    EXPECT_NE(body.find("reasoningContent\":\"用户问的"), std::string::npos);
    EXPECT_NE(body.find("event: done"), std::string::npos);

    // The content steers the demo assistant: /error puts an error event into the stream, /status
    // 502 fails the request itself. The codes compared are HTTP statuses, not a code from a JSON
    // body.
    EXPECT_NE(read_stream(url, *alice.token(), R"({"conversationId":"c","content":"/error"})").body().find("event: error"),
              std::string::npos);
    EXPECT_EQ(read_stream(url, *alice.token(), R"({"conversationId":"c","content":"/status 502"})").status, 502);
    EXPECT_EQ(read_stream(url, "nope", R"({"conversationId":"c","content":"x"})").status, 401);
    EXPECT_EQ(read_stream(url, *alice.token(), R"({"content":"x"})").status, 400);
}

TEST(ConversationsBenchData, GeneratedConversationsFriendsAndALargeGroup) {
    // Not a fixture test, because the server needs generated data in place of the demo arguments.
    DevServerProcess server({"--contacts", "50", "--group-members", "30", "--friends", "250"});
    Client alice(server.base_url());
    alice.sign_in("alice", "Alice@123");
    // Fifty in all, then the large group besides; the generated friends' rooms stay hidden.
    std::size_t shown = 0;
    for (const auto& c : alice.get("im/chat/contact/list").data()) shown += c.at("hide").get<bool>() ? 0 : 1;
    EXPECT_EQ(shown, 51u);
    auto members = alice.get("im/room/group/listMember?roomId=39999").data();
    EXPECT_EQ(members.size(), 31u);
    std::set<std::string> uids;
    for (const auto& m : members) uids.insert(m.at("uid").get<std::string>());
    // The list has one more than the 30 members asked for; a set of the same size shows that no
    // uid repeats.
    EXPECT_EQ(uids.size(), 31u);

    // 250 friends in all (the demo's four among them), each distinct, paged by uid.
    std::set<std::string> friends;
    std::string cursor;
    // At 100 a page, 250 friends take three pages of 100, 100 and 50; the bound of ten stops a
    // cursor that does not advance.
    for (int page = 0; page < 10; ++page) {
        auto answer = alice.get("im/user/friend/page?pageSize=100&cursor=" + cursor).data();
        EXPECT_EQ(answer.at("total").get<int>(), 250);
        for (const auto& f : answer.at("list")) {
            friends.insert(f.at("uid").get<std::string>());
            EXPECT_FALSE(f.at("roomId").get<std::string>().empty());
        }
        if (answer.at("isLast").get<bool>()) break;
        cursor = answer.at("cursor").get<std::string>();
    }
    // A friend returned twice would be stored once and one skipped would be absent, so either way
    // the set would hold fewer than 250.
    EXPECT_EQ(friends.size(), 250u);
}

}  // namespace
}  // namespace veko::servertest
