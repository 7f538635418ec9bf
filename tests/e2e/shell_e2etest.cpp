// The desktop shell in the real program: the lock screen across windows and restarts, a global
// shortcut made with Shift, a desktop notification of a mention while the main window is hidden,
// the storage section's folder scan, a state chosen in the tray pop-up as a friend sees it, and
// the sound of a new message.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>
#include <memory>
#include <string>
#include <thread>

#include "app_flows.h"
#include "server/server_client.h"
#include "support/temp_dir.h"
#include "testing/fake_desktop.h"
#include "webdriver.h"

using namespace veko;
using namespace veko::e2e;

namespace {

// Appended to the typed text, so that one type_into call both fills a lock password and submits
// it.
const std::string kEnter = "\xEE\x80\x87";  // WebDriver's Enter key

// The server lives as long as the suite, so what one test sends or changes there can still be
// present for the next. Program data is separate: a test gives AppRun its own temporary folder,
// and shares that folder between two runs only when a restart is what it checks.
class Shell : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<AppServer>(); }
    static void TearDownTestSuite() { server_.reset(); }

    // Signs in through the login form and returns the main window's handle once the page can be
    // used. Checks here are EXPECT, since googletest's ASSERT macros need a function returning
    // void; callers therefore have to stop on an empty handle themselves.
    static std::string signed_in_home(const Session& session, const std::string& account = "alice",
                                      const std::string& password = "Alice@123") {
        sign_in_by_typing(session, account, password);
        std::string home = expect_home(session);
        // Both conditions matter: the overlay would cover a click, and before the left bar is
        // drawn there is no "more" entry to click.
        EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='home-overlay']\") === null && "
                                    "document.querySelector(\"[data-entry='more']\") !== null",
                           40s),
                  true);
        return home;
    }

    static std::unique_ptr<AppServer> server_;
};
std::unique_ptr<AppServer> Shell::server_;


// The session must be on the main window, which holds the left bar. The entry is found by its
// displayed text, so it has to match the program's wording.
void more_menu(const Session& session, const std::string& entry) {
    click(session, "[data-entry='more']");
    click_text(session, ".n-dropdown-option-body", entry);
}

// Builds a script expression, not an answer. It yields a promise, so callers negate it with
// .then((v) => !v); a plain ! in front would test the promise object and always give false. The
// label goes between single quotes unescaped and must not contain one.
std::string visible(const std::string& label) {
    return "bridge.invoke('plugin:window|is_visible', { label: '" + label + "' })";
}

// Call it with the session on the main window. On success it leaves the session on the settings
// window, so a caller that needs the main window again has to switch back. An empty result means
// the window never came, and the failure is already recorded.
std::string open_settings(const Session& session, const std::string& home, const std::string& section) {
    more_menu(session, "设置");
    std::string settings = session.wait_for_window("settings", 30s);
    EXPECT_FALSE(settings.empty()) << "the settings window did not open";
    if (settings.empty()) return settings;
    EXPECT_TRUE(session.switch_to(settings));
    // The section is clicked only after the window has reached its starting route, so the click
    // does not race the page's first navigation.
    EXPECT_EQ(wait_for(session, "location.pathname === '/general'"), true);
    click_text(session, ".settings__item", section);
    (void)home;
    return settings;
}

// Replaces a field's text instead of adding to it. Setting value from a script fires no event, so
// the input event is sent by hand to let the page notice the cleared field before typing starts.
// The selector travels as a script argument and needs no quoting.
void set_field(const Session& session, const std::string& css, const std::string& text) {
    session.execute("const f = document.querySelector(arguments[0]); f.value = ''; f.dispatchEvent(new Event('input', { bubbles: true }));",
                    Json::array({css}));
    type_into(session, css, text);
}

