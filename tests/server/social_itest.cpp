// Friends, requests, groups, announcements, profiles and accounts on veko-devserver: the flows and
// the rights a real server checks.

#include "server_client.h"
#include "support/devserver_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace veko::servertest {
namespace {

using testsupport::DevServerProcess;

// Drives a running DevServerProcess over HTTP and checks what each account may do with friend
// requests, groups, profiles and registration. The fixture starts one server per test, and the
// tests talk to it through several Client objects, one per signed-in user, so an action by one
// user is checked through the answers another user gets. The account tests first fetch a picture
// code, then have an e-mail code sent, then read it back through the devserver routes. Steps
// inside a test share the server's state, so their order matters. uids_of reduces a list answer to
// its uids, so membership can be checked whatever the order.
std::set<std::string> uids_of(const OrderedJson& list) {
    std::set<std::string> out;
    for (const auto& item : list) out.insert(item.at("uid").get<std::string>());
    return out;
}

class SocialTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so friendships, groups, used codes and
    // waiting times left by one test never reach the next. The tests rely on the accounts and the
    // group 30001 that are there when the server starts.
    void SetUp() override {
        server_ = std::make_unique<DevServerProcess>(std::vector<std::string>{"--demo", "--ws-control"});
    }

    // Each call opens a separate session, so several users can act in turn within one test. A
    // refused sign-in throws std::runtime_error, which fails the calling test without a check
    // here.
    Client signed_in(const std::string& account, const std::string& password) {
        Client c(server_->base_url());
        c.sign_in(account, password);
        return c;
    }
    Client anonymous() { return Client(server_->base_url()); }

    // A one-time picture code, answered through the test control.
    std::pair<std::string, std::string> picture(Client& c) {
        const std::string key = c.get("oauth/anyTenant/captcha").data().at("key").get<std::string>();
        // The first request yields only the key of a picture; this second one asks the server for
        // the text belonging to that key. Both values have to be sent together later.
        const std::string text = c.post("devserver/mail/picture", {{"key", key}}).data().at("code").get<std::string>();
        return {key, text};
    }

    // Fetches a new picture code on every call, because even a wrong answer uses one up. A refusal
    // seen through this helper therefore concerns the address, the purpose or the waiting time.
    Reply send_code(Client& c, const std::string& email, const std::string& purpose) {
        auto [key, text] = picture(c);
        return c.post("oauth/anyTenant/sendEmailCode", {{"email", email}, {"operationType", purpose}, {"key", key}, {"code", text}});
    }

    // Only reads a code and sends nothing: send_code must have succeeded before for the same
    // address and purpose. Otherwise there is no code to return.
    std::string mailed_code(Client& c, const std::string& email, const std::string& purpose) {
        return c.post("devserver/mail/code", {{"email", email}, {"operationType", purpose}}).data().at("code").get<std::string>();
    }

    // The clients take their base URL from this process, so it has to live as long as the test
    // body does.
    std::unique_ptr<DevServerProcess> server_;
};

