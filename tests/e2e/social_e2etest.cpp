// Two real programs side by side against one stand-in server: a friend request that arrives live
// and is accepted, a group with an administrator who publishes an announcement and a member who
// leaves, and a new account made with an e-mail code.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Two programs side by side, each signed in with its own data folder.
struct TwoPrograms {
    TwoPrograms() : first(home_a.path()), second(home_b.path()) {}
    void sign_in(const std::string& account_a, const std::string& password_a, const std::string& account_b,
                 const std::string& password_b) {
        start_signed_in(first, account_a, password_a);
        start_signed_in(second, account_b, password_b);
    }

    testsupport::TempDir home_a, home_b;
    AppRun first, second;
    const Session& a = first.session;
    const Session& b = second.session;
};

TEST_F(Social, AFriendRequestArrivesLiveAndTheNewFriendsChat) {
    TwoPrograms two;
    ASSERT_NO_FATAL_FAILURE(two.sign_in("dave", "Dave@123", "erin", "Erin@123"));
    const Session& a = two.a;
    const Session& b = two.b;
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
    TwoPrograms two;
    ASSERT_NO_FATAL_FAILURE(two.sign_in("alice", "Alice@123", "bob", "Bob@123"));
    const Session& a = two.a;
    const Session& b = two.b;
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

// Keys as WebDriver sends them.
const std::string kArrowDown = "\xEE\x80\x95";
const std::string kEnter = "\xEE\x80\x87";

TEST_F(Social, SearchFindsOldMessagesOfTheCacheAndJumpsToOne) {
    // Two old messages, then enough newer ones that opening the room does not load them.
    servertest::Client bob(server_->base_url());
    bob.sign_in("bob", "Bob@123");
    int sent = 0;
    auto send = [&](const std::string& text) {
        auto reply = bob.post("im/chat/msg", {{"id", "search" + std::to_string(++sent)}, {"roomId", "20001"}, {"msgType", 1},
                                              {"body", {{"content", text}}}});
        EXPECT_EQ(reply.code(), 200) << reply.body;
        return reply.data()["message"]["id"].get<std::string>();
    };
    const std::string older = send("去年的船票 K7Q 第一张");
    const std::string newer = send("去年的船票 K7Q 第二张");
    for (int i = 0; i < 80; ++i) send("后来的消息 " + std::to_string(i));

    testsupport::TempDir home;
    AppRun alice(home.path());
    start_signed_in(alice, "alice", "Alice@123");
    const Session& a = alice.session;
    const std::string msg = [](const std::string& id) { return "[data-testid='message-list'] [data-msg-id='" + id + "']"; }(older);
    click(a, "[data-room-id='20001']");
    ASSERT_EQ(wait_for(a, "document.querySelectorAll(\"[data-testid='message-list'] [data-msg-id]\").length > 0", 30s), true);
    ASSERT_EQ(wait_for(a, "document.querySelector(\"" + msg + "\") === null"), true) << "the old message is already loaded";

    // Found in the cache, newest first, whatever the case typed.
    type_into(a, q("centre-search"), "k7q");
    const std::string hit = "[data-testid='hit-message-20001'][data-msg-id='";
    ASSERT_EQ(wait_for(a, exists(hit + older + "']") + " && " + exists(hit + newer + "']"), 30s), true)
        << "the cached messages were not found";
    EXPECT_EQ(wait_for(a, "[...document.querySelectorAll('.search__hit[data-msg-id]')].map((e) => e.dataset.msgId).join() === '" + newer +
                              "," + older + "'"),
              true);

    // ↓ moves to the older one, Enter shows it in its room.
    type_into(a, q("centre-search"), kArrowDown);
    ASSERT_EQ(wait_for(a, "document.querySelector(\".search__hit--active\")?.dataset.msgId === '" + older + "'"), true);
    type_into(a, q("centre-search"), kEnter);
    EXPECT_EQ(wait_for(a, exists(msg), 30s), true) << "the chat pane did not load the message";
    EXPECT_EQ(wait_for(a, "document.querySelector(\"" + q("chat-title") + "\")?.textContent === '李博文'"), true);
    EXPECT_EQ(wait_for(a, "(() => { const e = document.querySelector(\"" + msg +
                              "\"); const r = e?.getBoundingClientRect(); return !!r && r.bottom > 0 && r.top < window.innerHeight })()"),
              true)
        << "the message is not in view";
}

// The smallest PNG picture: one transparent pixel.
const unsigned char kPixelPng[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01,
    0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41,
    0x54, 0x78, 0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0D, 0x0A, 0x2D, 0xB4, 0x00, 0x00, 0x00, 0x00, 0x49,
    0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// The X display of the program whose data folder is under `data_home` (each program runs on an X
// server of its own).
std::string display_of(const std::filesystem::path& data_home) {
    const std::string wanted = "XDG_DATA_HOME=" + (data_home / "data").string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (env.find(wanted + '\0') == std::string::npos) continue;
        auto at = env.find("DISPLAY=");
        if (at != std::string::npos && (at == 0 || env[at - 1] == '\0')) return env.substr(at + 8, env.find('\0', at) - at - 8);
    }
    return "";
}

// Answers the system file chooser titled `title` on `display` with `path`, typed into its
// location field as a user would.
bool choose_file(const std::string& display, const std::string& title, const std::string& path) {
    const std::string x = "DISPLAY=" + display + " xdotool ";
    const std::string find = x + "search --onlyvisible --name '" + title + "' > /dev/null 2>&1";
    bool shown = false;
    for (int i = 0; i < 100 && !(shown = std::system(find.c_str()) == 0); ++i) std::this_thread::sleep_for(200ms);
    if (!shown) return false;
    const std::string focus = x + "search --onlyvisible --name '" + title + "' windowfocus --sync %1 sleep 0.8 key ctrl+a";
    // Under load the first keys can reach the dialog before it takes them: the path is typed
    // again (over what the field holds) until the dialog closes.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // `type` takes every argument after it as text, so each step is a call of its own.
        if (std::system(focus.c_str()) != 0 || std::system((x + "type --delay 30 '" + path + "'").c_str()) != 0) return false;
        std::this_thread::sleep_for(500ms);
        std::system((x + "key Return").c_str());
        // A first Return may only take the entry's completion; a second one opens the file.
        for (int i = 0; i < 25; ++i) {
            if (std::system(find.c_str()) != 0) return true;
            if (i == 10) std::system((x + "key Return").c_str());
            std::this_thread::sleep_for(200ms);
        }
    }
    return false;  // the dialog did not take the path
}

