// The message menu, the chat history, the file manager and merged records in the real program,
// against the stand-in server: alice in the program, bob either driven through the server's HTTP
// interface or in a second program beside the first.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include "app_flows.h"
#include "server/server_client.h"
#include "support/temp_dir.h"
#include "webdriver.h"

using namespace veko;
using namespace veko::e2e;

namespace {

std::string unique(const std::string& prefix) {
    return prefix + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
}

// The row of a message in the open room, as a page expression.
std::string row(const std::string& id) {
    return "document.querySelector(\"[data-testid='message-list'] [data-menu-msg-id='" + id + "']\")";
}

// Opens the message's menu with a right click and picks `action`; true once it was clicked.
std::string menu_action(const std::string& id, const std::string& action) {
    return "(() => { const el = " + row(id) + "; if (!el) return false;"
           " const menu = document.querySelector(\".n-dropdown-menu [data-action='" + action + "']\");"
           " if (menu) { menu.click(); return true; }"
           " const r = el.getBoundingClientRect();"
           " el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 90, clientY: r.top + 12 }));"
           " return false })()";
}

// Points at a message, which brings its hover bar, and clicks one of the bar's quick actions.
std::string quick_action(const std::string& id, const std::string& action) {
    return "(() => { const el = " + row(id) + "; if (!el) return false;"
           " const b = el.querySelector(\"[data-testid='message-actions'] [data-action='" + action + "']\");"
           " if (!b) { el.dispatchEvent(new MouseEvent('mouseenter')); return false }"
           " b.click(); return true })()";
}

// Switches the open conversation (clicking the row until its title shows: a closing dialog or a
// notice may still lie over the list for a moment).
std::string switch_to_room(const std::string& room, const std::string& title) {
    return "(() => { document.querySelector(\"[data-testid='session-list'] [data-room-id='" + room + "']\")?.click();"
           " return document.querySelector(\"[data-testid='chat-title']\")?.textContent === '" + title + "' })()";
}

// Agrees to the open confirmation dialog.
const char* kConfirm =
    "(() => { const b = document.querySelector('.n-dialog__action .n-button--warning-type, .n-dialog__action .n-button--primary-type');"
    " if (!b) return false; b.click(); return true })()";

class ChatMenus : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<AppServer>(); }
    static void TearDownTestSuite() { server_.reset(); }

    static servertest::Client client(const std::string& account, const std::string& password) {
        servertest::Client c(server_->base_url());
        c.sign_in(account, password);
        return c;
    }

    static std::string send(servertest::Client& c, const std::string& room, int type, const servertest::Json& body) {
        // Each send carries its own local id, as a client's do: a repeated id is one message.
        static int sent = 0;
        auto reply = c.post("im/chat/msg", {{"id", "e2e" + std::to_string(++sent)}, {"roomId", room}, {"msgType", type}, {"body", body}});
        EXPECT_EQ(reply.code(), 200) << reply.body;
        return reply.data()["message"]["id"].get<std::string>();
    }

    // The message as the server lists it for `c`.
    static servertest::OrderedJson server_message(servertest::Client& c, const std::string& id) {
        for (const auto& r : c.post("im/chat/msg/list").data())
            if (r["message"]["id"] == id) return r;
        return nullptr;
    }

    // Signs in, waits for the first sync and opens a room.
    static std::string open_room(const Session& session, const std::string& account, const std::string& password,
                                 const std::string& room) {
        sign_in_by_typing(session, account, password);
        std::string home = expect_home(session);
        EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='home-overlay']\") === null && "
                                    "document.querySelector(\"[data-testid='session-list'] [data-room-id='" + room + "']\") !== null",
                           40s),
                  true);
        click(session, "[data-testid='session-list'] [data-room-id='" + room + "']");
        EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='message-list'] [data-menu-msg-id]\") !== null", 25s), true);
        return home;
    }

    // Sends a text from the composer; answers its server id once it is sent.
    static std::string type_and_send(const Session& session, const std::string& text) {
        type_into(session, "[data-testid='chat-pane'] textarea", text + "\xEE\x80\x87");  // U+E007: Enter
        auto id = wait_for(session,
                           "(() => { const b = Array.from(document.querySelectorAll('[data-menu-msg-id]')).find(e => e.innerText.includes('" +
                               text + "')); return b && /^\\d+$/.test(b.dataset.menuMsgId) && !b.querySelector('.msg__state') ? b.dataset.menuMsgId : null })()",
                           25s);
        EXPECT_TRUE(id.is_string()) << "the sent message did not end as sent";
        return id.is_string() ? id.get<std::string>() : std::string();
    }

    static std::unique_ptr<AppServer> server_;
};
std::unique_ptr<AppServer> ChatMenus::server_;