TEST_F(SocialTest, AFriendRequestIsAnsweredOnlyByItsAddresseeAndOnlyOnce) {
    // The checks below name users by uid: alice is 10001, bob 10002, carol 10003, dave 10004 and
    // erin 10005.
    Client dave = signed_in("dave", "Dave@123");
    Client bob = signed_in("bob", "Bob@123");
    Client carol = signed_in("carol", "Carol@123");

    // dave finds bob by account; they are not friends yet.
    OrderedJson found = dave.get("im/user/friend/search?key=bob").data();
    // An ASSERT rather than an EXPECT, since found[0] must not be read from an empty list.
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].at("uid"), "10002");
    EXPECT_EQ(found[0].at("isFriend"), false);

    ASSERT_EQ(dave.post("im/room/apply/apply", {{"targetUid", "10002"}, {"msg", "我是大伟"}}).code(), 200);
    // Asking again while the first waits replaces its greeting instead of making a second request.
    ASSERT_EQ(dave.post("im/room/apply/apply", {{"targetUid", "10002"}, {"msg", "<b>我是大伟</b>"}}).code(), 200);
    // Two applications were posted, yet the count is 1, which shows that the second took the place
    // of the first.
    EXPECT_EQ(bob.get("im/room/notice/unread").data().at("unReadCount4Friend"), 1);

    // Opening the page with click=true also marks its notices as read: the unread count is 1
    // before this call and 0 after it.
    OrderedJson page = bob.get("im/room/notice/page?applyType=1&pageNo=1&pageSize=20&click=true").data();
    ASSERT_EQ(page.at("list").size(), 1u);
    const OrderedJson notice = page.at("list")[0];
    EXPECT_EQ(notice.at("eventType"), 1);
    EXPECT_EQ(notice.at("status"), 0);
    EXPECT_EQ(notice.at("content"), "<b>我是大伟</b>");  // stored as given; clients show it as text
    EXPECT_EQ(bob.get("im/room/notice/unread").data().at("unReadCount4Friend"), 0);
    // The same id is used for all the answers below, so a refusal comes from who is asking and not
    // from an unknown request.
    const std::string apply_id = notice.at("applyId").get<std::string>();

    // Neither the applicant nor a third user may answer it.
    for (Client* other : {&dave, &carol}) {
        Reply refused = other->post("im/room/apply/handler/apply", {{"applyId", apply_id}, {"state", 1}});
        EXPECT_EQ(refused.code(), 403) << refused.body;
    }
    // Succeeding after two refused attempts shows that those left the request waiting.
    ASSERT_EQ(bob.post("im/room/apply/handler/apply", {{"applyId", apply_id}, {"state", 1}}).code(), 200);
    // The answer is 400 and not 403: bob has the right to answer, but the request is already
    // settled, even for a different state.
    EXPECT_EQ(bob.post("im/room/apply/handler/apply", {{"applyId", apply_id}, {"state", 2}}).code(), 400);

    // Both see each other, and the applicant hears of it.
    EXPECT_TRUE(uids_of(dave.get("im/user/friend/page?pageSize=100").data().at("list")).count("10002"));
    EXPECT_TRUE(uids_of(bob.get("im/user/friend/page?pageSize=100").data().at("list")).count("10004"));
    OrderedJson dave_notices = dave.get("im/room/notice/page?applyType=1").data().at("list");
    ASSERT_EQ(dave_notices.size(), 1u);
    // Type 1 was the request as bob saw it; type 2 is the notice the applicant gets once it is
    // answered.
    EXPECT_EQ(dave_notices[0].at("eventType"), 2);

    // Friends cannot be added twice, nor oneself.
    EXPECT_EQ(dave.post("im/room/apply/apply", {{"targetUid", "10002"}}).code(), 400);
    EXPECT_EQ(dave.post("im/room/apply/apply", {{"targetUid", "10004"}}).code(), 400);
    // An unknown uid gives 404, which sets it apart from the 400 for an existing user who cannot
    // be added.
    EXPECT_EQ(dave.post("im/room/apply/apply", {{"targetUid", "99999"}}).code(), 404);
}

TEST_F(SocialTest, RemarksDeletionAndBlocking) {
    Client alice = signed_in("alice", "Alice@123");
    Client erin = signed_in("erin", "Erin@123");

    ASSERT_EQ(alice.post("im/user/friend/updateRemark", {{"targetUid", "10002"}, {"remark", "博文同学"}}).code(), 200);
    // The page is kept: a loop over part of a temporary would read freed memory.
    const OrderedJson page = alice.get("im/user/friend/page").data();
    int remarked = 0;
    for (const auto& f : page.at("list")) {
        // The comparison binds tighter than +=, so this adds 1 only when the entry for 10002
        // carries the new remark. A missing friend would leave 0, and a friend listed twice with
        // the remark would give 2.
        if (f.at("uid") == "10002") remarked += f.at("remark") == "博文同学";
    }
    EXPECT_EQ(remarked, 1);
    // Only on friends, and not too long.
    EXPECT_EQ(alice.post("im/user/friend/updateRemark", {{"targetUid", "10005"}, {"remark", "x"}}).code(), 400);
    // 10002 is a friend, as the first call showed, so only the 31 characters can be the reason for
    // this refusal.
    EXPECT_EQ(alice.post("im/user/friend/updateRemark", {{"targetUid", "10002"}, {"remark", std::string(31, 'x')}}).code(), 400);

    // A blocked user's requests are refused.
    ASSERT_EQ(alice.send("PUT", "im/user/black", Json{{"targetUid", "10005"}, {"block", true}}.dump()).code(), 200);
    // erin is 10005, the user just blocked, and 10001 is alice.
    EXPECT_EQ(erin.post("im/room/apply/apply", {{"targetUid", "10001"}}).code(), 403);

    ASSERT_EQ(alice.send("DELETE", "im/user/friend", Json{{"targetUid", "10003"}}.dump()).code(), 200);
    EXPECT_FALSE(uids_of(alice.get("im/user/friend/page").data().at("list")).count("10003"));
    // Deleting the friend must also take the room 20002 out of alice's contact list, not just the
    // entry out of her friend page.
    for (const auto& c : alice.get("im/chat/contact/list").data()) EXPECT_NE(c.at("roomId"), "20002");
    // Deleting someone who is no longer a friend is an error, not a silent success.
    EXPECT_EQ(alice.send("DELETE", "im/user/friend", Json{{"targetUid", "10003"}}.dump()).code(), 400);
}

