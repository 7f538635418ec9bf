// Signing in with the real program against the stand-in server, driven through its pages: typing
// into the form, signing out, a restart that signs in by itself, and a QR code confirmed through
// the server's control call.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "server/server_client.h"
#include "support/devserver_process.h"
#include "support/temp_dir.h"
#include "app_flows.h"
#include "webdriver.h"

using namespace veko;
using namespace veko::e2e;
using namespace std::chrono_literals;

namespace {

class SignIn : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<AppServer>(); }
    static void TearDownTestSuite() { server_.reset(); }

    static std::unique_ptr<AppServer> server_;
};
std::unique_ptr<AppServer> SignIn::server_;

TEST_F(SignIn, TypingIntoTheFormOpensHomeSigningOutReturnsToLoginAndTheNextAccountStartsClean) {
    testsupport::TempDir home;
    e2e::AppRun app(home.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const e2e::Session& session = app.session;

    sign_in_by_typing(session, "alice", "Alice@123");
    expect_home(session);
    EXPECT_EQ(wait_for(session, "JSON.parse(localStorage.getItem('user') || '{}').userInfo?.uid"), "10001");
    EXPECT_EQ(wait_for(session, "!localStorage.getItem('user').includes('Alice@123')"), true);
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-room-id='20004']\") !== null", 30s), true);
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='home-overlay']\") === null", 30s), true);

    // The native side asks for a new sign-in: the main window signs out.
    session.execute("window.__VEKO_INTERNALS__.invoke('plugin:event|emit', { event: 'relogin', payload: null });");
    ASSERT_FALSE(session.wait_for_window("login", 60s).empty()) << "the sign-in window did not come back";
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='login-form']\") !== null"), true);
    // The remembered account is filled in: typing goes to the password.
    EXPECT_EQ(wait_for(session, "document.activeElement?.name === 'password'", 5s), true)
        << wait_for(session, "document.activeElement?.outerHTML.slice(0, 120)", 1s);
    EXPECT_TRUE(session.wait_until_gone("home", 20s)) << "the main window stayed";
    // The tray menu is back to its signed-out size, though "logout" closed the window that signed out.
    EXPECT_EQ(wait_for(session,
                       "bridge.invoke('plugin:window|inner_size', { label: 'tray' })"
                       ".then(s => s.width === 130 && s.height === 44 ? true : JSON.stringify(s))",
                       5s),
              true);

    // The next account's first sign-in here is its first synchronisation, under the overlay, and
    // shows its own conversations only.
    sign_in_by_typing(session, "bob", "Bob@123");
    expect_home(session);
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='home-overlay']\") !== null", 10s), true)
        << "bob's first synchronisation ran without the overlay";
    auto rooms = wait_for(session,
                          "document.querySelector(\"[data-testid='home-overlay']\") === null && Array.from(document.querySelectorAll("
                          "\"[data-testid='session-list'] [data-room-id]\")).map(e => e.dataset.roomId).sort().join()",
                          30s);
    EXPECT_EQ(rooms, "20001,20003,30001,30002");
    // Signed in seconds after alice, bob still finds his rooms' messages.
    click(session, "[data-testid='session-list'] [data-room-id='30002']");
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='message-list'] [data-msg-id]\") !== null"), true)
        << "bob's room shows no messages";
}