TEST_F(Social, ANewAvatarFromAFileShowsForTheUserAndTheirFriend) {
    testsupport::TempDir pictures;
    const std::string picture = (pictures.path() / "me.png").string();
    const std::string large = (pictures.path() / "large.png").string();
    {
        std::ofstream(picture, std::ios::binary).write(reinterpret_cast<const char*>(kPixelPng), sizeof kPixelPng);
        std::ofstream(large, std::ios::binary) << std::string(5 * 1024 * 1024 + 1, 'x');
    }
    TwoPrograms two;
    ASSERT_NO_FATAL_FAILURE(two.sign_in("alice", "Alice@123", "bob", "Bob@123"));
    const Session& a = two.a;
    const Session& b = two.b;
    const std::string before = wait_for(a, "document.querySelector('.left-bar__me img:not(.avatar__presence)')?.getAttribute('src') ?? 'none'").get<std::string>();

    click(a, ".left-bar__me");
    ASSERT_EQ(wait_for(a, exists(q("edit-profile"))), true);
    click(a, q("edit-profile"));
    ASSERT_EQ(wait_for(a, exists(q("profile-avatar"))), true);

    const std::string display = display_of(two.home_a.path());
    ASSERT_FALSE(display.empty());

    // Too large: a clear refusal, nothing changes.
    click(a, q("profile-avatar"));
    ASSERT_TRUE(choose_file(display, "选择头像图片", large));
    EXPECT_EQ(wait_for(a, "[...document.querySelectorAll('.n-message')].some((e) => e.textContent.includes('头像图片不能超过 5MB'))"), true);
    EXPECT_EQ(wait_for(a, "document.querySelector('.left-bar__me img:not(.avatar__presence)')?.getAttribute('src') ?? 'none'"), before);

    // A picture: uploaded, the server takes it, alice's own avatar shows it.
    click(a, q("profile-avatar"));
    ASSERT_TRUE(choose_file(display, "选择头像图片", picture));
    const std::string mine = "document.querySelector('.left-bar__me img:not(.avatar__presence)')?.getAttribute('src')";
    ASSERT_EQ(wait_for(a, "(" + mine + " ?? '').includes('/oss/') && " + mine + " !== " + Json(before).dump(), 25s), true)
        << "alice's avatar did not change: " << wait_for(a, mine + " ?? 'none'", 1s).dump();
    const std::string url = wait_for(a, mine).get<std::string>();
    servertest::Client carol(server_->base_url());
    carol.sign_in("carol", "Carol@123");
    std::string stored;
    const auto friends = carol.get("im/user/friend/page?pageSize=100").data();
    for (const auto& f : friends.at("list"))
        if (f.at("uid") == "10001") stored = f.at("avatar").get<std::string>();
    EXPECT_EQ(stored, url) << "the server does not have the new avatar: " << friends.dump();

    // bob's conversation with alice and his friend list follow the push.
    EXPECT_EQ(wait_for(b, "document.querySelector(\"[data-room-id='20001'] img\")?.getAttribute('src') === " + Json(url).dump(), 25s), true)
        << "bob's conversation row still shows the old avatar";
    open_contacts(b);
    EXPECT_EQ(wait_for(b, "document.querySelector(\"" + q("friend-10001") + " img\")?.getAttribute('src') === " + Json(url).dump(), 25s), true)
        << "bob's friend list still shows the old avatar";
}

TEST_F(Social, AFriendSeesAStateChangeLive) {
    TwoPrograms two;
    ASSERT_NO_FATAL_FAILURE(two.sign_in("alice", "Alice@123", "bob", "Bob@123"));
    const Session& a = two.a;
    const Session& b = two.b;
    open_contacts(b);
    const std::string shown = "document.querySelector(\"" + q("friend-10001") + " [data-presence]\")?.dataset.presence";
    ASSERT_EQ(wait_for(b, shown + " === 'online'", 25s), true) << wait_for(b, shown + " ?? 'none'", 1s).dump();

    // alice picks her state in her own window.
    click(a, ".left-bar__me");
    click_text(a, ".profile-card .link", "在线状态");
    const std::string status = a.wait_for_window("onlineStatus", 30s);
    ASSERT_FALSE(status.empty());
    a.switch_to(status);
    struct Step {
        const char* state;
        const char* bob_sees;
    };
    // Invisible reads as offline to bob; coming back reads as online again.
    for (const Step& step : {Step{"2", "busy"}, Step{"5", "offline"}, Step{"1", "online"}}) {
        ASSERT_EQ(wait_for(a, exists(q(std::string("state-") + step.state)), 20s), true);
        click(a, q(std::string("state-") + step.state));
        EXPECT_EQ(wait_for(b, shown + " === '" + step.bob_sees + "'", 20s), true)
            << "state " << step.state << ": bob sees " << wait_for(b, shown + " ?? 'none'", 1s).dump();
    }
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