TEST_F(SocialTest, GroupRightsFollowRoles) {
    Client alice = signed_in("alice", "Alice@123");  // owner of 30001, carol is its administrator
    Client bob = signed_in("bob", "Bob@123");
    Client carol = signed_in("carol", "Carol@123");
    Client erin = signed_in("erin", "Erin@123");

    // Only friends go into a new group.
    EXPECT_EQ(alice.post("im/room/group", {{"uidList", {"10005"}}}).code(), 403);
    // The creator is not named in uidList but is added by the server: two invited users plus alice
    // make the memberNum of 3 checked below, and alice gets roleId 1, the owner's.
    Reply made = alice.post("im/room/group", {{"uidList", {"10002", "10003"}}, {"name", "周五聚餐"}});
    ASSERT_EQ(made.code(), 200) << made.body;
    const std::string room = made.data().at("roomId").get<std::string>();
    OrderedJson detail = alice.get("im/room/group/detail?id=" + room).data();
    EXPECT_EQ(detail.at("groupName"), "周五聚餐");
    EXPECT_EQ(detail.at("memberNum"), 3);
    EXPECT_EQ(detail.at("roleId"), 1);
    EXPECT_EQ(erin.get("im/room/group/detail?id=" + room).code(), 403);

    // One request with its expected answer. The client is held by pointer, so each row acts in the
    // session of a user signed in above.
    struct Case {
        const char* name;
        Client* who;
        std::string method;
        std::string path;
        Json body;
        int code;
    };
    // The rows run in order on one group and build on each other. carol's rows count as an
    // administrator's only because alice names her in the third row. The row where erin invites
    // 10003, already a member, expects 403 rather than 400, so the right is checked before the
    // list of users.
    const std::vector<Case> cases = {
        {"a member cannot rename", &bob, "POST", "im/room/updateRoomInfo", {{"id", room}, {"name", "x"}}, 403},
        {"a member cannot name administrators", &bob, "PUT", "im/room/group/admin", {{"roomId", room}, {"uidList", {"10003"}}}, 403},
        {"the owner names one", &alice, "PUT", "im/room/group/admin", {{"roomId", room}, {"uidList", {"10003"}}}, 200},
        {"an administrator cannot name another", &carol, "PUT", "im/room/group/admin", {{"roomId", room}, {"uidList", {"10002"}}}, 403},
        {"an administrator renames", &carol, "POST", "im/room/updateRoomInfo", {{"id", room}, {"name", "周五聚餐群"}}, 200},
        {"an empty name is refused", &carol, "POST", "im/room/updateRoomInfo", {{"id", room}, {"name", "  "}}, 400},
        {"an administrator cannot remove the owner", &carol, "DELETE", "im/room/group/member", {{"roomId", room}, {"uidList", {"10001"}}}, 403},
        {"a member cannot remove", &bob, "DELETE", "im/room/group/member", {{"roomId", room}, {"uidList", {"10003"}}}, 403},
        {"nobody is added twice", &alice, "POST", "im/room/group/member", {{"roomId", room}, {"uidList", {"10002"}}}, 400},
        {"an outsider cannot invite", &erin, "POST", "im/room/group/member", {{"roomId", room}, {"uidList", {"10003"}}}, 403},
        {"a member cannot publish", &bob, "POST", "im/room/announcement/push", {{"roomId", room}, {"content", "x"}}, 403},
        {"an administrator publishes", &carol, "POST", "im/room/announcement/push", {{"roomId", room}, {"content", "周五七点见"}, {"top", true}}, 200},
        {"an empty announcement is refused", &carol, "POST", "im/room/announcement/push", {{"roomId", room}, {"content", " "}}, 400},
        {"an outsider cannot read announcements", &erin, "GET", "im/room/announcement/list?roomId=" + room, Json::object(), 403},
        {"an outsider cannot leave", &erin, "DELETE", "im/room/group/member/exit", {{"roomId", room}}, 403},
    };
    // The loop uses EXPECT, so a failing row does not stop the others; the trace adds the row's
    // name to the failure message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = c.who->send(c.method, c.path, c.body.dump());
        EXPECT_EQ(r.code(), c.code) << r.body;
    }

    OrderedJson announcements = bob.get("im/room/announcement/list?roomId=" + room + "&current=1&size=10").data();
    // Three announcements were pushed above: bob's got 403 and carol's blank one 400, so one
    // record must remain.
    ASSERT_EQ(announcements.at("records").size(), 1u);
    EXPECT_EQ(announcements.at("records")[0].at("content"), "周五七点见");
    // canPublish depends on who reads the list: false for bob, a plain member, and true for carol,
    // an administrator.
    EXPECT_EQ(announcements.at("canPublish"), false);
    EXPECT_EQ(carol.get("im/room/announcement/list?roomId=" + room).data().at("canPublish"), true);

    // bob leaves; the others keep the group.
    ASSERT_EQ(bob.send("DELETE", "im/room/group/member/exit", Json{{"roomId", room}}.dump()).code(), 200);
    std::set<std::string> members;
    for (const auto& m : alice.get("im/room/group/listMember?roomId=" + room).data()) members.insert(m.at("uid").get<std::string>());
    EXPECT_EQ(members, (std::set<std::string>{"10001", "10003"}));
    // Having left, bob is treated like any outsider and can no longer read the group's details.
    EXPECT_EQ(bob.get("im/room/group/detail?id=" + room).code(), 403);

    // Only the owner's leaving dissolves it.
    ASSERT_EQ(alice.send("DELETE", "im/room/group/member/exit", Json{{"roomId", room}}.dump()).code(), 200);
    // carol never left, so her 403 comes from the owner's leaving. The search below then shows
    // that the group itself cannot be found any more, with an empty list as the answer instead of
    // an error.
    EXPECT_EQ(carol.get("im/room/group/detail?id=" + room).code(), 403);
    EXPECT_TRUE(erin.get("im/room/search?account=" + room).data().empty());
}