TEST_F(SignIn, AFailureTextFitsTheNarrowSignInWindow) {
    testsupport::TempDir home;
    e2e::AppRun app(home.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const e2e::Session& session = app.session;
    ASSERT_FALSE(session.wait_for_window("login", 60s).empty());
    // A server address where nothing answers: the native side's failure text is long and holds an
    // address without a break.
    ASSERT_EQ(wait_for(session,
                       "bridge.invoke('update_settings', { settings: { baseUrl: 'http://127.0.0.1:9/unreachable/server/address', "
                       "wsUrl: 'ws://127.0.0.1:9/websocket' } }).then(() => true)"),
              true);
    sign_in_by_typing(session, "alice", "Alice@123");
    // A short text of the interface, not the library's English: the full error goes to the log.
    auto box = wait_for(session,
                        "(() => { const m = document.querySelector('.n-message'); if (!m || !m.innerText.includes('无法连接服务器')) return null;"
                        " const r = m.getBoundingClientRect(); return { left: r.left, right: r.right, width: innerWidth,"
                        " raw: m.innerText.includes('error sending request') } })()");
    ASSERT_TRUE(box.is_object()) << "no failure was shown";
    EXPECT_EQ(box["raw"], false) << "the library's own text reached the user";
    EXPECT_GE(box["left"].get<double>(), 0.0) << box.dump();
    EXPECT_LE(box["right"].get<double>(), box["width"].get<double>()) << box.dump();
}

// Enter in the password field sends the form: a wrong password is answered on the form, which
// stays usable, and the right one opens the main window.
TEST_F(SignIn, EnterInThePasswordFieldSignsIn) {
    testsupport::TempDir home;
    e2e::AppRun app(home.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const e2e::Session& session = app.session;
    ASSERT_FALSE(session.wait_for_window("login", 30s).empty());
    ASSERT_EQ(wait_for(session, "document.querySelector(\"[data-testid='login-form']\") !== null"), true);

    const std::string enter = "\xEE\x80\x87";  // WebDriver's Enter key (U+E007)
    type_into(session, "[data-testid='login-account'] input", "dave");
    type_into(session, "[data-testid='login-password'] input", "wrong-password" + enter);
    EXPECT_EQ(wait_for(session, "document.querySelector('.n-message') !== null", 10s), true) << "no answer to the wrong password";
    EXPECT_EQ(wait_for(session,
                       "(() => { const f = document.querySelector(\"[data-testid='login-password'] input\");"
                       " return !f.disabled && !document.querySelector(\"[data-testid='login-submit']\").disabled; })()",
                       10s),
              true)
        << "the form stayed busy";
    // The refused password is typed again from scratch, where the typing already goes.
    EXPECT_EQ(wait_for(session, "document.activeElement?.name === 'password' && document.activeElement.value === ''", 5s),
              true)
        << wait_for(session, "document.activeElement?.outerHTML.slice(0, 120)", 1s);

    session.execute(R"JS(
        const field = document.querySelector("[data-testid='login-password'] input");
        field.value = '';
        field.dispatchEvent(new Event('input', { bubbles: true }));
    )JS");
    type_into(session, "[data-testid='login-password'] input", "Dave@123" + enter);
    expect_home(session);
    EXPECT_EQ(wait_for(session, "JSON.parse(localStorage.getItem('user') || '{}').userInfo?.account"), "dave");
}

// The list of earlier accounts lies over the password field: a press elsewhere or Esc puts it
// away, and the keyboard alone can pick an account from it.
TEST_F(SignIn, TheAccountHistoryClosesOnAPressElsewhereOrEscAndIsUsableByKeyboard) {
    testsupport::TempDir home;
    e2e::AppRun app(home.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const e2e::Session& session = app.session;
    sign_in_by_typing(session, "alice", "Alice@123");
    expect_home(session);
    session.execute("window.__VEKO_INTERNALS__.invoke('plugin:event|emit', { event: 'relogin', payload: null });");
    ASSERT_FALSE(session.wait_for_window("login", 60s).empty()) << "the sign-in window did not come back";
    ASSERT_TRUE(session.switch_to(session.wait_for_window("login", 5s)));
    ASSERT_EQ(wait_for(session, "document.querySelector('.login__history-toggle') !== null"), true) << "no account history";

    const std::string open = "document.querySelector('.login__history') !== null";
    const std::string closed = "document.querySelector('.login__history') === null";
    const std::string tab = "\xEE\x80\x84", enter = "\xEE\x80\x87", escape = "\xEE\x80\x8C";

    click(session, ".login__history-toggle");
    ASSERT_EQ(wait_for(session, open), true);
    click(session, ".login__providers-label");
    EXPECT_EQ(wait_for(session, closed, 3s), true) << "a press outside left the list open";

    click(session, ".login__history-toggle");
    ASSERT_EQ(wait_for(session, open), true);
    type_into(session, ".login__history-toggle", escape);
    EXPECT_EQ(wait_for(session, closed, 3s), true) << "Esc left the list open";
    EXPECT_EQ(wait_for(session, "document.activeElement?.classList.contains('login__history-toggle')", 3s), true)
        << "the focus was lost with the list";

    // Enter on the toggle opens the list; Tab reaches the account, Enter picks it.
    session.execute(R"JS(
        const input = document.querySelector("[data-testid='login-account'] input");
        input.value = '';
        input.dispatchEvent(new Event('input', { bubbles: true }));
    )JS");
    type_into(session, ".login__history-toggle", enter);
    ASSERT_EQ(wait_for(session, open), true);
    type_into(session, ".login__history-toggle", tab);
    EXPECT_EQ(wait_for(session, "document.activeElement?.classList.contains('login__history-item')", 3s), true)
        << wait_for(session, "document.activeElement?.outerHTML.slice(0, 120)", 1s);
    type_into(session, ".login__history-item", enter);
    EXPECT_EQ(wait_for(session, closed + " && document.querySelector(\"[data-testid='login-account'] input\").value === 'alice'", 3s), true)
        << "Enter did not pick the account";
    EXPECT_EQ(wait_for(session, "document.activeElement?.name === 'password'", 3s), true);
}

TEST_F(SignIn, ARestartSignsInAutomatically) {
    testsupport::TempDir home;
    {
        e2e::AppRun app(home.path());
        ASSERT_TRUE(app.ok()) << app.error();
        const e2e::Session& session = app.session;
        sign_in_by_typing(session, "carol", "Carol@123", /*auto_login=*/true);
        expect_home(session);
        EXPECT_EQ(wait_for(session, "JSON.parse(localStorage.getItem('setting') || '{}').login?.autoLogin"), true);
        // Quit as the tray menu does, so the program ends on its own.
        session.execute("window.__VEKO_INTERNALS__.invoke('plugin:process|exit', { code: 0 });");
        std::this_thread::sleep_for(2s);
    }
    e2e::AppRun app(home.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const e2e::Session& session = app.session;
    ASSERT_FALSE(session.wait_for_window("login", 60s).empty());
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='login-auto']\") !== null", 10s), true)
        << "the sign-in window did not start the automatic sign-in";
    expect_home(session);
    EXPECT_EQ(wait_for(session, "JSON.parse(localStorage.getItem('user') || '{}').userInfo?.uid"), "10003");
}

TEST_F(SignIn, AQrCodeConfirmedThroughTheServersControlCallSignsIn) {
    testsupport::TempDir home;
    e2e::AppRun app(home.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const e2e::Session& session = app.session;
    ASSERT_FALSE(session.wait_for_window("login", 60s).empty());
    ASSERT_EQ(wait_for(session, "document.querySelector(\"[data-testid='login-qr']\") !== null"), true);
    click(session, "[data-testid='login-qr']");

    auto qr_id = wait_for(session, "document.querySelector(\"[data-testid='qr-code'][data-status='waiting']\")?.dataset.qrId");
    ASSERT_TRUE(qr_id.is_string() && !qr_id.get<std::string>().empty()) << qr_id.dump();

    servertest::Client control(server_->base_url());
    control.set_credential(std::nullopt);
    auto scanned = control.post("dev/qr/confirm", {{"qrId", qr_id}, {"account", "bob"}, {"password", "Bob@123"}, {"step", "scan"}});
    ASSERT_EQ(scanned.code(), 200) << scanned.body;
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='qr-code']\")?.dataset.status === 'scanned'"), true);

    auto confirmed = control.post("dev/qr/confirm", {{"qrId", qr_id}, {"account", "bob"}, {"password", "Bob@123"}});
    ASSERT_EQ(confirmed.code(), 200) << confirmed.body;
    expect_home(session);
    EXPECT_EQ(wait_for(session, "JSON.parse(localStorage.getItem('user') || '{}').userInfo?.account"), "bob");
}

}  // namespace
