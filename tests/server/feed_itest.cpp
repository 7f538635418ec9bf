// The feed on veko-devserver: who sees a post, likes and comments, and who may change what.

#include "server_client.h"
#include "support/devserver_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace veko::servertest {
namespace {

using testsupport::DevServerProcess;

// Drives the feed endpoints as several demo accounts and checks what each of them gets back. A
// test posts as one user, takes the post's id from the reply and then asks for that id as the
// others, through the list, the detail or the like and comment endpoints. One server process
// serves the whole suite, so posts left by one test are still there in the next. The checks
// therefore look for posts they made themselves or use a lower bound, and do not expect an exact
// size of the feed.
class FeedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<DevServerProcess>(std::vector<std::string>{"--demo"}); }
    static void TearDownTestSuite() { server_.reset(); }

    // Builds the password from the account name by raising its first letter and adding a fixed
    // ending: "bob" signs in with "Bob@123". The account must not be empty, because its first
    // character is overwritten.
    static Client signed_in(const std::string& account) {
        Client c(server_->base_url());
        std::string password = account;
        password[0] = static_cast<char>(std::toupper(password[0]));
        c.sign_in(account, password + "@123");
        return c;
    }

    // Reads one page of at most 100 posts from the newest on, so a post counts as visible only
    // while it is among the viewer's 100 newest.
    static std::set<std::string> visible_ids(Client& c) {
        std::set<std::string> ids;
        const OrderedJson page = c.post("im/feed/list", {{"pageSize", 100}, {"cursor", ""}}).data();
        for (const auto& f : page["list"]) ids.insert(f["id"].get<std::string>());
        return ids;
    }

    static std::unique_ptr<DevServerProcess> server_;
};
std::unique_ptr<DevServerProcess> FeedTest::server_;

TEST_F(FeedTest, APostIsSeenByTheFriendsItsPermissionLetsIn) {
    Client alice = signed_in("alice"), bob = signed_in("bob"), carol = signed_in("carol"), dave = signed_in("dave");
    // The meaning of uids depends on the permission: partVisible lets in only the listed friends,
    // notAnyone shuts out only those. With bob's uid 10002 the first gives true, false, false for
    // bob, carol and dave, and the second the reverse.
    struct Case {
        std::string permission;
        Json uids;
        bool bob, carol, dave;
    };
    // Bob and carol are alice's friends, and so is dave; erin is not.
    const Case cases[] = {
        {"open", Json::array(), true, true, true},
        {"privacy", Json::array(), false, false, false},
        {"partVisible", Json::array({"10002"}), true, false, false},
        {"notAnyone", Json::array({"10002"}), false, true, true},
    };
    // She is no friend of alice, so her expected result is the same in every row, even for "open".
    Client erin = signed_in("erin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.permission);
        OrderedJson post = alice.post("im/feed/pushFeed", {{"content", "看得见吗 " + c.permission}, {"permission", c.permission}, {"uidList", c.uids}}).data();
        const std::string id = post["id"];
        EXPECT_TRUE(visible_ids(alice).contains(id));
        EXPECT_EQ(visible_ids(bob).contains(id), c.bob);
        EXPECT_EQ(visible_ids(carol).contains(id), c.carol);
        EXPECT_EQ(visible_ids(dave).contains(id), c.dave);
        EXPECT_FALSE(visible_ids(erin).contains(id));
        // Someone who may not see a post gets 404 and not 403, the same code that a deleted post
        // gives.
        EXPECT_EQ(erin.get("im/feed/detail?feedId=" + id).code(), 404);
        EXPECT_EQ(bob.get("im/feed/detail?feedId=" + id).code(), c.bob ? 200 : 404);
        if (c.bob) EXPECT_FALSE(bob.get("im/feed/detail?feedId=" + id).data().contains("uidList")) << "only the author sees the list";
    }
    // Each request breaks one rule: partVisible without a uid list, an unknown permission, empty
    // content, and a URL with a scheme that is not accepted.
    EXPECT_EQ(alice.post("im/feed/pushFeed", {{"content", "x"}, {"permission", "partVisible"}}).code(), 400);
    EXPECT_EQ(alice.post("im/feed/pushFeed", {{"content", "x"}, {"permission", "everybody"}}).code(), 400);
    EXPECT_EQ(alice.post("im/feed/pushFeed", {{"content", ""}}).code(), 400);
    EXPECT_EQ(alice.post("im/feed/pushFeed", {{"content", "x"}, {"urls", {"javascript:alert(1)"}}}).code(), 400);
}