TEST_F(SocialTest, JoiningAGroupByRequest) {
    Client erin = signed_in("erin", "Erin@123");
    Client alice = signed_in("alice", "Alice@123");
    Client bob = signed_in("bob", "Bob@123");

    // A user outside the group can find it by its number, although reading a group's details is
    // refused to outsiders.
    OrderedJson found = erin.get("im/room/search?account=30001").data();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].at("isMember"), false);
    ASSERT_EQ(erin.post("im/room/apply/group", {{"roomId", "30001"}, {"msg", "想加入"}}).code(), 200);
    EXPECT_EQ(bob.post("im/room/apply/group", {{"roomId", "30001"}}).code(), 400);  // already a member

    // bob's refused request is not counted, so erin's is the single one waiting. That also makes
    // it the first entry of the page read next.
    EXPECT_EQ(alice.get("im/room/notice/unread").data().at("unReadCount4Group"), 1);
    const std::string apply_id = alice.get("im/room/notice/page?applyType=2").data().at("list")[0].at("applyId").get<std::string>();
    // bob is a plain member of 30001: he cannot let anyone in.
    EXPECT_EQ(bob.post("im/room/apply/handler/apply", {{"applyId", apply_id}, {"state", 1}}).code(), 403);
    ASSERT_EQ(alice.post("im/room/apply/handler/apply", {{"applyId", apply_id}, {"state", 1}}).code(), 200);
    // Role 3 is a plain member. That erin can read the details at all shows that the acceptance
    // made her one.
    EXPECT_EQ(erin.get("im/room/group/detail?id=30001").data().at("roleId"), 3);
}

