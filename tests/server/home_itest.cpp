// The endpoints around the client's main window on veko-devserver: online states, custom emojis,
// badges, request counts, read reports, the friend list and a group's details.

#include "server_client.h"
#include "support/devserver_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace veko::servertest {
namespace {

using testsupport::DevServerProcess;

class HomeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<DevServerProcess>(std::vector<std::string>{"--demo"}); }
    static void TearDownTestSuite() { server_.reset(); }

    static Client signed_in(const std::string& account, const std::string& password) {
        Client c(server_->base_url());
        c.sign_in(account, password);
        return c;
    }

    static std::unique_ptr<DevServerProcess> server_;
};
std::unique_ptr<DevServerProcess> HomeTest::server_;

TEST_F(HomeTest, EveryEndpointNeedsASignedInUser) {
    Client anonymous(server_->base_url());
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "im/user/state/list"},
             {"GET", "im/user/emoji/list"},
             {"GET", "im/user/badges"},
             {"GET", "im/room/notice/unread"},
             {"PUT", "im/chat/msg/read"},
             {"GET", "im/user/friend/page"},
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
    EXPECT_EQ(ids.size(), states.size());

    EXPECT_EQ(alice.get("im/user/emoji/list").data(), OrderedJson::array());
    EXPECT_EQ(alice.get("im/user/badges").data(), OrderedJson::array());
    EXPECT_EQ(alice.get("im/room/notice/unread").data().dump(), R"({"unReadCount4Friend":0,"unReadCount4Group":0})");
}

TEST_F(HomeTest, ReadReportsNeedARoomTheUserBelongsTo) {
    Client alice = signed_in("alice", "Alice@123");
    Reply ok = alice.send("PUT", "im/chat/msg/read", R"({"roomId":"20001"})");
    EXPECT_EQ(ok.code(), 200) << ok.body;
    EXPECT_EQ(ok.data(), true);
    EXPECT_EQ(alice.send("PUT", "im/chat/msg/read", R"({"roomId":30001})").code(), 200);  // ids as numbers too

    struct Case {
        const char* body;
        int code;
    };
    for (const Case& c : {Case{"{}", 400}, Case{R"({"roomId":"abc"})", 400}, Case{R"({"roomId":"99999"})", 404},
                          Case{R"({"roomId":"30002"})", 403}}) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(alice.send("PUT", "im/chat/msg/read", c.body).code(), c.code);
    }
}

TEST_F(HomeTest, FriendPagesWalkEveryFriendOnce) {
    Client alice = signed_in("alice", "Alice@123");
    OrderedJson whole = alice.get("im/user/friend/page").data();
    EXPECT_EQ(whole["isLast"], true);
    EXPECT_EQ(whole["cursor"], "");
    EXPECT_EQ(whole["total"], 3);
    std::vector<std::string> uids;
    for (const auto& f : whole["list"]) uids.push_back(f["uid"]);
    EXPECT_EQ(uids, (std::vector<std::string>{"10002", "10003", "10004"}));
    EXPECT_EQ(whole["list"][0]["name"], "李博文");

    std::vector<std::string> paged;
    std::string cursor;
    for (int guard = 0; guard < 10; ++guard) {
        OrderedJson page = alice.get("im/user/friend/page?pageSize=2&cursor=" + cursor).data();
        for (const auto& f : page["list"]) paged.push_back(f["uid"]);
        if (page["isLast"].get<bool>()) break;
        cursor = page["cursor"].get<std::string>();
        EXPECT_EQ(cursor, paged.back());
    }
    EXPECT_EQ(paged, uids);

    for (const char* bad : {"pageSize=0", "pageSize=x", "pageSize=1001"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(alice.get(std::string("im/user/friend/page?") + bad).code(), 400);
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
    EXPECT_EQ(bob.get("im/room/group/detail?id=30001").data()["roleId"], 3);

    struct Case {
        const char* query;
        int code;
    };
    for (const Case& c : {Case{"", 400}, Case{"?id=", 400}, Case{"?id=-3", 400}, Case{"?id=30002", 404},
                          Case{"?id=20001", 400}}) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(alice.get(std::string("im/room/group/detail") + c.query).code(), c.code);
    }
}

}  // namespace
}  // namespace veko::servertest