TEST_F(ChatMenus, RecallDeleteAndMarksShowOnBothSides) {
    testsupport::TempDir data;
    AppRun app(data.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const Session& session = app.session;
    ASSERT_FALSE(open_room(session, "alice", "Alice@123", "20001").empty());
    auto bob = client("bob", "Bob@123");

    // bob's message arrives; alice marks it from the hover bar and the server counts it.
    const std::string peer_text = unique("mark me ");
    const std::string peer_id = send(bob, "20001", 1, {{"content", peer_text}});
    ASSERT_EQ(wait_for(session, row(peer_id) + " !== null", 20s), true) << "bob's message did not arrive";
    ASSERT_EQ(wait_for(session, quick_action(peer_id, "mark")), true);
    EXPECT_EQ(wait_for(session, row(peer_id) + "?.querySelector('[data-mark-type=\"1\"]')?.innerText.trim() === '1'"), true)
        << "the mark did not show on alice's side";
    EXPECT_EQ(wait_for(session, "true", 1s), true);
    auto marked = server_message(bob, peer_id);
    EXPECT_EQ(marked["message"]["messageMarks"]["1"]["count"], 1) << marked.dump();

    // alice's own message: bob marks it through the server and the count shows here.
    const std::string own_id = type_and_send(session, unique("recall me "));
    ASSERT_FALSE(own_id.empty());
    ASSERT_EQ(bob.send("PUT", "im/chat/msg/mark", servertest::Json{{"msgId", own_id}, {"markType", 1}, {"actType", 1}}.dump()).code(), 200);
    EXPECT_EQ(wait_for(session, row(own_id) + "?.querySelector('[data-mark-type=\"1\"]')?.innerText.trim() === '1'", 20s), true)
        << "bob's mark did not show on alice's side";

    // alice recalls it from the right-click menu: a recall line here, a recall at the server.
    ASSERT_EQ(wait_for(session, menu_action(own_id, "recall")), true) << "no recall in the menu";
    EXPECT_EQ(wait_for(session, row(own_id) + "?.innerText.includes('你撤回了一条消息')"), true);
    auto recalled = server_message(bob, own_id);
    EXPECT_EQ(recalled["message"]["type"], 2) << recalled.dump();

    // bob recalls his message through the server: alice sees the peer's recall line.
    ASSERT_EQ(bob.send("PUT", "im/chat/msg/recall", servertest::Json{{"msgId", peer_id}, {"roomId", "20001"}}.dump()).code(), 200);
    EXPECT_EQ(wait_for(session, row(peer_id) + "?.innerText.includes('对方撤回了一条消息')", 20s), true);

    // Deleting bob's next message removes it here, also after the room is opened again; bob keeps it.
    const std::string gone_id = send(bob, "20001", 1, {{"content", unique("delete me ")}});
    ASSERT_EQ(wait_for(session, row(gone_id) + " !== null", 20s), true);
    ASSERT_EQ(wait_for(session, quick_action(gone_id, "delete")), true);
    ASSERT_EQ(wait_for(session, kConfirm), true) << "no confirmation";
    EXPECT_EQ(wait_for(session, row(gone_id) + " === null"), true);
    EXPECT_EQ(wait_for(session, switch_to_room("20002", "陈佳琪")), true);
    EXPECT_EQ(wait_for(session, switch_to_room("20001", "李博文")), true);
    EXPECT_EQ(wait_for(session, row(own_id) + " !== null"), true);
    EXPECT_EQ(wait_for(session, row(gone_id) + " === null"), true) << "the deleted message came back";
    EXPECT_FALSE(server_message(bob, gone_id).is_null());
}

TEST_F(ChatMenus, PinnedConversationsStayAboveNewActivityWithATintOfTheirOwn) {
    testsupport::TempDir data;
    AppRun app(data.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const Session& session = app.session;
    // Signed in before the program: a later sign-in would count as alice signing in elsewhere.
    auto alice = client("alice", "Alice@123");
    ASSERT_FALSE(open_room(session, "alice", "Alice@123", "20002").empty());

    // Pin dave's conversation from its menu in the list.
    ASSERT_EQ(wait_for(session, R"JS((() => {
        const menu = document.querySelector(".n-dropdown-menu [data-action='pin']");
        if (menu) { menu.click(); return true; }
        const row = document.querySelector("[data-testid='session-list'] [data-room-id='20004']");
        const r = row.getBoundingClientRect();
        row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 20, clientY: r.top + 20 }));
        return false })())JS"),
              true);
    const std::string order = "Array.from(document.querySelectorAll(\"[data-testid='session-list'] [data-room-id]\")).map(e => e.dataset.roomId).join()";
    EXPECT_EQ(wait_for(session, order + ".startsWith('30001,20004,') || " + order + ".startsWith('20004,30001,')"), true)
        << wait_for(session, order, 1s);
    bool pinned_at_server = false;
    for (const auto& c : alice.get("im/chat/contact/list").data())
        if (c["roomId"] == "20004") pinned_at_server = c["top"] == true;
    EXPECT_TRUE(pinned_at_server) << "the pin did not reach the server";

    // New messages elsewhere do not push the pinned conversations down.
    auto bob = client("bob", "Bob@123");
    send(bob, "20001", 1, {{"content", unique("news ")}});
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-room-id='20001']\").innerText.includes('news')", 20s), true);
    EXPECT_EQ(wait_for(session, "(() => { const o = " + order + ".split(','); return o.indexOf('20001') > o.indexOf('20004') && o.indexOf('20001') > o.indexOf('30001') })()"),
              true)
        << wait_for(session, order, 1s);

    // The pinned tint is neither the hover tint nor the plain background.
    auto tint = wait_for(session, R"JS((() => {
        const pinned = getComputedStyle(document.querySelector("[data-room-id='20004']")).backgroundColor;
        const probe = document.createElement('div');
        probe.style.background = 'var(--hover)';
        document.body.appendChild(probe);
        const hover = getComputedStyle(probe).backgroundColor;
        probe.remove();
        return pinned !== hover && pinned !== 'rgba(0, 0, 0, 0)' ? 'distinct' : pinned + ' vs ' + hover })())JS");
    EXPECT_EQ(tint, "distinct");
}