TEST_F(SocialTest, ProfileStateAndBadges) {
    Client bob = signed_in("bob", "Bob@123");
    Client alice = signed_in("alice", "Alice@123");

    ASSERT_EQ(bob.send("PUT", "im/user/info", Json{{"name", "博文"}, {"sex", 1}, {"resume", "你好"}}.dump()).code(), 200);
    OrderedJson me = bob.get("im/user/userInfo").data();
    EXPECT_EQ(me.at("name"), "博文");
    EXPECT_EQ(me.at("resume"), "你好");
    // A name of spaces alone counts as empty.
    EXPECT_EQ(bob.send("PUT", "im/user/info", Json{{"name", " "}}.dump()).code(), 400);
    EXPECT_EQ(bob.post("im/user/avatar", {{"avatar", "javascript:alert(1)"}}).code(), 400);
    EXPECT_EQ(bob.post("im/user/avatar", {{"avatar", "/oss/avatar/bob.png"}}).code(), 200);

    // The hidden state shows bob offline to others, whatever his connection, and never tells
    // them that he chose to hide.
    EXPECT_EQ(bob.post("im/user/state/changeState", {{"userStateId", "9"}}).code(), 400);
    ASSERT_EQ(bob.post("im/user/state/changeState", {{"userStateId", "5"}}).code(), 200);
    // Counts how often bob turns up in the two lists below. Without it the checks inside the loops
    // would pass unnoticed if he were missing; 2 means once in the group and once among alice's
    // friends.
    int seen = 0;
    for (const auto& m : alice.get("im/room/group/listMember?roomId=30001").data()) {
        if (m.at("uid") == "10002") {
            ++seen;
            // bob chose state 5, but others must see him as offline with state 6, so the stored
            // choice does not leak through either field.
            EXPECT_EQ(m.at("activeStatus"), 2);
            EXPECT_EQ(m.at("userStateId"), "6");
        }
    }
    const OrderedJson friends = alice.get("im/user/friend/page?pageSize=100").data();
    for (const auto& f : friends.at("list")) {
        if (f.at("uid") == "10002") {
            ++seen;
            EXPECT_EQ(f.at("activeStatus"), 2);
            EXPECT_EQ(f.at("userStateId"), "6");
        }
    }
    EXPECT_EQ(seen, 2);

    // A badge can be worn only once it is earned.
    EXPECT_EQ(bob.send("PUT", "im/user/badge", Json{{"badgeId", "1"}}.dump()).code(), 200);
    EXPECT_EQ(alice.send("PUT", "im/user/badge", Json{{"badgeId", "2"}}.dump()).code(), 200);  // she owns 30001
    Client dave = signed_in("dave", "Dave@123");
    EXPECT_EQ(dave.send("PUT", "im/user/badge", Json{{"badgeId", "2"}}.dump()).code(), 403);
    // The inner braces make an array of two objects, one uid each. The answers are expected in the
    // order asked: worn[0] is bob with badge 1, worn[1] is dave, whose badge is null because his
    // attempt was refused.
    OrderedJson worn = alice.post("im/user/badges/batch", {{"reqList", {{{"uid", "10002"}}, {{"uid", "10004"}}}}}).data();
    EXPECT_EQ(worn[0].at("badge").at("id"), "1");
    EXPECT_TRUE(worn[1].at("badge").is_null());
}

