// The settings window in the real program: it opens from the main window's "more" menu on its
// general section, and a theme chosen there repaints the main window.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app_flows.h"
#include "support/temp_dir.h"
#include "webdriver.h"

using namespace veko;
using namespace veko::e2e;

namespace {

// One server starts before the suite and is shared through the static pointer, while a test makes
// its own data folder and program run, so settings kept by one run do not reach another.
class SettingsWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<AppServer>(); }
    static void TearDownTestSuite() { server_.reset(); }
    static std::unique_ptr<AppServer> server_;
};
std::unique_ptr<AppServer> SettingsWindow::server_;

TEST_F(SettingsWindow, OpensOnGeneralAndAThemeChosenThereRepaintsTheMainWindow) {
    testsupport::TempDir data;
    AppRun app(data.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const Session& session = app.session;
    sign_in_by_typing(session, "alice", "Alice@123");
    // Keep this handle: the session moves to the settings window below and needs it to come back.
    std::string home = expect_home(session);
    ASSERT_FALSE(home.empty());
    // The light theme is checked first, because a window that started dark would pass the last
    // check without any repaint.
    EXPECT_EQ(wait_for(session, "document.documentElement.dataset.theme === 'light'"), true);

    // The first sync's overlay covers the window until it ends.
    ASSERT_EQ(wait_for(session, "document.querySelector(\"[data-testid='home-overlay']\") === null && "
                                "document.querySelector(\"[data-entry='more']\") !== null",
                       30s),
              true)
        << "no left bar";
    click(session, "[data-entry='more']");
    click_text(session, ".n-dropdown-option-body", "设置");
    std::string settings = session.wait_for_window("settings", 30s);
    ASSERT_FALSE(settings.empty()) << "the settings window did not open";
    // Scripts and clicks act on the window the session is switched to, so this must come before
    // the settings page is queried.
    ASSERT_TRUE(session.switch_to(settings));
    EXPECT_EQ(wait_for(session, "location.pathname === '/general' && document.querySelector(\"[data-testid='settings-general']\") !== null"), true)
        << wait_for(session, "location.pathname", 1s);

    click_text(session, "[data-testid='settings-theme'] .n-radio-button", "深色");
    EXPECT_EQ(wait_for(session, "document.documentElement.dataset.theme === 'dark'"), true);
    // The same theme expression is now evaluated in the main window's own document, which shows
    // that the choice crossed windows rather than changing only the settings page.
    ASSERT_TRUE(session.switch_to(home));
    EXPECT_EQ(wait_for(session, "document.documentElement.dataset.theme === 'dark'"), true)
        << "the main window stayed " << wait_for(session, "document.documentElement.dataset.theme", 1s);
}

}  // namespace
