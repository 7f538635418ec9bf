// The real program's tray icon on a session bus with a stand-in tray host (a StatusNotifierWatcher
// of this test): the icon registers itself, a host's ContextMenu call opens the pop-up above the
// pointer and Activate brings the sign-in window to the front; without a tray host, or without any
// session bus, the program starts and works all the same.

#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>
#include <thread>

#include "support/desktop_session.h"
#include "support/temp_dir.h"
#include "testing/fake_desktop.h"

namespace veko {
namespace {

using fw::testing::FakeDesktop;

FakeDesktop::Services tray_host_on(const std::string& address) {
    FakeDesktop::Services services;
    services.tray_host = true;
    services.bus_address = address;
    return services;
}

struct Geometry {
    long window = 0;
    int x = 0, y = 0, width = 0, height = 0;
};

// The first visible window whose title matches `title` (xdotool's pattern), with its geometry.
std::optional<Geometry> visible_window(testsupport::DesktopSession& session, const std::string& title) {
    auto found = session.run({"xdotool", "search", "--onlyvisible", "--name", title});
    if (found.status != 0) return std::nullopt;
    Geometry g;
    std::istringstream ids(found.output);
    if (!(ids >> g.window)) return std::nullopt;
    auto shell = session.run({"xdotool", "getwindowgeometry", "--shell", std::to_string(g.window)});
    std::istringstream lines(shell.output);
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto key = line.substr(0, eq);
        int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X") g.x = value;
        if (key == "Y") g.y = value;
        if (key == "WIDTH") g.width = value;
        if (key == "HEIGHT") g.height = value;
    }
    return g;
}

long focused_window(testsupport::DesktopSession& session) {
    auto focus = session.run({"xdotool", "getwindowfocus"});
    return focus.status == 0 ? std::atol(focus.output.c_str()) : 0;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return pred();
}

TEST(TrayIconOnTheBus, HostCallsOpenThePopUpAtThePointerAndBringTheSignInWindowForward) {
    testsupport::TempDir home;
    testsupport::DesktopSession session(home.path());
    ASSERT_TRUE(session.ready());
    FakeDesktop host(tray_host_on(session.value("DBUS_SESSION_BUS_ADDRESS")));
    ASSERT_TRUE(host.ready());
    auto program = session.start({testsupport::veko_program()});

    auto items = host.tray_items(30000);
    ASSERT_EQ(items.size(), 1u) << program->output();
    auto item = items.front();
    EXPECT_EQ(item.rfind("org.kde.StatusNotifierItem-", 0), 0u) << item;
    EXPECT_EQ(host.tray_item_property(item, "Id"), "tray");
    EXPECT_EQ(host.tray_item_property(item, "Title"), "Veko");
    EXPECT_EQ(host.tray_item_property(item, "Status"), "Active");
    EXPECT_EQ(host.tray_item_property(item, "ToolTip")[2], "Veko");
    EXPECT_EQ(host.tray_item_property(item, "IconPixmap"), (Json::array({Json{{"width", 32}, {"height", 32}, {"bytes", 4096}}})));

    // The sign-in window shows itself once its page has mounted.
    std::optional<Geometry> login;
    ASSERT_TRUE(eventually([&] { return (login = visible_window(session, "登录")).has_value(); })) << program->output();

    // Right click: the pop-up's lower left corner at the pointer, focused.
    ASSERT_TRUE(host.call_tray_item(item, "ContextMenu", 1700, 900));
    std::optional<Geometry> popup;
    ASSERT_TRUE(eventually([&] { return (popup = visible_window(session, "^Veko$")).has_value(); })) << program->output();
    EXPECT_EQ(popup->x, 1700);
    EXPECT_EQ(popup->y + popup->height, 900);
    EXPECT_TRUE(eventually([&] { return focused_window(session) == popup->window; }));

    // Left click: the sign-in window comes to the front and the pop-up, having lost the focus, hides.
    ASSERT_TRUE(host.call_tray_item(item, "Activate", 10, 10));
    EXPECT_TRUE(eventually([&] { return focused_window(session) == login->window; }));
    EXPECT_TRUE(eventually([&] { return !visible_window(session, "^Veko$"); }));

    // A second right click elsewhere moves it there.
    ASSERT_TRUE(host.call_tray_item(item, "ContextMenu", 400, 300));
    EXPECT_TRUE(eventually([&] {
        auto again = visible_window(session, "^Veko$");
        return again && again->x == 400 && again->y + again->height == 300;
    }));

    EXPECT_EQ(program->stop(), 0) << program->output();
}

TEST(TrayIconOnTheBus, WithoutATrayHostTheProgramRunsAndAHostThatStartsLaterGetsTheIcon) {
    testsupport::TempDir home;
    testsupport::DesktopSession session(home.path());
    ASSERT_TRUE(session.ready());
    auto program = session.start({testsupport::veko_program()});
    ASSERT_TRUE(program->wait_for_output("Application state ready")) << program->output();

    // The icon waited on the bus and registers with the host as soon as one is there.
    FakeDesktop host(tray_host_on(session.value("DBUS_SESSION_BUS_ADDRESS")));
    ASSERT_TRUE(host.ready());
    auto items = host.tray_items(30000);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(host.tray_item_property(items.front(), "Id"), "tray");
    EXPECT_EQ(program->stop(), 0) << program->output();
}

TEST(TrayIconOnTheBus, WithoutASessionBusTheProgramStartsAndEndsNormally) {
    testsupport::TempDir home;
    testsupport::DesktopSession session(home.path());
    ASSERT_TRUE(session.ready());
    auto program = session.start({testsupport::veko_program()},
                                 {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home.path() / "no-bus").string()});
    // No single instance and no tray icon, and nothing else missing.
    ASSERT_TRUE(program->wait_for_output("Application state ready")) << program->output();
    EXPECT_EQ(program->stop(), 0) << program->output();
}

}  // namespace
}  // namespace veko
