// What the running program does when it is started again: brings "home" to the front, or nothing.

#include <gtest/gtest.h>

#include "desktops/init.h"
#include "support/log_capture.h"
#include "testing/recording_app_handle.h"

namespace veko::desktops {
namespace {

using fw::testing::RecordingAppHandle;
// Each test calls the second-start handler directly on a recording app, then reads back the
// operations each fake window noted and the captured log lines. Expected warnings are looked up by
// level, by this target and by their full text, so a changed module path or wording fails the
// lookup.
constexpr const char* kTarget = "veko_app_lib::desktops::init";

TEST(SecondStart, HomeIsShownRestoredAndFocusedWhateverTheArguments) {
    testsupport::LogCapture log;
    RecordingAppHandle app;
    // The window starts hidden, so the visibility check below can pass only if the handler really
    // shows it.
    auto home = app.add_window("home", false);
    auto login = app.add_window("login", true);
    focus_home_window_on_second_instance(app, {"/usr/bin/veko", "--flag1", "--flag2"}, "/tmp");
    // The comparison covers order as well as content: the window is shown and restored before it
    // is given the focus.
    EXPECT_EQ(home->operations(), (std::vector<std::string>{"show", "unminimize", "set_focus"}));
    EXPECT_TRUE(home->is_visible());
    EXPECT_TRUE(home->is_focused());
    EXPECT_TRUE(login->operations().empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST(SecondStart, WithoutHomeNothingChangesAndNothingIsLogged) {
    testsupport::LogCapture log;
    RecordingAppHandle app;
    auto login = app.add_window("login", true);
    auto tray = app.add_window("tray");
    auto checkupdate = app.add_window("checkupdate");
    focus_home_window_on_second_instance(app, {"/usr/bin/veko"}, "/");
    // The label is added to the failure text because one loop checks three windows.
    for (const auto& w : {login, tray, checkupdate}) EXPECT_TRUE(w->operations().empty()) << w->label();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(app.exit_code());
}

TEST(SecondStart, EachFailedStepIsAWarningAndTheNextStillRuns) {
    testsupport::LogCapture log;
    RecordingAppHandle app;
    auto home = app.add_window("home");
    home->fail_with("window gone");
    focus_home_window_on_second_instance(app, {}, "");
    // The fake window records a call even when that call fails, so the full list proves that no
    // step was skipped after the first error.
    EXPECT_EQ(home->operations(), (std::vector<std::string>{"show", "unminimize", "set_focus"}));
    EXPECT_TRUE(log.has(log::Level::Warn, kTarget, "Failed to show home window: window gone"));
    EXPECT_TRUE(log.has(log::Level::Warn, kTarget, "Failed to unminimize home window: window gone"));
    EXPECT_TRUE(log.has(log::Level::Warn, kTarget, "Failed to focus home window: window gone"));
}

}  // namespace
}  // namespace veko::desktops
