// The tray icon's handler: a left click brings the sign-in or main window to the front, a right
// press opens the pop-up with its lower left corner at the pointer; and how setup makes the icon.

#include "desktops/tray.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "testing/recording_app_handle.h"

namespace veko::desktops {
namespace {

using fw::testing::FakeWindow;
using fw::testing::RecordingAppHandle;
// The tests feed hand-made icon events to the handler and compare what the fake windows recorded,
// or call the placement function with plain numbers. Warnings and errors are expected under this
// log target. A left click acts on press and release alike, while a right click acts on the press
// alone, which explains the different operation counts below.
constexpr const char* kTarget = "veko_app_lib::desktops::tray";
using Ops = std::vector<std::string>;

// Builds a plain click event; callers that need another kind overwrite that field afterwards. The
// position defaults to 0,0 for tests where it plays no part.
fw::TrayIconEvent click(fw::MouseButton button, fw::MouseButtonState state, double x = 0, double y = 0) {
    fw::TrayIconEvent e;
    e.kind = fw::TrayIconEvent::Kind::Click;
    e.id = "tray";
    e.button = button;
    e.button_state = state;
    e.x = x;
    e.y = y;
    return e;
}

// A click as the icon delivers it: the press, then the release.
void click_both(RecordingAppHandle& app, fw::MouseButton button, double x = 0, double y = 0) {
    handle_tray_icon_event(app, click(button, fw::MouseButtonState::Down, x, y));
    handle_tray_icon_event(app, click(button, fw::MouseButtonState::Up, x, y));
}

// The size matters because placement subtracts the height from the pointer's y, so 44 reappears in
// the expected values. Tests that compare operations take a snapshot after this call, which keeps
// the sizing out of the comparison.
std::shared_ptr<FakeWindow> add_popup(RecordingAppHandle& app) {
    auto tray = app.add_window("tray");
    (void)tray->set_size({130, 44});
    return tray;
}

TEST(TrayLeftClick, BringsTheSignInOrMainWindowToTheFrontOnPressAndOnRelease) {
    for (const char* label : {"home", "login"}) {
        testsupport::LogCapture log;
        RecordingAppHandle app;
        auto window = app.add_window(label, false);
        auto popup = add_popup(app);
        auto before = popup->operations();
        click_both(app, fw::MouseButton::Left);
        // The three steps appear twice because the press and the release each run the whole
        // sequence.
        EXPECT_EQ(window->operations(), (Ops{"show", "unminimize", "set_focus", "show", "unminimize", "set_focus"})) << label;
        EXPECT_TRUE(window->is_visible());
        EXPECT_EQ(popup->operations(), before) << "the pop-up is the window rules' business";
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(TrayLeftClick, FailuresAreWarningsAndEveryStepRuns) {
    testsupport::LogCapture log;
    RecordingAppHandle app;
    auto login = app.add_window("login");
    login->fail_with("gone");
    // Only the release is sent, so one round of three operations is expected, not two.
    handle_tray_icon_event(app, click(fw::MouseButton::Left, fw::MouseButtonState::Up));
    EXPECT_EQ(login->operations(), (Ops{"show", "unminimize", "set_focus"}));
    // The message carries the window's label, since the same code serves both the home and the
    // login window.
    EXPECT_TRUE(log.has(log::Level::Warn, kTarget, "Failed to show window login: gone"));
    EXPECT_TRUE(log.has(log::Level::Warn, kTarget, "Failed to unminimize window login: gone"));
    EXPECT_TRUE(log.has(log::Level::Warn, kTarget, "Failed to set focus on window login: gone"));
}

TEST(TrayRightClick, PlacesThePopUpAboveThePointerOnThePressOnly) {
    struct Case {
        // The pointer comes as fractions and the window position as whole pixels: 1050.6 rounds to
        // 1051, and 1051 - 44 gives 1007; 0.5 rounds up to 1. In the last row 20 - 44 gives -24,
        // which is kept because no monitors were set to limit it.
        double x, y;
        std::int32_t px, py;
    } cases[] = {{1800.4, 1050.6, 1800, 1007}, {10, 44, 10, 0}, {0.5, 20.2, 1, -24}};
    for (const auto& c : cases) {
        testsupport::LogCapture log;
        RecordingAppHandle app;
        auto popup = add_popup(app);
        auto login = app.add_window("login", true);
        // The count is taken after the pop-up was sized, so the comparison below looks only at
        // what the click added.
        auto before = popup->operations().size();
        click_both(app, fw::MouseButton::Right, c.x, c.y);
        auto ops = popup->operations();
        // Although both press and release are sent, one round of four operations is expected. The
        // position is set before the window is shown, so it does not appear at an old place first.
        EXPECT_EQ(Ops(ops.begin() + static_cast<long>(before), ops.end()),
                  (Ops{"set_position", "set_always_on_top", "show", "set_focus"}))
            << c.x << "," << c.y;
        EXPECT_EQ(popup->outer_position()->x, c.px);
        EXPECT_EQ(popup->outer_position()->y, c.py);
        EXPECT_TRUE(popup->always_on_top());
        EXPECT_TRUE(popup->is_visible());
        EXPECT_TRUE(login->operations().empty());
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(TrayRightClick, AShownPopUpMovesToTheNewPointerAndTakesTheFocusAgain) {
    RecordingAppHandle app;
    auto popup = add_popup(app);
    click_both(app, fw::MouseButton::Right, 100, 100);
    click_both(app, fw::MouseButton::Right, 300, 400);
    EXPECT_EQ(popup->outer_position()->x, 300);
    // The second pointer's y of 400 less the pop-up's height of 44 gives 356; nothing of the first
    // position remains.
    EXPECT_EQ(popup->outer_position()->y, 356);
    EXPECT_TRUE(popup->is_focused());
}

// Every monitor has its own origin: the pop-up stays whole on the monitor the click was on, wherever
// that monitor sits on the desktop.
TEST(TrayPopUpPlacement, StaysOnTheMonitorOfThePointer) {
    // Each area is an origin followed by a size, so the edges are sums: the right monitor spans x
    // 1920 to 4480, the left one x -1280 to 0 and y 56 to 1080, and the upper one y -1080 to 0.
    const fw::MonitorArea primary{{0, 0}, {1920, 1080}};
    const fw::MonitorArea right{{1920, 0}, {2560, 1440}};
    const fw::MonitorArea left{{-1280, 56}, {1280, 1024}};
    const fw::MonitorArea above{{0, -1080}, {1920, 1080}};
    const std::vector<fw::MonitorArea> desk{primary, right, left, above};
    // This menu is much taller than the one in the other tests, so that it can overrun the top of
    // a monitor.
    const fw::PhysicalSize menu{130, 356};
    struct Case {
        const char* what;
        fw::PhysicalPosition pointer;
        fw::PhysicalPosition expected;
    } cases[] = {
        {"room above and to the right", {300, 900}, {300, 544}},
        {"the right edge of the primary monitor", {1910, 1075}, {1790, 719}},
        {"the right edge of the right monitor", {4470, 1430}, {4350, 1074}},
        {"the monitor on the right, not pushed back onto the primary one", {1925, 1430}, {1925, 1074}},
        {"a monitor left of the primary one", {-5, 1070}, {-130, 714}},
        {"a panel at the top: below the pointer", {4000, 12}, {4000, 12}},
        {"the top of the left monitor, lower than the primary one", {-600, 60}, {-600, 60}},
        {"the monitor above the primary one", {100, -3}, {100, -359}},
        {"in the gap below the left monitor: the nearest monitor", {-600, 1200}, {-600, 724}},
    };
    // The right edge limits x: at pointer 1910 the menu would end at 2040, so x becomes 1920 - 130
    // = 1790. If there is no room above, the menu opens downwards: 12 - 356 lies above the top, so
    // y stays 12. In the gap, 1200 - 356 = 844 would put the bottom at 1200, below the left
    // monitor's edge at 1080, so y becomes 1080 - 356 = 724.
    for (const auto& c : cases) {
        auto at = popup_position(desk, c.pointer, menu);
        EXPECT_EQ(at.x, c.expected.x) << c.what;
        EXPECT_EQ(at.y, c.expected.y) << c.what;
    }
    // Nothing known about the screen: the lower left corner at the pointer.
    auto free = popup_position({}, {10, 20}, menu);
    // With an empty monitor list neither coordinate is limited, so 20 - 356 stays negative.
    EXPECT_EQ(free.x, 10);
    EXPECT_EQ(free.y, -336);
}

TEST(TrayRightClick, ThePopUpIsPlacedOnTheMonitorsTheDesktopReports) {
    RecordingAppHandle app;
    // Two monitors side by side end at x = 3840. The click at 3835 leaves too little room for 130
    // pixels, so the handler must have passed this list on to the placement.
    app.set_monitors({{{0, 0}, {1920, 1080}}, {{1920, 0}, {1920, 1080}}});
    auto popup = add_popup(app);
    click_both(app, fw::MouseButton::Right, 3835, 1079);
    EXPECT_EQ(popup->outer_position()->x, 3840 - 130);
    EXPECT_EQ(popup->outer_position()->y, 1079 - 44);
}

TEST(TrayRightClick, MissingPopUpIsOneWarning) {
    testsupport::LogCapture log;
    RecordingAppHandle app;
    auto login = app.add_window("login", true);
    click_both(app, fw::MouseButton::Right, 5, 5);
    // Two events are sent, but only the press looks for the pop-up, so a second warning would mean
    // the release was handled too.
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.has(log::Level::Warn, kTarget, "Tray window not found"));
    EXPECT_TRUE(login->operations().empty());
}

TEST(TrayRightClick, AFailedMoveIsAWarningAndThePopUpStaysHidden) {
    testsupport::LogCapture log;
    RecordingAppHandle app;
    auto popup = add_popup(app);
    popup->fail_with("no screen");
    handle_tray_icon_event(app, click(fw::MouseButton::Right, fw::MouseButtonState::Down, 50, 50));
    EXPECT_TRUE(log.has(log::Level::Warn, kTarget, "Failed to set tray window position: no screen"));
    // A failed move ends the sequence, unlike a failed step of the left click, where the remaining
    // steps still run.
    EXPECT_EQ(popup->operations().back(), "set_position");
    EXPECT_FALSE(popup->is_visible());
}

TEST(TrayOtherEvents, NothingHappensAndNothingIsLogged) {
    struct Case {
        const char* name;
        fw::TrayIconEvent::Kind kind;
        fw::MouseButton button;
        // Selects the second window: home, which a left click would act on, or checkupdate, which
        // it leaves alone.
        bool with_home;
    } cases[] = {
        {"left click without home or login", fw::TrayIconEvent::Kind::Click, fw::MouseButton::Left, false},
        {"middle click", fw::TrayIconEvent::Kind::Click, fw::MouseButton::Middle, true},
        {"left double click", fw::TrayIconEvent::Kind::DoubleClick, fw::MouseButton::Left, true},
        {"right double click", fw::TrayIconEvent::Kind::DoubleClick, fw::MouseButton::Right, true},
        {"pointer enters", fw::TrayIconEvent::Kind::Enter, fw::MouseButton::Right, true},
        {"pointer moves", fw::TrayIconEvent::Kind::Move, fw::MouseButton::Left, true},
        {"pointer leaves", fw::TrayIconEvent::Kind::Leave, fw::MouseButton::Right, true},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture log;
        RecordingAppHandle app;
        auto popup = add_popup(app);
        auto other = app.add_window(c.with_home ? "home" : "checkupdate");
        auto before = popup->operations();
        // Both button states are tried for every kind, so a handler that looked at the button and
        // state but not at the kind would be caught.
        for (auto state : {fw::MouseButtonState::Down, fw::MouseButtonState::Up}) {
            auto e = click(c.button, state, 10, 10);
            e.kind = c.kind;
            handle_tray_icon_event(app, e);
        }
        EXPECT_EQ(popup->operations(), before) << c.name;
        EXPECT_TRUE(other->operations().empty()) << c.name;
        EXPECT_TRUE(log.lines().empty()) << c.name;
    }
}

TEST(TrayIcon, SetupMakesTheIconWithTheProductNameAndTheDefaultWindowIcon) {
    RecordingAppHandle app;
    // Two pixels of four bytes each make the eight bytes, all different, so the comparison below
    // notices any change in their order.
    fw::Image icon{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
    app.set_default_window_icon(icon);
    ASSERT_TRUE(create_tray_icon(app));
    auto made = app.tray_icon("tray");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->tooltip, "Veko");
    ASSERT_TRUE(made->icon);
    EXPECT_EQ(made->icon->rgba, icon.rgba);
    // The icon's events reach the handler.
    auto login = app.add_window("login");
    // The login window was added after the icon was made, so this also shows that the window is
    // looked up when the event arrives and not at setup.
    made->on_event(app, click(fw::MouseButton::Left, fw::MouseButtonState::Up));
    EXPECT_EQ(login->operations(), (Ops{"show", "unminimize", "set_focus"}));
}

TEST(TrayIcon, AnIconThatCannotBeMadeIsDroppedSilently) {
    testsupport::LogCapture log;
    RecordingAppHandle app;
    app.set_default_window_icon(fw::Image{1, 1, {0, 0, 0, 255}});
    app.fail_tray_icons("no session bus");
    // Setup reports success although no icon exists, so a desktop that cannot show one does not
    // count as an error to the caller.
    EXPECT_TRUE(create_tray_icon(app));
    EXPECT_FALSE(app.tray_icon("tray"));
    EXPECT_TRUE(log.lines().empty());
}

TEST(TrayIcon, WithoutADefaultWindowIconSetupFails) {
    testsupport::LogCapture log;
    RecordingAppHandle app;
    auto made = create_tray_icon(app);
    // A missing image is an error, unlike an icon that the system refuses. The assertion must come
    // first, because the error is read from the result on the next line.
    ASSERT_FALSE(made);
    // The returned error has its own text, separate from the English line written to the log.
    EXPECT_EQ(made.error().display(), "未找到默认窗口图标");
    EXPECT_TRUE(log.has(log::Level::Error, kTarget, "Default window icon not found"));
    EXPECT_FALSE(app.tray_icon("tray"));
}

}  // namespace
}  // namespace veko::desktops