// Locking covers every window and hides the others; the lock outlives a restart, refuses a wrong
// password and lifts for the right one, bringing the hidden windows back.
TEST_F(Shell, TheLockCoversTheWindowsSurvivesARestartAndLiftsForTheRightPassword) {
    // Declared outside the block because both runs use it: the closing brace ends the first
    // program, and the second then starts on the same folder.
    testsupport::TempDir data;
    {
        AppRun app(data.path());
        ASSERT_TRUE(app.ok()) << app.error();
        const Session& session = app.session;
        std::string home = signed_in_home(session);
        ASSERT_FALSE(home.empty());
        std::string settings = open_settings(session, home, "通用");
        ASSERT_FALSE(settings.empty());
        // Seen visible first, so that finding it hidden later can be put down to the lock.
        ASSERT_EQ(wait_for(session, visible("settings")), true);

        // open_settings left the session on the settings window, but the menu is in the main one.
        ASSERT_TRUE(session.switch_to(home));
        more_menu(session, "锁定屏幕");
        ASSERT_EQ(wait_for(session, "document.querySelector(\"input[name='lock-dialog-password']\") !== null"), true);
        // The first confirm is pressed with the field still empty. The dialog has to stay open
        // after its message, since the same field is typed into next.
        click(session, "[data-testid='lock-dialog-confirm']");
        EXPECT_EQ(wait_for(session, "document.body.innerText.includes('请输入锁屏密码')", 5s), true) << "an empty password was taken";
        type_into(session, "input[name='lock-dialog-password']", "s3cret-lock");
        click(session, "[data-testid='lock-dialog-confirm']");
        EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='lock-screen']\") !== null", 60s), true);
        EXPECT_EQ(wait_for(session, visible("settings") + ".then((v) => !v)"), true) << "the settings window stayed visible";
        // The fallback '{}' keeps JSON.parse working when nothing is stored yet; lockScreen is
        // then undefined rather than a script error.
        const Json stored = wait_for(session, "JSON.parse(localStorage.getItem('setting') || '{}').lockScreen");
        EXPECT_EQ(stored["enable"], true);
        // With a start position of 0, rfind can match only at the beginning, so a result of 0
        // means the stored text starts with this prefix.
        EXPECT_EQ(stored["password"].get<std::string>().rfind("pbkdf2-sha256$200000$", 0), 0u) << stored;
        // The whole object is searched, so the plain password is caught in any of its fields, not
        // just in "password".
        EXPECT_EQ(stored.dump().find("s3cret-lock"), std::string::npos) << "the password was stored as it is";
    }

    AppRun app(data.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const Session& session = app.session;
    std::string home = signed_in_home(session);
    ASSERT_FALSE(home.empty());
    // A busy machine may take a while to load the lock screen's code after the first sync.
    ASSERT_EQ(wait_for(session, "document.querySelector(\"[data-testid='lock-screen']\") !== null", 60s), true)
        << "the lock did not survive the restart";
    // The pattern wants two digits on each side, so "09:05" passes and "9:05" does not. A missing
    // element gives undefined, which is tested as the text "undefined" and fails.
    EXPECT_EQ(wait_for(session, "/^\\d\\d:\\d\\d$/.test(document.querySelector(\"[data-testid='lock-time']\")?.textContent.trim())"), true);

    // The password field is not expected at once; a click on the lock screen brings it up.
    click(session, "[data-testid='lock-screen']");
    ASSERT_EQ(wait_for(session, "document.querySelector(\"input[name='lock-password']\") !== null"), true);
    click(session, "[data-testid='lock-enter']");
    EXPECT_EQ(wait_for(session, "document.body.innerText.includes('请输入密码')", 5s), true);
    type_into(session, "input[name='lock-password']", "wrong" + kEnter);
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='lock-wrong']\")?.textContent.includes('密码不正确, 请再试一次')", 10s), true);
    click(session, "[data-testid='lock-retry']");
    // Wait for the emptied field, or the right password could be typed after the old text, as in
    // "wrongs3cret-lock".
    ASSERT_EQ(wait_for(session, "document.querySelector(\"input[name='lock-password']\")?.value === ''"), true);
    type_into(session, "input[name='lock-password']", "s3cret-lock" + kEnter);
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='lock-screen']\") === null", 10s), true)
        << "the right password did not unlock";
    // Comparing with false is stricter than testing for a falsy value: a lockScreen entry that has
    // vanished gives undefined and fails.
    EXPECT_EQ(wait_for(session, "JSON.parse(localStorage.getItem('setting') || '{}').lockScreen?.enable === false"), true);
}

