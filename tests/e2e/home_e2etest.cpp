// The main window of the real program against the stand-in server: after signing in through the
// form the conversation list shows, a room's messages page in as the reader scrolls up, a sent
// message ends as sent, and a message that another account sends arrives while the room is open.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "app_flows.h"
#include "server/server_client.h"
#include "support/devserver_process.h"
#include "support/temp_dir.h"
#include "webdriver.h"

using namespace veko;
using namespace veko::e2e;

namespace {

class Home : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<AppServer>(); }
    static void TearDownTestSuite() { server_.reset(); }

    // The ids of a room's messages as the server lists them for `account`, oldest first.
    static std::vector<std::string> server_message_ids(const std::string& account, const std::string& password,
                                                       const std::string& room) {
        servertest::Client client(server_->base_url());
        client.sign_in(account, password);
        std::vector<std::string> ids;
        for (const auto& record : client.post("im/chat/msg/list").data()) {
            if (record["message"]["roomId"] == room) ids.push_back(record["message"]["id"].get<std::string>());
        }
        return ids;
    }

    static std::unique_ptr<AppServer> server_;
};
std::unique_ptr<AppServer> Home::server_;

// The message ids the open room shows, as the page reads them.
const char* kShownIds = "Array.from(document.querySelectorAll(\"[data-testid='message-list'] [data-msg-id]\")).map(e => e.dataset.msgId)";

TEST_F(Home, ConversationsPagesSendingAndALiveMessage) {
    const auto room_ids = server_message_ids("alice", "Alice@123", "20001");
    ASSERT_GT(room_ids.size(), 40u) << "the demo room should span more than two pages";

    testsupport::TempDir home;
    AppRun app(home.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const Session& session = app.session;
    sign_in_by_typing(session, "alice", "Alice@123");
    ASSERT_FALSE(expect_home(session).empty());

    // The conversation list: alice's four rooms.
    auto rooms = wait_for(session,
                          "(() => { const r = Array.from(document.querySelectorAll(\"[data-testid='session-list'] [data-room-id]\"))"
                          ".map(e => e.dataset.roomId); return r.length >= 4 ? r : null })()",
                          25s);
    ASSERT_TRUE(rooms.is_array()) << "no conversation list: "
                                  << wait_for(session, "document.querySelector(\"[data-testid='session-list']\")?.innerText", 1s);
    EXPECT_EQ(std::set<std::string>(rooms.begin(), rooms.end()), (std::set<std::string>{"20001", "20002", "20004", "30001"}));

    // The first sync's overlay closes once the data is in.
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='home-overlay']\") === null", 25s), true);

    // Opening a room shows its newest page; scrolling up pages in the older ones down to the first.
    click(session, "[data-testid='session-list'] [data-room-id='20001']");
    EXPECT_EQ(wait_for(session, std::string(kShownIds) + ".includes('" + room_ids.back() + "')"), true);
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='chat-title']\")?.textContent"), "李博文");
    auto reached_first = wait_for(session,
                                  "(() => { const el = document.querySelector('.vlist__scroller'); el.scrollTop = 0;"
                                  " el.dispatchEvent(new Event('scroll')); return " +
                                      std::string(kShownIds) + ".includes('" + room_ids.front() + "') })()",
                                  25s);
    EXPECT_EQ(reached_first, true) << "the oldest message of the room did not page in";

    // A sent message shows at once and ends as sent under the server's id.
    const std::string text = "e2e hello " + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    type_into(session, "[data-testid='chat-pane'] textarea", text + "\xEE\x80\x87");  // U+E007: Enter
    auto sent_id = wait_for(session,
                            "(() => { const b = Array.from(document.querySelectorAll('[data-msg-id]')).find(e => e.innerText.includes('" +
                                text + "')); return b && /^\\d+$/.test(b.dataset.msgId) && !b.querySelector('.msg__state') ? b.dataset.msgId : null })()",
                            25s);
    ASSERT_TRUE(sent_id.is_string()) << "the sent message did not end as sent";
    EXPECT_EQ(server_message_ids("bob", "Bob@123", "20001").back(), sent_id.get<std::string>());

    // bob answers through the server: the message arrives in the open room.
    servertest::Client bob(server_->base_url());
    bob.sign_in("bob", "Bob@123");
    const std::string answer = "live answer " + text;
    auto reply = bob.post("im/chat/msg", {{"id", "bob-1"}, {"roomId", "20001"}, {"msgType", 1}, {"body", {{"content", answer}}}});
    ASSERT_EQ(reply.code(), 200) << reply.body;
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='message-list']\").innerText.includes('" + answer + "')", 20s),
              true)
        << "the message of the other account did not arrive";
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-room-id='20001']\").innerText.includes('live answer')"), true)
        << "the conversation's last message did not follow";
}

}  // namespace