TEST_F(FeedTest, ListPagesRunNewestFirstAndEndWithAnEmptyCursor) {
    Client bob = signed_in("bob");
    for (int i = 0; i < 3; ++i) bob.post("im/feed/pushFeed", {{"content", "第 " + std::to_string(i) + " 条"}});
    OrderedJson first = bob.post("im/feed/list", {{"pageSize", 2}, {"cursor", ""}}).data();
    ASSERT_EQ(first["list"].size(), 2u);
    EXPECT_EQ(first["isLast"], false);
    EXPECT_EQ(first["list"][0]["content"], "第 2 条");
    std::set<std::string> seen;
    OrderedJson page = first;
    // The page already fetched is checked before the next is asked for, so the last page is
    // covered too. With two posts a page and at least five posts, the loop sees three pages or
    // more.
    while (true) {
        for (const auto& f : page["list"]) EXPECT_TRUE(seen.insert(f["id"].get<std::string>()).second) << "no post twice";
        if (page["isLast"]) break;
        page = bob.post("im/feed/list", {{"pageSize", 2}, {"cursor", page["cursor"]}}).data();
    }
    EXPECT_EQ(page["cursor"], "");
    // A lower bound, because posts from other tests on the shared server may also be visible to
    // bob.
    EXPECT_GE(seen.size(), 5u) << "bob's three, his demo post and carol's";
    EXPECT_EQ(bob.post("im/feed/list", {{"pageSize", 2}, {"cursor", "abc"}}).code(), 400);
}

TEST_F(FeedTest, LikesAndCommentsAndWhoMayChangeThem) {
    Client alice = signed_in("alice"), bob = signed_in("bob"), erin = signed_in("erin");
    const std::string id = alice.post("im/feed/pushFeed", {{"content", "今天的晚霞"}, {"urls", {"http://127.0.0.1/oss/x.png"}}}).data()["id"];

    OrderedJson liked = bob.post("im/feed/like/toggle", {{"feedId", id}}).data();
    // Compared as text, so the order of the fields counts as well as their values.
    EXPECT_EQ(liked.dump(), R"({"hasLiked":true,"likeCount":1})");
    EXPECT_EQ(bob.get("im/feed/like/hasLiked?feedId=" + id).data(), true);
    EXPECT_EQ(alice.get("im/feed/like/list?feedId=" + id).data()[0]["uid"], "10002");
    // The same call takes the like back: the count goes from 1 to 0.
    EXPECT_EQ(bob.post("im/feed/like/toggle", {{"feedId", id}}).data().dump(), R"({"hasLiked":false,"likeCount":0})");
    EXPECT_EQ(erin.post("im/feed/like/toggle", {{"feedId", id}}).code(), 404) << "erin cannot see the post";

    OrderedJson comment = bob.post("im/feed/comment/add", {{"feedId", id}, {"content", "真好看"}}).data();
    EXPECT_EQ(comment["userName"], "李博文");
    const std::string reply_id = alice.post("im/feed/comment/add", {{"feedId", id}, {"content", "谢谢"}, {"replyUid", "10002"}}).data()["id"];
    OrderedJson all = alice.get("im/feed/comment/all?feedId=" + id).data();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]["replyUserName"], "李博文");
    EXPECT_EQ(alice.get("im/feed/comment/count?feedId=" + id).data(), 2);
    EXPECT_EQ(bob.post("im/feed/comment/add", {{"feedId", id}, {"content", ""}}).code(), 400);
    EXPECT_EQ(erin.post("im/feed/comment/add", {{"feedId", id}, {"content", "hi"}}).code(), 404);

    // The two deletions show the rule from both sides: bob may not remove a comment by alice, but
    // alice may remove bob's because the post is hers. One of two comments is left.
    EXPECT_EQ(bob.post("im/feed/comment/delete", {{"commentId", reply_id}}).code(), 403) << "alice's own comment";
    EXPECT_EQ(alice.post("im/feed/comment/delete", {{"commentId", comment["id"]}}).code(), 200) << "the author tidies her post";
    EXPECT_EQ(alice.get("im/feed/comment/count?feedId=" + id).data(), 1);

    // Bob can still see the post here, so he is refused with 403. Once the edit below makes it
    // private, the detail answers him 404.
    EXPECT_EQ(bob.post("im/feed/edit", {{"feedId", id}, {"content", "改了"}}).code(), 403);
    EXPECT_EQ(bob.post("im/feed/del", {{"feedId", id}}).code(), 403);
    EXPECT_EQ(bob.get("im/feed/getFeedPermission?feedId=" + id).code(), 403);
    ASSERT_EQ(alice.post("im/feed/edit", {{"feedId", id}, {"content", "改了"}, {"permission", "privacy"}}).code(), 200);
    EXPECT_EQ(bob.get("im/feed/detail?feedId=" + id).code(), 404) << "the new permission holds";
    EXPECT_EQ(alice.get("im/feed/getFeedPermission?feedId=" + id).data()["permission"], "privacy");
    ASSERT_EQ(alice.post("im/feed/del", {{"feedId", id}}).code(), 200);
    EXPECT_EQ(alice.get("im/feed/detail?feedId=" + id).code(), 404);
}

}  // namespace
}  // namespace veko::servertest