// A shortcut made with Shift and a letter, captured in the settings, shows and hides the main
// window from a real key press.
TEST_F(Shell, AGlobalShortcutWithShiftTogglesTheMainWindow) {
    testsupport::TempDir data;
    AppRun app(data.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const Session& session = app.session;
    std::string home = signed_in_home(session);
    ASSERT_FALSE(home.empty());
    ASSERT_FALSE(open_settings(session, home, "快捷键").empty());
    ASSERT_EQ(wait_for(session, "document.querySelector(\"[data-testid='global-shortcut-switch']\") !== null"), true);
    click(session, "[data-testid='global-shortcut-switch']");
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='shortcut-state-openMainPanel']\")?.textContent.includes('已生效')"), true)
        << "the default shortcut was not registered";

    // This made-up key event only teaches the field its shortcut. The key is a capital K, as a
    // keyboard reports it with Shift held, while the field is expected to show it as a small k.
    session.execute(R"JS(
        const field = document.querySelector("[data-testid='shortcut-field-openMainPanel']");
        field.click();
        field.focus();
        field.dispatchEvent(new KeyboardEvent('keydown', { key: 'K', ctrlKey: true, shiftKey: true, bubbles: true }));
        field.blur();
    )JS");
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='shortcut-field-openMainPanel']\")?.textContent.trim() === 'ctrl + shift + k'"), true);
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='shortcut-state-openMainPanel']\")?.textContent.includes('已生效')"), true)
        << "the new shortcut was not registered";

    // The final .then turns whatever the call resolves to into true, so the comparison tests only
    // that it succeeded.
    ASSERT_EQ(wait_for(session, "bridge.invoke('plugin:window|hide', { label: 'home' }).then(() => true)"), true);
    // Without this the last check could pass on a window that had not been hidden yet.
    ASSERT_EQ(wait_for(session, visible("home") + ".then((v) => !v)"), true);
    // The key has to be pressed on the display the program runs on, which may differ from the
    // test's own, so it is read from the program's environment.
    const std::string display = program_env(data.path(), "DISPLAY");
    ASSERT_FALSE(display.empty()) << "the program's display was not found";
    // The variable is set for this one command only. A result of 0 means that the shell ran and
    // xdotool succeeded, so xdotool has to be installed.
    ASSERT_EQ(std::system(("DISPLAY=" + display + " xdotool key --clearmodifiers ctrl+shift+k").c_str()), 0);
    EXPECT_EQ(wait_for(session, visible("home"), 10s), true) << "the shortcut did not bring the main window";
}

// While the main window is hidden a mention raises a desktop notification; clicking it brings the
// main window with the room open.
TEST_F(Shell, AMentionWhileHiddenRaisesANotificationThatOpensTheRoom) {
    testsupport::TempDir data;
    AppRun app(data.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const Session& session = app.session;
    ASSERT_FALSE(session.wait_for_window("login", 30s).empty());
    fw::testing::FakeDesktop::Services services;
    services.notifications = true;
    services.bus_address = program_env(data.path(), "DBUS_SESSION_BUS_ADDRESS");
    ASSERT_FALSE(services.bus_address.empty()) << "the program's session bus was not found";
    fw::testing::FakeDesktop desktop(services);
    ASSERT_TRUE(desktop.ready());
    std::string home = signed_in_home(session);
    ASSERT_FALSE(home.empty());
    ASSERT_EQ(wait_for(session, "bridge.invoke('plugin:window|hide', { label: 'home' }).then(() => true)"), true);
    ASSERT_EQ(wait_for(session, "document.visibilityState === 'hidden'", 10s), true);

    // Bob needs no second program here; he signs in and posts over the server's HTTP interface.
    servertest::Client bob(server_->base_url());
    bob.set_token(bob.sign_in("bob", "Bob@123")["token"]);
    // The mention is carried by atUidList as well as by the text; 10001 is alice, whose row in
    // bob's friend list has the test id friend-10001.
    auto sent = bob.post("im/chat/msg", {{"roomId", "30001"}, {"msgType", 1},
                                         {"body", {{"content", "@王小丽 请看一下设计稿"}, {"atUidList", {"10001"}}}}});
    ASSERT_EQ(sent.code(), 200) << sent.body;

    // The stand-in numbers new notifications 1, 2, ... and keeps the number of a replaced one.
    Json note;
    std::uint32_t number = 0;
    // Up to 100 rounds with 100 ms pauses, so about ten seconds. The count of fresh notifications
    // restarts in each round because the whole call list is walked again.
    for (int i = 0; i < 100 && note.is_null(); ++i) {
        std::uint32_t fresh = 0;
        for (const auto& call : desktop.calls()) {
            if (call["method"] != "Notify") continue;
            // In a Notify call, argument 1 is the number being replaced, 3 the title and 4 the
            // body. Zero asks for a new notification. For calls replacing 0, 0 and 1, fresh ends
            // at 2 and the third call keeps number 1.
            auto replaces = call["args"][1].get<std::uint32_t>();
            if (replaces == 0) ++fresh;
            // The walk goes on after a match, so when the text was sent more than once the latest
            // call supplies both the arguments and the number to click.
            if (call["args"][4] == "@王小丽 请看一下设计稿") {
                note = call["args"];
                number = replaces ? replaces : fresh;
            }
        }
        if (note.is_null()) std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(note.is_null()) << "no notification of the mention reached the notification server: " << Json(desktop.calls());
    EXPECT_EQ(note[3], "博文") << "the sender's name in the group";
    desktop.click_notification(number);
    EXPECT_EQ(wait_for(session, visible("home"), 10s), true) << "the click did not bring the main window";
    // The selected row and the chat title are checked together, so a room merely highlighted in
    // the list without its chat being shown does not pass.
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-room-id='30001'][aria-selected='true']\") !== null && "
                                "document.querySelector(\"[data-testid='chat-title']\")?.textContent.includes('开发组')",
                       10s),
              true)
        << "the room of the mention did not open: "
        << wait_for(session, "[document.querySelector(\"[aria-selected='true']\")?.dataset.roomId, document.querySelector(\"[data-testid='chat-title']\")?.textContent, location.pathname]", 1s);
}