TEST_F(ChatMenus, HistorySearchFilesAndAMergedForward) {
    testsupport::TempDir data;
    AppRun app(data.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const Session& session = app.session;
    const std::string home = open_room(session, "alice", "Alice@123", "20001");
    ASSERT_FALSE(home.empty());
    auto bob = client("bob", "Bob@123");

    const std::string keyword = unique("needle");
    const std::string found_id = send(bob, "20001", 1, {{"content", "a " + keyword + " in the hay"}});
    const std::string file_name = unique("report-") + ".pdf";
    const std::string file_id = send(bob, "20001", 4, {{"url", server_->base_url() + "/oss/demo/files/" + file_name}, {"fileName", file_name}, {"size", 2048}});
    ASSERT_EQ(wait_for(session, row(file_id) + " !== null", 20s), true);

    // Showing the chat header opens nothing by itself.
    EXPECT_EQ(wait_for(session, "new Promise(r => setTimeout(r, 1000)).then(() => bridge.invoke('plugin:window|get_all_windows'))"
                                ".then(w => !w.includes('chat-history') && !w.includes('fileManager'))"),
              true)
        << wait_for(session, "bridge.invoke('plugin:window|get_all_windows')", 1s);

    // The history finds the message by keyword, and by a date range of today but not of another day.
    click(session, "[data-testid='chat-header-actions'] [data-action='history']");
    std::string history = session.wait_for_window("chat-history", 30s);
    ASSERT_FALSE(history.empty()) << "the chat history did not open";
    ASSERT_TRUE(session.switch_to(history));
    ASSERT_EQ(wait_for(session, "document.querySelector(\"[data-testid='history-results'] [data-msg-id]\") !== null", 20s), true);
    type_into(session, "[data-testid='history-keyword'] input", keyword);
    const std::string results = "Array.from(document.querySelectorAll(\"[data-testid='history-results'] [data-msg-id]\")).map(e => e.dataset.msgId)";
    EXPECT_EQ(wait_for(session, results + ".join() === '" + found_id + "'"), true) << wait_for(session, results, 1s);

    // Enters the same day at both ends of the range, one field after the other, as a user would.
    auto set_dates = [&](const std::string& day) {
        for (int field = 0; field < 2; ++field) {
            session.execute(R"JS(
                const input = document.querySelectorAll("[data-testid='history-dates'] input")[arguments[1]];
                input.focus();
                input.value = arguments[0];
                input.dispatchEvent(new Event('input', { bubbles: true }));
            )JS",
                            Json::array({day, field}));
            wait_for(session, "new Promise(r => setTimeout(() => r(true), 100))");
        }
        session.execute("document.activeElement?.blur(); document.body.click();");
    };
    char today[16];
    const std::time_t now = std::time(nullptr);
    std::strftime(today, sizeof today, "%Y-%m-%d", std::localtime(&now));
    set_dates(today);
    EXPECT_EQ(wait_for(session, results + ".join() === '" + found_id + "'"), true) << wait_for(session, results, 1s);
    set_dates("2020-01-01");
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='history-results']\") === null"), true)
        << "a day without the message still lists " << wait_for(session, results, 1s);
    set_dates(today);
    ASSERT_EQ(wait_for(session, results + ".join() === '" + found_id + "'"), true);

    // Showing it in the chat: the main window brings the message into view.
    ASSERT_EQ(wait_for(session, "(() => { const b = document.querySelector(\"[data-msg-id='" + found_id +
                                    "'] [data-action='jump']\"); if (!b) return false; b.click(); return true })()"),
              true);
    ASSERT_TRUE(session.switch_to(home));
    EXPECT_EQ(wait_for(session, "(() => { const el = " + row(found_id) + "; if (!el) return false; const r = el.getBoundingClientRect();"
                                    " const list = document.querySelector('.vlist__scroller').getBoundingClientRect();"
                                    " return r.bottom > list.top && r.top < list.bottom })()"),
              true)
        << "the message is not in view";

    // The file manager lists the file among the conversation's files.
    click(session, "[data-testid='chat-header-actions'] [data-action='files']");
    std::string files = session.wait_for_window("fileManager", 30s);
    ASSERT_FALSE(files.empty()) << "the file manager did not open";
    ASSERT_TRUE(session.switch_to(files));
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='file-list'] [data-file-id='" + file_id + "']\")?.innerText.includes('" +
                                    file_name + "')",
                       20s),
              true)
        << wait_for(session, "document.querySelector(\"[data-testid='file-manager']\")?.innerText", 1s);

    // Two messages forwarded as one record to dave's room; the record opens in its own window.
    ASSERT_TRUE(session.switch_to(home));
    ASSERT_EQ(wait_for(session, menu_action(found_id, "multiSelect")), true);
    ASSERT_EQ(wait_for(session, "(() => { const el = " + row(file_id) + "; if (!el) return false; el.click(); return true })()"), true);
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='selection-bar']\")?.innerText.includes('2')"), true);
    click(session, "[data-testid='forward-merged']");
    ASSERT_EQ(wait_for(session, "(() => { const b = document.querySelector(\"[data-testid='forward-picker'] [data-room-id='20004']\");"
                                " if (!b) return false; b.click(); return true })()"),
              true);
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='forward-picker'] [data-room-id='20004']\")?.getAttribute('aria-selected') === 'true'"), true)
        << wait_for(session, "document.querySelector(\"[data-testid='forward-picker']\")?.outerHTML", 1s);
    // The dialog is still growing into place: a click by position could land on its mask.
    ASSERT_EQ(wait_for(session, "(() => { const b = document.querySelector(\"[data-testid='forward-send']\"); if (!b || b.disabled) return false; b.click(); return true })()"), true);
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='selection-bar']\") === null"), true)
        << wait_for(session, "Array.from(document.querySelectorAll('.n-message')).map(m => m.innerText).join(' | ')", 1s);

    auto dave = client("dave", "Dave@123");
    std::string merged_id;
    for (const auto& r : dave.post("im/chat/msg/list").data())
        if (r["message"]["roomId"] == "20004" && r["message"]["type"] == 9) merged_id = r["message"]["id"].get<std::string>();
    ASSERT_FALSE(merged_id.empty()) << "dave got no merged record";

    ASSERT_EQ(wait_for(session, switch_to_room("20004", "赵大伟")), true);
    ASSERT_EQ(wait_for(session, row(merged_id) + " !== null", 20s), true);
    ASSERT_EQ(wait_for(session, menu_action(merged_id, "open")), true);
    std::string record = session.wait_for_window("multiMsg" + merged_id, 30s);
    ASSERT_FALSE(record.empty()) << "the merged record did not open";
    ASSERT_TRUE(session.switch_to(record));
    EXPECT_EQ(wait_for(session, "(() => { const ids = Array.from(document.querySelectorAll(\"[data-testid='multi-msg'] [data-msg-id]\")).map(e => e.dataset.msgId);"
                                " return ids.join() === '" + found_id + "," + file_id + "' })()",
                       20s),
              true)
        << wait_for(session, "document.querySelector(\"[data-testid='multi-msg']\")?.innerText", 1s);
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='multi-msg']\").innerText.includes('" + keyword + "')"), true);
}

