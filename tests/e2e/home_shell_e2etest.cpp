// The frame of the main window in the real program: the left bar's plugin windows and the window
// at its narrowest.

#include <gtest/gtest.h>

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

// Drives the signed-in main window through its page and through window commands, with one server
// shared by the suite and a fresh data folder and program for each test. A test first calls
// signed_in_home, which types the login, finds the home window and waits for the first sync, and
// only then clicks, types or resizes. Checks are script expressions polled by wait_for, because
// the page reaches its states some time after an action. Scripts run in the session's current
// window, so tests that open another one must switch back. The server outlives a test, so a
// changed connection mode has to be put back.
class HomeShell : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<AppServer>(std::vector<std::string>{"--demo", "--ws-control"}); }
    static void TearDownTestSuite() { server_.reset(); }

    // Signs in as alice and waits until the first sync has filled the main window.
    static std::string signed_in_home(const Session& session) {
        sign_in_by_typing(session, "alice", "Alice@123");
        std::string home = expect_home(session);
        // Both halves are needed: the overlay is also absent while nothing is drawn yet, and only
        // a listed conversation shows that data has come in. A failure here is recorded but the
        // window handle is still returned, so callers check the handle alone.
        EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='home-overlay']\") === null && "
                                    "document.querySelector(\"[data-testid='session-list'] [data-room-id]\") !== null",
                           30s),
                  true);
        return home;
    }

    static std::unique_ptr<AppServer> server_;
};
std::unique_ptr<AppServer> HomeShell::server_;

// While the entry is not drawn this gives undefined, which equals neither title, so a wait goes on
// instead of failing on a missing element.
const char* kDynamicTitle = "document.querySelector(\"[data-entry='dynamic']\")?.dataset.tip";

TEST_F(HomeShell, APluginWindowClosedFromItsTitleBarNoLongerShowsAsOpen) {
    testsupport::TempDir data;
    AppRun app(data.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const Session& session = app.session;
    std::string home = signed_in_home(session);
    ASSERT_FALSE(home.empty());

    click(session, "[data-entry='dynamic']");
    std::string dynamic = session.wait_for_window("dynamic", 30s);
    ASSERT_FALSE(dynamic.empty()) << "the plugin window did not open";
    // The tip belongs to the home window's page, so the session must leave the new plugin window
    // before reading it.
    ASSERT_TRUE(session.switch_to(home));
    EXPECT_EQ(wait_for(session, std::string(kDynamicTitle) + " === '动态列表已打开'"), true)
        << wait_for(session, kDynamicTitle, 1s);

    // The window is closed from its own title bar, not from the left bar, so the home window has
    // to learn of the closing from elsewhere.
    ASSERT_TRUE(session.switch_to(dynamic));
    click(session, "[data-testid='title-bar-close']");
    EXPECT_TRUE(session.wait_until_gone("dynamic", 20s));
    // The session's current window has just gone; scripts need a living one to run in.
    ASSERT_TRUE(session.switch_to(home));
    EXPECT_EQ(wait_for(session, std::string(kDynamicTitle) + " === '动态列表'"), true)
        << "still shown as open: " << wait_for(session, kDynamicTitle, 1s);
}

TEST_F(HomeShell, AtItsNarrowestTheWindowKeepsItsButtonsAndTheWholeConversationList) {
    testsupport::TempDir data;
    AppRun app(data.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const Session& session = app.session;
    ASSERT_FALSE(signed_in_home(session).empty());
    click(session, "[data-testid='session-list'] [data-room-id='20001']");
    ASSERT_EQ(wait_for(session, "document.querySelector(\"[data-testid='message-list'] [data-msg-id]\") !== null"), true);

    // The minimum size of the main window.
    ASSERT_EQ(wait_for(session,
                       "bridge.invoke('plugin:window|set_size', { label: 'home', value: { width: 330, height: 480 } })"
                       ".then(() => new Promise(r => setTimeout(() => r(innerWidth === 330), 300)))"),
              true);
    // offsetParent is null inside a part that is not displayed, so the search skips close buttons
    // of hidden columns and takes one that is laid out.
    auto layout = wait_for(session, R"JS((() => {
        const shown = (el) => el && el.offsetParent !== null;
        const close = Array.from(document.querySelectorAll("[data-testid='title-bar-close']")).find(shown);
        const list = document.querySelector("[data-testid='session-list']").getBoundingClientRect();
        const box = close && close.getBoundingClientRect();
        return { close: !!box && box.right <= innerWidth && box.top >= 0, listRight: list.right, width: innerWidth };
    })())JS");
    ASSERT_TRUE(layout.is_object());
    EXPECT_EQ(layout["close"], true) << "the window's buttons are out of reach: " << layout.dump();
    // Touching the edge is allowed: at a width of 330 a list ending at 330 passes, and one ending
    // at 331 is cut off.
    EXPECT_LE(layout["listRight"].get<double>(), layout["width"].get<double>()) << layout.dump();

    // Its widen button brings the chat column back, with the open room drawn in full.
    click(session, ".home__centre [data-testid='title-bar'] button[aria-label='展开']");
    EXPECT_EQ(wait_for(session, "innerWidth === 960 && innerHeight === 720"), true);
    // A single row would not prove that the list was laid out again after being hidden, so more
    // than three are asked for.
    EXPECT_EQ(wait_for(session, "document.querySelectorAll(\"[data-testid='message-list'] [data-msg-id]\").length > 3"), true)
        << "the room came back with "
        << wait_for(session, "document.querySelectorAll(\"[data-testid='message-list'] [data-msg-id]\").length", 1s)
        << " rows drawn";

    // Narrow again: a click on a conversation opens it, in the window's full form.
    ASSERT_EQ(wait_for(session,
                       "bridge.invoke('plugin:window|set_size', { label: 'home', value: { width: 330, height: 480 } })"
                       ".then(() => new Promise(r => setTimeout(() => r(innerWidth === 330), 300)))"),
              true);
    click(session, "[data-testid='session-list'] [data-room-id='30001']");
    EXPECT_EQ(wait_for(session, "innerWidth >= 660"), true) << "the click only highlighted the conversation";
    // With no message list the first half is true, since undefined is not null; the second half is
    // what rejects that case.
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='message-list']\")?.offsetParent !== null && "
                                "document.querySelector(\"[data-testid='message-list'] [data-msg-id]\") !== null"),
              true);
}

