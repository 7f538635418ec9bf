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

TEST_F(SignIn, TypingIntoTheFormOpensHomeAndSigningOutReturnsToLogin) {
    testsupport::TempDir home;
    e2e::AppRun app(home.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const e2e::Session& session = app.session;

    sign_in_by_typing(session, "alice", "Alice@123");
    expect_home(session);
    EXPECT_EQ(wait_for(session, "JSON.parse(localStorage.getItem('user') || '{}').userInfo?.uid"), "10001");
    EXPECT_EQ(wait_for(session, "!localStorage.getItem('user').includes('Alice@123')"), true);

    // The native side asks for a new sign-in: the main window signs out.
    session.execute("window.__VEKO_INTERNALS__.invoke('plugin:event|emit', { event: 'relogin', payload: null });");
    ASSERT_FALSE(session.wait_for_window("login", 60s).empty()) << "the sign-in window did not come back";
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='login-form']\") !== null"), true);
    EXPECT_TRUE(session.wait_until_gone("home", 20s)) << "the main window stayed";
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