// The storage section measures a folder and its share of the disk, and a long scan can be cancelled.
TEST_F(Shell, TheStorageSectionScansAFolderAndCancels) {
    testsupport::TempDir data;
    testsupport::TempDir folder;
    // Five files of 1000 bytes make 5000 bytes, and 5000 / 1024 is 4.88, shown below as 4.9 KB.
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before the scan.
    for (int i = 0; i < 5; ++i) std::ofstream(folder.path() / ("f" + std::to_string(i) + ".bin")) << std::string(1000, 'x');
    AppRun app(data.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const Session& session = app.session;
    std::string home = signed_in_home(session);
    ASSERT_FALSE(home.empty());
    ASSERT_FALSE(open_settings(session, home, "存储").empty());
    // Wait for the folder the page fills in by itself, so that it cannot arrive later and
    // overwrite the one typed below.
    ASSERT_EQ(wait_for(session, "document.querySelector(\"input[name='storage-directory']\")?.value.length > 0"), true)
        << "no folder to start with";

    set_field(session, "input[name='storage-directory']", folder.path().string());
    click(session, "[data-testid='storage-scan']");
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='storage-total']\")?.textContent.trim() === '4.9 KB'", 20s), true)
        << wait_for(session, "document.querySelector(\"[data-testid='settings-storage']\")?.innerText", 1s);

    // Cancelling needs a scan that is still running when its button is looked for; the five small
    // files could be finished before that.
    set_field(session, "input[name='storage-directory']", "/usr");
    click(session, "[data-testid='storage-scan']");
    ASSERT_EQ(wait_for(session, "document.querySelector(\"[data-testid='storage-cancel']\") !== null", 10s), true);
    click(session, "[data-testid='storage-cancel']");
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='storage-scan']\") !== null && "
                                "document.querySelector(\"[data-testid='storage-result']\") === null",
                       20s),
              true)
        << "the scan did not stop";
}