TEST_F(HomeShell, TheArrowKeysKeepMovingThroughTheConversationsFromAnEmptyComposer) {
    testsupport::TempDir data;
    AppRun app(data.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const Session& session = app.session;
    ASSERT_FALSE(signed_in_home(session).empty());
    const std::string order = "Array.from(document.querySelectorAll(\"[data-testid='session-list'] [data-room-id]\")).map(e => e.dataset.roomId)";
    // Returning null for a shorter list keeps the wait going until the sync has filled it. Four
    // rooms also guarantee that indexes 0 to 2 used below exist.
    auto rooms = wait_for(session, "(() => { const r = " + order + "; return r.length >= 4 ? r : null })()");
    ASSERT_TRUE(rooms.is_array()) << rooms.dump();
    const char* current = "document.querySelector(\"[data-testid='session-list'] [aria-selected='true']\")?.dataset.roomId";

    // Opening a room puts the keyboard into its composer, as the first room opened already does.
    click(session, "[data-testid='session-list'] [data-room-id='" + rooms[0].get<std::string>() + "']");
    EXPECT_EQ(wait_for(session, "document.activeElement?.tagName === 'TEXTAREA'"), true);
    // Starting at rooms[0], the steps must select rooms[1] and then rooms[2]. The second step
    // shows that the keys still work from the composer of the room just reached.
    for (std::size_t i = 1; i <= 2; ++i) {
        type_into(session, "[data-testid='chat-pane'] textarea", "\xEE\x80\x95");  // U+E015: ArrowDown
        EXPECT_EQ(wait_for(session, std::string(current) + " === '" + rooms[i].get<std::string>() + "'"), true)
            << "step " << i << " stayed at " << wait_for(session, current, 1s);
    }
    // While a draft is written the arrows belong to the text.
    type_into(session, "[data-testid='chat-pane'] textarea", "draft\xEE\x80\x95");
    // Nothing should change here, so there is no condition to wait for; the pause gives a wrong
    // move time to show before the selection is read.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(wait_for(session, current, 1s), rooms[2]);
}

TEST_F(HomeShell, ALostConnectionIsShownUntilItIsBack) {
    testsupport::TempDir data;
    AppRun app(data.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const Session& session = app.session;
    ASSERT_FALSE(signed_in_home(session).empty());
    const char* notice = "document.querySelector(\"[data-testid='offline-notice']\")";
    EXPECT_EQ(wait_for(session, std::string(notice) + " === null"), true);

    servertest::Client control(server_->base_url());
    // Refusing comes before dropping: in the other order the program could reconnect between the
    // two requests and the notice might never appear.
    ASSERT_EQ(control.post("devserver/ws/mode", {{"newConnections", "refuse"}}).code(), 200);
    ASSERT_EQ(control.post("devserver/ws/drop", Json::object()).code(), 200);
    EXPECT_EQ(wait_for(session, std::string(notice) + "?.innerText.includes('网络已断开') === true"), true)
        << "the window did not say that it is offline";

    // Accepting again also restores the shared server for the tests that follow. The longer wait
    // leaves room for the program to retry at its own pace.
    ASSERT_EQ(control.post("devserver/ws/mode", {{"newConnections", "accept"}}).code(), 200);
    EXPECT_EQ(wait_for(session, std::string(notice) + " === null", 40s), true) << "the notice stayed after reconnecting";
}

}  // namespace
