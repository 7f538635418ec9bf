// Two real programs side by side against one stand-in server: a friend request that arrives live
// and is accepted, a group with an administrator who publishes an announcement and a member who
// leaves, and a new account made with an e-mail code.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app_flows.h"
#include "server/server_client.h"
#include "support/temp_dir.h"
#include "webdriver.h"

using namespace veko;
using namespace veko::e2e;

namespace {

class Social : public ::testing::Test {
protected:
    void SetUp() override { server_ = std::make_unique<AppServer>(std::vector<std::string>{"--demo", "--ws-control"}); }
    void TearDown() override { server_.reset(); }

    std::unique_ptr<AppServer> server_;
};

std::string q(const std::string& testid) { return "[data-testid='" + testid + "']"; }
std::string exists(const std::string& css) { return "document.querySelector(\"" + css + "\") !== null"; }

// Opens the contact list from the left bar (its second entry).
void open_contacts(const Session& session) {
    ASSERT_EQ(wait_for(session, "document.querySelectorAll('.left-bar__entry').length >= 2"), true);
    session.execute("document.querySelectorAll('.left-bar__entry')[1].click()");
    ASSERT_EQ(wait_for(session, exists(q("friends-list"))), true);
}

void start_signed_in(AppRun& app, const std::string& account, const std::string& password) {
    ASSERT_TRUE(app.ok()) << app.error();
    sign_in_by_typing(app.session, account, password);
    ASSERT_FALSE(expect_home(app.session).empty());
    EXPECT_EQ(wait_for(app.session, "document.querySelector(\"[data-testid='home-overlay']\") === null", 30s), true);
}

TEST_F(Social, AFriendRequestArrivesLiveAndTheNewFriendsChat) {
    testsupport::TempDir home_a, home_b;
    AppRun dave(home_a.path());
    AppRun erin(home_b.path());
    start_signed_in(dave, "dave", "Dave@123");
    start_signed_in(erin, "erin", "Erin@123");
    const Session& a = dave.session;
    const Session& b = erin.session;
    const std::string dave_home = a.wait_for_window("home", 5s);
    const std::string erin_home = b.wait_for_window("home", 5s);
    open_contacts(b);

    // dave finds erin by her account and asks.
    click(a, q("add-menu"));
    click_text(a, ".n-dropdown-option-body", "加好友");
    ASSERT_FALSE(a.wait_for_window("searchFriend", 30s).empty());
    a.switch_to(a.wait_for_window("searchFriend", 1s));
    type_into(a, q("search-key") + " input", "erin");
    click(a, q("search-submit"));
    ASSERT_EQ(wait_for(a, exists(q("found-user-10005"))), true);
    click(a, q("found-user-10005") + " " + q("add-friend"));
    const std::string verify = a.wait_for_window("addFriendVerify", 30s);
    ASSERT_FALSE(verify.empty());
    a.switch_to(verify);
    click(a, q("verify-send"));
    EXPECT_TRUE(a.wait_until_gone("addFriendVerify", 20s));

    // erin sees it arrive without doing anything, and accepts.
    ASSERT_EQ(wait_for(b, "document.querySelector(\"" + q("requests-1") + " .friends__badge\")?.textContent === '1'", 25s), true)
        << "the request did not arrive live";
    click(b, q("requests-1"));
    ASSERT_EQ(wait_for(b, exists(q("accept"))), true);
    click(b, q("accept"));

    // Both have each other in their friend lists.
    EXPECT_EQ(wait_for(b, exists(q("friend-10004")), 20s), true);
    a.switch_to(dave_home);
    open_contacts(a);
    EXPECT_EQ(wait_for(a, exists(q("friend-10005")), 25s), true) << "the acceptance did not reach the applicant";

    // erin writes to her new friend from his card; dave receives it.
    click(b, q("friend-10004"));
    click(b, q("send-message"));
    ASSERT_EQ(wait_for(b, "document.querySelector(\"" + q("chat-title") + "\")?.textContent === '赵大伟'", 25s), true);
    const std::string text = "hello new friend";
    type_into(b, q("chat-pane") + " textarea", text + "\xEE\x80\x87");
    a.execute("document.querySelectorAll('.left-bar__entry')[0].click()");
    EXPECT_EQ(wait_for(a, "document.querySelector(\"" + q("session-list") + "\")?.innerText.includes('" + text + "')", 30s), true)
        << "the new friend's message did not arrive";
    (void)erin_home;
}

TEST_F(Social, AGroupWithAnAdministratorAnAnnouncementAndAMemberLeaving) {
    testsupport::TempDir home_a, home_b;
    AppRun alice(home_a.path());
    AppRun bob(home_b.path());
    start_signed_in(alice, "alice", "Alice@123");
    start_signed_in(bob, "bob", "Bob@123");
    const Session& a = alice.session;
    const Session& b = bob.session;
    const std::string alice_home = a.wait_for_window("home", 5s);

    // alice makes a group of bob and carol.
    click(a, q("add-menu"));
    click_text(a, ".n-dropdown-option-body", "发起群聊");
    const std::string invite = a.wait_for_window("modal-invite", 30s);
    ASSERT_FALSE(invite.empty());
    a.switch_to(invite);
    ASSERT_EQ(wait_for(a, exists(q("pick-10002")) + " && " + exists(q("pick-10003")), 20s), true);
    click(a, q("pick-10002"));
    click(a, q("pick-10003"));
    type_into(a, q("group-name") + " input", "e2e group");
    click(a, q("invite-confirm"));
    EXPECT_TRUE(a.wait_until_gone("modal-invite", 20s));
    a.switch_to(alice_home);

    servertest::Client carol(server_->base_url());
    carol.sign_in("carol", "Carol@123");
    std::string room;
    const auto groups = carol.get("im/room/group/list?current=1&size=100").data().at("records");
    for (const auto& g : groups) {
        if (g.at("roomName") == "e2e group") room = g.at("roomId").get<std::string>();
    }
    ASSERT_FALSE(room.empty()) << "the group was not made: " << groups.dump();

    // The new group opens in alice's window; she makes carol an administrator.
    ASSERT_EQ(wait_for(a, "document.querySelector(\"" + q("chat-title") + "\")?.textContent === 'e2e group'", 30s), true);
    click(a, q("group-actions"));
    ASSERT_EQ(wait_for(a, exists(q("member-menu-10003")), 20s), true);
    // The panel slides in; its menu button is pressed once it is there.
    ASSERT_EQ(wait_for(a, "(() => { const e = document.querySelector(\"" + q("member-menu-10003") + "\"); if (e) e.click(); return !!e })()"), true);
    click_text(a, ".n-dropdown-option-body", "设为管理员");
    EXPECT_EQ(wait_for(a, "document.querySelector(\"" + q("role-10003") + "\")?.textContent === '管理员'", 20s), true);

    // carol publishes; bob, with the group open, sees it.
    ASSERT_EQ(wait_for(b, exists("[data-room-id='" + room + "']"), 30s), true) << "the group did not reach bob";
    click(b, "[data-room-id='" + room + "']");
    click(b, q("group-actions"));
    auto published = carol.post("im/room/announcement/push", {{"roomId", room}, {"content", "周五晚上七点聚餐"}, {"top", true}});
    ASSERT_EQ(published.code(), 200) << published.body;
    EXPECT_EQ(wait_for(b, "document.querySelector(\"" + q("announcement-top") + "\")?.textContent.includes('周五晚上七点聚餐')", 20s), true);

    // bob leaves; alice's member list follows.
    click(b, q("leave-group"));
    ASSERT_EQ(wait_for(b, "(() => { const e = document.querySelector('.n-popconfirm__action .n-button--primary-type'); if (e) e.click(); return !!e })()"), true);
    EXPECT_EQ(wait_for(a, "document.querySelector(\"" + q("member-10002") + "\") === null && " + exists(q("member-10003")), 25s), true)
        << "alice's member list still shows bob";
}

TEST_F(Social, ANewAccountRegistersWithTheMailedCodeAndSignsIn) {
    testsupport::TempDir home;
    AppRun app(home.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const Session& s = app.session;
    ASSERT_FALSE(s.wait_for_window("login", 30s).empty());
    const std::string login = s.wait_for_window("login", 1s);
    // The "more" menu of the sign-in window opens the registration window.
    click_text(s, "button.link", "更多");
    click_text(s, ".n-dropdown-option-body", "注册");
    const std::string reg = s.wait_for_window("register", 30s);
    ASSERT_FALSE(reg.empty());
    s.switch_to(reg);

    servertest::Client control(server_->base_url());
    const std::string email = "ivy@example.com";
    type_into(s, q("account-email") + " input", email);
    type_into(s, q("account-name") + " input", "Ivy");
    auto key = wait_for(s, "document.querySelector(\"" + q("account-picture-img") + "\")?.dataset.key");
    ASSERT_TRUE(key.is_string());
    const std::string picture = control.post("devserver/mail/picture", {{"key", key}}).data().at("code").get<std::string>();
    type_into(s, q("account-picture") + " input", picture);
    click(s, q("account-send-code"));
    std::string code;
    for (int i = 0; i < 100 && code.empty(); ++i) {
        auto reply = control.post("devserver/mail/code", {{"email", email}, {"operationType", "register"}});
        if (reply.code() == 200) code = reply.data().at("code").get<std::string>();
        else std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(code.size(), 6u) << "no e-mail code was made";
    type_into(s, q("account-code") + " input", code);
    type_into(s, q("account-password") + " input", "Ivy@12345");
    type_into(s, q("account-confirm") + " input", "Ivy@12345");
    click(s, q("account-submit"));
    EXPECT_TRUE(s.wait_until_gone("register", 20s)) << "the registration did not finish";

    s.switch_to(login);
    sign_in_by_typing(s, email, "Ivy@12345");
    ASSERT_FALSE(expect_home(s).empty());
}

}  // namespace