// A state chosen in the tray pop-up goes to the server, which tells the user's friends: bob's
// friend list shows alice busy, then online again.
TEST_F(Shell, AStateChosenInTheTrayPopUpShowsInAFriendsProgram) {
    // Two folders keep the two programs' stored data and sign-ins apart while they run side by
    // side.
    testsupport::TempDir bob_data, alice_data;
    AppRun bob(bob_data.path());
    ASSERT_TRUE(bob.ok()) << bob.error();
    ASSERT_FALSE(signed_in_home(bob.session, "bob", "Bob@123").empty());
    click(bob.session, "[data-entry='friendsList']");
    // An expression for the text beside alice's name, reused in the checks below. It is undefined
    // while her row is missing, which separates "not listed" from any state shown.
    const std::string alice_shown = "document.querySelector(\"[data-testid='friend-10001'] .friends__meta\")?.textContent";
    ASSERT_EQ(wait_for(bob.session, alice_shown + " !== undefined", 20s), true) << "alice is not in bob's friend list";

    AppRun alice(alice_data.path());
    ASSERT_TRUE(alice.ok()) << alice.error();
    ASSERT_FALSE(signed_in_home(alice.session).empty());
    // Signing in alone has to make alice appear online, which gives the known state the choices
    // below start from.
    EXPECT_EQ(wait_for(bob.session, alice_shown + " === '在线'", 20s), true) << wait_for(bob.session, alice_shown, 1s);

    std::string tray = alice.session.wait_for_window("tray", 30s);
    ASSERT_FALSE(tray.empty()) << "no tray pop-up";
    ASSERT_TRUE(alice.session.switch_to(tray));
    // Needs alice's session on the tray window. It checks both ends: the pop-up marks the entry as
    // current, then bob's list shows the matching word. An ASSERT in here leaves only the lambda,
    // so the test carries on with its next line.
    auto choose = [&](const std::string& id, const std::string& shown) {
        const std::string entry = "document.querySelector(\"[data-testid='tray-menu'] [data-state='" + id + "']\")";
        ASSERT_EQ(wait_for(alice.session, entry + " !== null", 20s), true) << "no state " << id << " in the pop-up";
        // A click made by script does not depend on the pop-up being on screen.
        alice.session.execute(entry + ".click();");
        EXPECT_EQ(wait_for(alice.session, entry + ".classList.contains('tray__item--current')", 10s), true) << id;
        EXPECT_EQ(wait_for(bob.session, alice_shown + " === '" + shown + "'", 20s), true)
            << "bob sees " << wait_for(bob.session, alice_shown, 1s) << " instead of " << shown;
    };
    // Busy comes first because alice is already online: choosing online first would find bob's
    // list right without any change having travelled.
    choose("2", "忙碌");
    choose("1", "在线");
}

// A message from someone else while the main window is out of sight plays the program's message
// sound. The page's audio output stands in for the speaker: each play() is noted with its outcome.
TEST_F(Shell, ANewMessageWhileTheWindowIsAwayPlaysTheSound) {
    testsupport::TempDir data;
    AppRun app(data.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const Session& session = app.session;
    ASSERT_FALSE(signed_in_home(session).empty());
    // Must be installed before the message is sent. The wrapper calls the real play and returns
    // its result, so the page behaves as before. The note is stored at once as pending and changed
    // in place when the promise settles, with the error's name as the outcome if playing is
    // refused.
    session.execute(R"JS(
        window.__played = [];
        const play = HTMLMediaElement.prototype.play;
        HTMLMediaElement.prototype.play = function () {
          const note = { src: this.src, volume: this.volume, outcome: 'pending' };
          window.__played.push(note);
          const started = play.call(this);
          Promise.resolve(started).then(() => { note.outcome = 'playing'; },
            (e) => { note.outcome = String(e && e.name); note.why = String(this.error?.message || e?.message || ''); });
          return started;
        };
    )JS");
    ASSERT_EQ(wait_for(session, "bridge.invoke('plugin:window|hide', { label: 'home' }).then(() => true)"), true);
    // The page has to know that it is hidden before the message arrives, because the sound is
    // expected for a window out of sight.
    ASSERT_EQ(wait_for(session, "document.visibilityState === 'hidden'", 10s), true);

    servertest::Client bob(server_->base_url());
    bob.set_token(bob.sign_in("bob", "Bob@123")["token"]);
    auto sent = bob.post("im/chat/msg", {{"roomId", "20001"}, {"msgType", 1}, {"body", {{"content", "在吗？"}}}});
    ASSERT_EQ(sent.code(), 200) << sent.body;

    // The chain gives false until the first play has settled and then the array itself, which is
    // why the next line checks for an array.
    Json played = wait_for(session, "window.__played.length > 0 && window.__played[0].outcome !== 'pending' && window.__played", 20s);
    ASSERT_TRUE(played.is_array()) << "no sound was played";
    // One message must give one sound, so a second play noted by this time fails as well.
    ASSERT_EQ(played.size(), 1u) << played.dump();
    // Handed to the player as a blob of the built-in file.
    EXPECT_EQ(wait_for(session, "Promise.all([fetch(window.__played[0].src), fetch('/sound/message.mp3')].map((r) => r.then((x) => x.arrayBuffer())))"
                                ".then(([played, file]) => played.byteLength > 1000 && played.byteLength === file.byteLength)"),
              true)
        << played.dump();
    // A media element's volume runs from 0 to 1, so a setting of 80 out of 100 becomes 0.8.
    EXPECT_DOUBLE_EQ(played[0]["volume"].get<double>(), 0.8) << "the default volume is 80";
    EXPECT_EQ(played[0]["outcome"], "playing") << "the sound file did not play: " << played.dump();
}

}  // namespace
