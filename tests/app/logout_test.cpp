// The logout clean-up: which windows are hidden, destroyed or left alone, and what it logs.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "lib.h"
#include "log/log.h"
#include "support/database_fixture.h"
#include "testing/recording_app_handle.h"

namespace veko {
namespace {

using fw::testing::FakeWindow;
using fw::testing::RecordingAppHandle;

using testsupport::LogCapture;
using log::Level;

// The marker built in records() closes the bracket right after this name, so records of longer
// targets such as veko_app_lib::database::write do not match.
constexpr const char* kTarget = "veko_app_lib";

// The clean-up's records in order, as "LEVEL message".
std::vector<std::string> records(const LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) {
        for (auto level : {Level::Info, Level::Warn}) {
            // The level name, the colour reset and the target are matched as one piece, and
            // everything before them is dropped. A line ending in the marker for Info plus
            // "[LOGOUT] Found 2 windows" becomes "INFO [LOGOUT] Found 2 windows". Records of other
            // levels are left out.
            std::string marker = std::string(log::level_name(level)) + "\x1b[0m][" + kTarget + "] ";
            if (auto at = line.find(marker); at != std::string::npos) {
                out.push_back(std::string(log::level_name(level)) + " " + line.substr(at + marker.size()));
            }
        }
    }
    return out;
}

// An application whose "home" window is gone by the time its destroy returns (closed meanwhile).
class AppWithVanishingHome : public RecordingAppHandle {
public:
    // Holds a plain reference to the application that owns it through a shared_ptr, which avoids
    // an ownership cycle but means the window must not be used once the application is destroyed.
    class VanishingWindow : public FakeWindow {
    public:
        explicit VanishingWindow(AppWithVanishingHome& app) : FakeWindow("home"), app_(app) {}
        // The flag flips before the error text is returned, so a caller that looks the window up
        // again after the failed destroy finds nothing.
        fw::OpResult destroy() override {
            app_.gone = true;
            return "window closed meanwhile";
        }

    private:
        AppWithVanishingHome& app_;
    };

    // The label list and get_window() both follow gone; if they disagreed, the clean-up would meet
    // a listed window that cannot be fetched for a reason the test does not intend.
    std::vector<std::string> window_labels() const override {
        auto labels = RecordingAppHandle::window_labels();
        if (!gone) labels.push_back("home");
        return labels;
    }
    std::shared_ptr<fw::Window> get_window(const std::string& label) const override {
        if (label == "home") return gone ? nullptr : home;
        return RecordingAppHandle::get_window(label);
    }

    bool gone = false;
    std::shared_ptr<VanishingWindow> home = std::make_shared<VanishingWindow>(*this);
};

TEST(LogoutCleanup, ClosesUserWindowsPreservesAuxiliaryOnesAndSkipsLoginAndTray) {
    LogCapture log;
    RecordingAppHandle app;
    auto home = app.add_window("home", true);
    auto login = app.add_window("login");
    auto tray = app.add_window("tray");
    // A preserved window is hidden but keeps existing, so its operations must show a hide and no
    // destroy.
    auto capture = app.add_window("capture", true);
    auto extra = app.add_window("chat-detail", true);

    close_windows_on_logout(app);

    EXPECT_EQ(home->operations(), (std::vector<std::string>{"hide", "destroy"}));
    EXPECT_EQ(extra->operations(), (std::vector<std::string>{"hide", "destroy"}));
    EXPECT_EQ(capture->operations(), (std::vector<std::string>{"hide"}));
    EXPECT_TRUE(login->operations().empty());
    EXPECT_TRUE(tray->operations().empty());
    EXPECT_FALSE(capture->destroyed());
    EXPECT_FALSE(app.exit_code());

    auto lines = records(log);
    auto count = [&](const std::string& prefix) {
        // rfind with position 0 can match only at the start of the line, which makes this a prefix
        // test.
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(count("INFO [LOGOUT] Marking window for closure: "), 2);
    EXPECT_EQ(count("INFO [LOGOUT] Successfully closed window: "), 2);
    EXPECT_EQ(count("INFO [LOGOUT] Hiding window (preserving): capture"), 1);
    EXPECT_EQ(lines.front(), "INFO [LOGOUT] Starting to close windows and preserve capture/checkupdate windows");
    // The count covers the whole window list, including login and tray, which are then skipped.
    EXPECT_EQ(lines[1], "INFO [LOGOUT] Found 5 windows");
    EXPECT_EQ(lines.back(), "INFO [LOGOUT] Logout completed - windows closed and capture/checkupdate windows preserved");
}

TEST(LogoutCleanup, OnlyLoginAndTrayLogsFiveLines) {
    LogCapture log;
    RecordingAppHandle app;
    app.add_window("login");
    app.add_window("tray");
    close_windows_on_logout(app);
    EXPECT_EQ(records(log), (std::vector<std::string>{
                               "INFO [LOGOUT] Starting to close windows and preserve capture/checkupdate windows",
                               "INFO [LOGOUT] Found 2 windows",
                               "INFO [LOGOUT] Skipping window: login",
                               "INFO [LOGOUT] Skipping window: tray",
                               "INFO [LOGOUT] Logout completed - windows closed and capture/checkupdate windows preserved",
                           }));
}

TEST(LogoutCleanup, FailuresAreLoggedAndTheCleanupGoesOn) {
    LogCapture log;
    RecordingAppHandle app;
    app.add_window("checkupdate")->fail_with("hide refused");
    app.add_window("home")->fail_with("destroy refused");
    // Added after the two failing windows and left able to close, so its destruction shows that
    // neither failure ended the clean-up.
    auto update = app.add_window("update");

    close_windows_on_logout(app);

    EXPECT_TRUE(update->destroyed());
    auto lines = records(log);
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("WARN [LOGOUT] Failed to hide window checkupdate: hide refused"));
    EXPECT_TRUE(has("WARN [LOGOUT] Warning when closing window home: destroy refused (this is usually normal)"));
    EXPECT_TRUE(has("INFO [LOGOUT] Successfully closed window: update"));
}

TEST(LogoutCleanup, WindowGoneBeforeItsDestroyIsSkipped) {
    LogCapture log;
    AppWithVanishingHome app;
    close_windows_on_logout(app);
    auto lines = records(log);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO [LOGOUT] Window home no longer exists, skipping closure"),
              lines.end());
}

TEST(LogoutCleanup, LogoutEventStartsTheCleanupAsATask) {
    RecordingAppHandle app;
    auto home = app.add_window("home", true);
    on_logout_event(app);
    // The clean-up runs on its own, so the test polls: at most 500 pauses of 10 ms, about 5
    // seconds, leaving early once the window is destroyed.
    for (int i = 0; i < 500 && !home->destroyed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(home->destroyed());
}

}  // namespace
}  // namespace veko