TEST_F(ChatMenus, TwoProgramsSideBySideSeeEachOthersRecallsAndMarks) {
    testsupport::TempDir alice_data;
    testsupport::TempDir bob_data;
    AppRun alice(alice_data.path());
    ASSERT_TRUE(alice.ok()) << alice.error();
    AppRun bob(bob_data.path());
    ASSERT_TRUE(bob.ok()) << bob.error();
    ASSERT_FALSE(open_room(alice.session, "alice", "Alice@123", "20001").empty());
    ASSERT_FALSE(open_room(bob.session, "bob", "Bob@123", "20001").empty());

    const std::string to_mark = type_and_send(alice.session, unique("from alice "));
    ASSERT_FALSE(to_mark.empty());
    ASSERT_EQ(wait_for(bob.session, row(to_mark) + " !== null", 20s), true) << "alice's message did not reach bob";
    ASSERT_EQ(wait_for(bob.session, quick_action(to_mark, "mark")), true);
    EXPECT_EQ(wait_for(alice.session, row(to_mark) + "?.querySelector('[data-mark-type=\"1\"]')?.innerText.trim() === '1'", 20s), true)
        << "bob's mark did not reach alice";

    const std::string to_recall = type_and_send(bob.session, unique("from bob "));
    ASSERT_FALSE(to_recall.empty());
    ASSERT_EQ(wait_for(alice.session, row(to_recall) + " !== null", 20s), true);
    ASSERT_EQ(wait_for(bob.session, menu_action(to_recall, "recall")), true);
    EXPECT_EQ(wait_for(bob.session, row(to_recall) + "?.innerText.includes('你撤回了一条消息')"), true);
    EXPECT_EQ(wait_for(alice.session, row(to_recall) + "?.innerText.includes('对方撤回了一条消息')", 20s), true)
        << "the recall did not reach alice";
}

}  // namespace
