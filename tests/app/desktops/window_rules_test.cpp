// The global window rules: which closes end the program, and when the tray pop-up hides.

#include "desktops/init.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/recording_app_handle.h"

namespace veko::desktops {
namespace {

using fw::testing::RecordingAppHandle;

// The exit can be requested by a background task, so this polls for the code every 5 ms, up to
// 1000 times, roughly five seconds. If none arrives, the empty result fails the caller's
// comparison, and the test does not hang.
std::optional<int> wait_for_exit(const RecordingAppHandle& app) {
    for (int i = 0; i < 1000 && !app.exit_code(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return app.exit_code();
}

// One row of the table below: the open windows, the one being closed, the signed-in uid and
// whether the program should end. The title becomes part of the test name, so it may hold only
// letters, digits and underscores, and must be unique.
struct CloseCase {
    std::string title;
    std::vector<std::string> open;
    std::string closing;
    std::string uid;
    bool exits;
};

class CloseRule : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseRule, EndsTheProgramOnlyWhenNothingThatMattersIsLeft) {
    const auto& c = GetParam();
    RecordingAppHandle app;
    for (const auto& label : c.open) app.add_window(label);
    auto data = std::make_shared<AppData>();
    data->session = std::make_shared<fw::Mutex<UserSession>>();
    data->session->lock()->uid = c.uid;
    // The shared state has to be registered before the close handler runs. The test keeps its own
    // pointer to the data so that it can pass the session on below.
    app.state().manage(data);

    if (c.closing == "update") {
        // The decision the task makes, run inline so a "stays" case needs no waiting.
        bool other = false;
        for (const auto& label : c.open) {
            // The closing window and the auxiliary ones do not count. With update, tray and login
            // open the result is true because of login; with update, tray and capture it stays
            // false, and the uid then decides.
            if (label != "tray" && label != "update" && label != "capture" && label != "checkupdate") other = true;
        }
        // Two conditions must both hold for an exit: no other window that matters, and a blank
        // uid. That is why the same auxiliary windows end the program for an empty uid but not for
        // u1.
        exit_if_no_main_window(app, data->session, other);
    } else {
        on_close_requested(app, c.closing);
    }
    if (c.exits) {
        EXPECT_EQ(app.exit_code(), std::optional<int>(0));
    } else {
        EXPECT_FALSE(app.exit_code());
    }
}

// The login rows depend on the windows left open: tray and checkupdate do not keep the program
// alive, while home or update does. Closing home, capture or any other label never ends it here,
// even as the last window. The white-space uid mixes a space, a tab and U+3000 in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Table, CloseRule,
    ::testing::Values(
        CloseCase{"login_with_only_hidden_declared", {"login", "tray", "checkupdate"}, "login", "", true},
        CloseCase{"login_with_home", {"login", "tray", "home"}, "login", "u1", false},
        CloseCase{"login_with_update_while_signed_out", {"login", "tray", "update"}, "login", "", false},
        CloseCase{"update_signed_out_only_auxiliary", {"update", "tray", "checkupdate", "capture"}, "update", "", true},
        CloseCase{"update_uid_only_white_space", {"update", "tray"}, "update", " \t\xE3\x80\x80", true},
        CloseCase{"update_signed_out_login_open", {"update", "tray", "login"}, "update", "", false},
        CloseCase{"update_signed_in_only_auxiliary", {"update", "tray", "capture"}, "update", "u1", false},
        CloseCase{"home_last_window", {"home"}, "home", "", false},
        CloseCase{"capture_last_window", {"capture"}, "capture", "", false},
        CloseCase{"other_label", {"tray", "settings"}, "settings", "", false}),
    [](const auto& info) { return info.param.title; });

TEST(CloseRuleUpdate, TaskEndsTheProgramWhenNobodyIsSignedIn) {
    RecordingAppHandle app;
    app.add_window("update");
    app.add_window("tray");
    auto data = std::make_shared<AppData>();
    data->session = std::make_shared<fw::Mutex<UserSession>>();
    app.state().manage(data);
    // Unlike the table rows, this goes through the handler and its task. The closing window is
    // still in the app's list and must not count as one that remains.
    on_close_requested(app, "update");
    EXPECT_EQ(wait_for_exit(app), std::optional<int>(0));
}

TEST(CloseRuleUpdate, WindowsOfTheCloseRequestDecideNotLaterOnes) {
    RecordingAppHandle app;
    app.add_window("update");
    auto data = std::make_shared<AppData>();
    data->session = std::make_shared<fw::Mutex<UserSession>>();
    app.state().manage(data);
    {
        // A sign-in holds the session; the check waits for it.
        auto held = data->session->lock();
        // The call must return while the session is still locked here; waiting for the session
        // inside it would block this thread for good. The list of windows is settled during the
        // call, so the home window added next cannot change the outcome.
        on_close_requested(app, "update");
        app.add_window("home");
    }
    // The lock was released at the end of the block, so the task can now read the session and
    // finish its check.
    EXPECT_EQ(wait_for_exit(app), std::optional<int>(0));
}

TEST(BlankUid, TrimsUnicodeWhiteSpace) {
    EXPECT_TRUE(is_blank(""));
    // The last two bytes are the UTF-8 form of U+00A0, the no-break space, which a test for ASCII
    // spaces alone would miss.
    EXPECT_TRUE(is_blank(" \t\r\n\xC2\xA0"));
    EXPECT_FALSE(is_blank(" 1 "));
    EXPECT_FALSE(is_blank("\xE4\xB8\x80"));  // a CJK letter is not white space
}

// One focus event and its expected effect: the label and focused fields describe the event, and
// tray_hidden tells whether the pop-up must be gone afterwards.
struct FocusCase {
    std::string title;
    std::string label;
    bool focused;
    bool tray_hidden;
};

class FocusRule : public ::testing::TestWithParam<FocusCase> {};

TEST_P(FocusRule, HidesTheTrayPopUpWhenItShould) {
    const auto& c = GetParam();
    RecordingAppHandle app;
    // The pop-up starts visible, so finding it hidden later can only come from the handler.
    auto tray = app.add_window("tray", true);
    app.add_window("home", true);
    on_focus_changed(app, c.label, c.focused);
    EXPECT_EQ(!tray->is_visible(), c.tray_hidden);
}

// The four rows cover both windows in both directions. The pop-up hides when it loses the focus
// itself or when home gains it, and the two opposite events leave it open.
INSTANTIATE_TEST_SUITE_P(Table, FocusRule,
                         ::testing::Values(FocusCase{"tray_lost_focus", "tray", false, true},
                                           FocusCase{"home_gained_focus", "home", true, true},
                                           FocusCase{"tray_gained_focus", "tray", true, false},
                                           FocusCase{"home_lost_focus", "home", false, false}),
                         [](const auto& info) { return info.param.title; });

TEST(FocusRule, FailuresNeverStopTheEventLoop) {
    RecordingAppHandle app;
    // The first two calls meet a hide that fails, and the last two an app with no windows at all.
    // There is nothing to compare; the test passes if all four calls return normally.
    app.add_window("tray", true)->fail_with("hide refused");
    on_focus_changed(app, "tray", false);
    on_focus_changed(app, "home", true);
    RecordingAppHandle no_tray;
    on_focus_changed(no_tray, "home", true);
    on_focus_changed(no_tray, "tray", false);
}

}  // namespace
}  // namespace veko::desktops