TEST_F(SocialTest, RegistrationNeedsAStrongPasswordAndTheMailedCode) {
    Client c = anonymous();
    const std::string email = "Frank@Example.com";

    // Sending a code needs a right picture code, used once.
    auto [key, text] = picture(c);
    EXPECT_EQ(c.post("oauth/anyTenant/sendEmailCode", {{"email", email}, {"operationType", "register"}, {"key", key}, {"code", "WRONG"}}).code(), 400);
    // The text is right this time, but the wrong attempt before has already used up this key.
    EXPECT_EQ(c.post("oauth/anyTenant/sendEmailCode", {{"email", email}, {"operationType", "register"}, {"key", key}, {"code", text}}).code(), 400);
    ASSERT_EQ(send_code(c, email, "register").code(), 200);
    // send_code brings a new picture code, so the refusal is due to the short time since the last
    // mail to this address.
    EXPECT_EQ(send_code(c, email, "register").code(), 400);  // too soon again
    EXPECT_EQ(send_code(c, "alice@example.com", "register").code(), 400);  // an address in use
    const std::string code = mailed_code(c, "frank@example.com", "register");
    ASSERT_EQ(code.size(), 6u);

    Json form = {{"email", email}, {"name", "Frank"}, {"password", "Frank@123"}, {"confirmPassword", "Frank@123"}, {"code", code}};
    // One faulty field and a fragment that the error message must contain, so a row cannot pass by
    // being refused for another reason.
    struct Bad {
        const char* name;
        const char* key;
        Json value;
        const char* msg;
    };
    const std::vector<Bad> bad = {
        {"short", "password", "Ab1!", "8"},
        {"one kind of character", "password", "abcdefghij", "太弱"},
        {"confirmation differs", "confirmPassword", "Frank@124", "不一致"},
        {"no name", "name", " ", "昵称"},
        {"bad address", "email", "frank@", "邮箱"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        // Works on a copy, so each row differs from the valid form by its own fault.
        Json f = form;
        f[b.key] = b.value;
        // Keeps the two passwords equal in the password rows; otherwise the form would have a
        // second fault, and the message might be about the difference.
        if (std::string(b.key) == "password") f["confirmPassword"] = b.value;
        Reply r = c.post("oauth/anyTenant/registerByEmail", f);
        EXPECT_EQ(r.code(), 400);
        EXPECT_NE(r.msg().find(b.msg), std::string::npos) << r.msg();
    }
    Json wrong = form;
    // Picks a guess that cannot be right by chance: if the mailed code is 000000, 111111 is sent
    // instead.
    wrong["code"] = code == "000000" ? "111111" : "000000";
    EXPECT_EQ(c.post("oauth/anyTenant/registerByEmail", wrong).msg(), "验证码错误");

    // The same code still works after the five faulty forms and one wrong guess, so none of those
    // refusals used it up.
    Reply made = c.post("oauth/anyTenant/registerByEmail", form);
    ASSERT_EQ(made.code(), 200) << made.body;
    // The code is used up.
    EXPECT_EQ(c.post("oauth/anyTenant/registerByEmail", form).code(), 400);

    Client frank = anonymous();
    OrderedJson tokens = frank.sign_in("frank@example.com", "Frank@123");
    EXPECT_EQ(tokens.at("uid"), made.data().at("uid"));
    EXPECT_EQ(frank.get("im/user/userInfo").data().at("name"), "Frank");
    // checkEmail answers false once the address belongs to an account.
    EXPECT_EQ(c.get("oauth/anyTenant/checkEmail?email=frank@example.com").data(), false);
}

TEST_F(SocialTest, ANewPasswordEndsEverySessionOfTheAccount) {
    Client c = anonymous();
    // Create an account with an address, then forget its password.
    ASSERT_EQ(send_code(c, "gina@example.com", "register").code(), 200);
    // The code is read while the form is being built, so the send_code above must already have
    // succeeded.
    ASSERT_EQ(c.post("oauth/anyTenant/registerByEmail", {{"email", "gina@example.com"}, {"name", "Gina"}, {"password", "Gina@1234"},
                                                         {"confirmPassword", "Gina@1234"}, {"code", mailed_code(c, "gina@example.com", "register")}})
                  .code(),
              200);
    // This session is opened before the reset and kept, so that its end can be observed
    // afterwards.
    Client gina = anonymous();
    gina.sign_in("gina@example.com", "Gina@1234");

    // An unknown address is answered alike, so the answer tells nobody who has an account.
    EXPECT_EQ(send_code(c, "nobody@example.com", "forget").code(), 200);
    // Accepted right after the register code to the same address, so the wait between two mails
    // does not carry over from one purpose to the other.
    ASSERT_EQ(send_code(c, "gina@example.com", "forget").code(), 200);
    Json reset = {{"email", "gina@example.com"}, {"password", "Gina@5678"}, {"confirmPassword", "Gina@5678"},
                  {"code", mailed_code(c, "gina@example.com", "forget")}};
    ASSERT_EQ(c.send("PUT", "oauth/anyTenant/password", reset.dump()).code(), 200);
    // gina never signed out; the 401 comes from the password change made through the other client.
    EXPECT_EQ(gina.get("im/user/userInfo").code(), 401);
    Client again = anonymous();
    EXPECT_THROW(again.sign_in("gina@example.com", "Gina@1234"), std::runtime_error);
    // No check is needed around this call, since a refusal would throw and fail the test.
    again.sign_in("gina@example.com", "Gina@5678");
}

TEST_F(SocialTest, ACodeTriedTooOftenStopsWorking) {
    Client c = anonymous();
    ASSERT_EQ(send_code(c, "hank@example.com", "register").code(), 200);
    const std::string code = mailed_code(c, "hank@example.com", "register");
    Json form = {{"email", "hank@example.com"}, {"name", "Hank"}, {"password", "Hank@1234"}, {"confirmPassword", "Hank@1234"}};
    // Each of the five wrong guesses is still answered as a wrong code, the fifth included; only
    // the attempt after them gets a different message.
    for (int i = 0; i < 5; ++i) {
        form["code"] = code == "000000" ? "111111" : "000000";
        EXPECT_EQ(c.post("oauth/anyTenant/registerByEmail", form).msg(), "验证码错误");
    }
    // The sixth attempt carries the right code and must still fail, now with the message for an
    // expired code. This keeps the code from being found by trying on.
    form["code"] = code;
    EXPECT_NE(c.post("oauth/anyTenant/registerByEmail", form).msg().find("过期"), std::string::npos);
}

}  // namespace
}  // namespace veko::servertest
