// The real GTK backend, driven through the test host's pages under Xvfb.

#include <gtest/gtest.h>

#include <fstream>

#include "support/host_runner.h"
#include "support/temp_dir.h"

using namespace veko;
using testsupport::run_host;

namespace {

struct Gui : ::testing::Test {
    testsupport::TempDir home;
    testsupport::HostRun run(std::vector<std::string> args) {
        auto r = run_host(args, home.path());
        EXPECT_EQ(r.exit_code, 0) << r.output << r.errors;
        return r;
    }
};

TEST_F(Gui, ThreeHiddenDeclaredWindowsExistAtStart) {
    auto r = run({"--scenario", "windows"});
    Json expected = Json::parse(R"([
      {"label":"login","visible":false,"decorated":false,"resizable":false,"deletable":true},
      {"label":"tray","visible":false,"decorated":false,"resizable":false,"deletable":true},
      {"label":"checkupdate","visible":false,"decorated":false,"resizable":false,"deletable":false}])");
    EXPECT_EQ(r.report("windows"), expected);
}

TEST_F(Gui, PageInvokesReachTheHandlerAndAreAnswered) {
    auto r = run({"--scenario", "bridge"});
    EXPECT_EQ(r.report("echo"), (Json{{"ok", true}, {"v", {{"a", {1, "x"}}}}}));
    EXPECT_EQ(r.report("echo_sync"), (Json{{"ok", true}, {"v", 7}}));
    EXPECT_EQ(r.report("fail"), (Json{{"ok", false}, {"e", "bad thing"}}));
    EXPECT_EQ(r.report("unknown"), (Json{{"ok", false}, {"e", "Command nope not found"}}));
    EXPECT_EQ(r.report("acl"), (Json{{"ok", false}, {"e", "Command plugin:window|set_title not allowed by ACL"}}));
    EXPECT_EQ(r.report("missing_plugin")["e"],
              "Command plugin:fs|read_file is not available: the integration `fs` is not part of this program");
    EXPECT_EQ(r.report("app_name"), (Json{{"ok", true}, {"v", "VekoTest"}}));
    EXPECT_EQ(r.report("label"), (Json{{"ok", true}, {"v", {{"label", "main"}, {"origin", "veko://localhost"}}}}));
    EXPECT_EQ(r.report("bytes"), (Json{{"ok", true}, {"v", 4}}));
    EXPECT_EQ(r.report("global"), true) << "the framework's global object with the integrations' functions";
    EXPECT_EQ(r.report("crypto"), true) << "the app scheme is a secure context";
    EXPECT_EQ(r.report("worker"), 42);
    EXPECT_EQ(r.report("webgl"), true) << "the chosen acceleration policy keeps WebGL";
}

TEST_F(Gui, PageOfAnotherOriginCannotInvoke) {
    auto r = run({"--scenario", "foreign"});
    auto foreign = r.report("foreign");
    EXPECT_EQ(foreign["err"], "Command echo not allowed from origin http://foreign.invalid");
    EXPECT_EQ(foreign["file"], "refused") << "a foreign page cannot read local files through the asset protocol";
    EXPECT_EQ(r.report("echo_calls"), 0);
}

TEST_F(Gui, EventsReachPagesAndNativeListeners) {
    auto r = run({"--scenario", "events"});
    auto events = r.report("events");
    EXPECT_EQ(events["setup"], (Json{{"ready", true}})) << "an event emitted by setup reaches a page listening since load";
    EXPECT_EQ(events["ping"], (Json{{"n", 1}}));
    EXPECT_EQ(events["me"], "hi");
    EXPECT_FALSE(events.contains("other")) << "an event to another label stays away";
    EXPECT_FALSE(events.contains("gone")) << "an unlistened event stays away";
    EXPECT_EQ(events["log"]["level"], 3) << "log records reach the windows as log://log";
    EXPECT_NE(events["log"]["message"].get<std::string>().find("[veko_app_lib::test] marker-line 1"), std::string::npos);
    EXPECT_EQ(r.report("native_heard"), (Json{{"x", 2}}));
    EXPECT_FALSE(r.report("bad_name")["ok"].get<bool>());
}

TEST_F(Gui, ChannelsDeliverInOrder) {
    auto r = run({"--scenario", "channel"});
    EXPECT_EQ(r.report("stream"), (Json{{"count", 3000}, {"ordered", true}, {"unique", true}}));
    EXPECT_EQ(r.report("stream_parallel"), (Json{{"count", 3000}, {"ordered", true}, {"unique", true}}));
    EXPECT_EQ(r.report("bad_channel")["e"], "invalid channel value \"__CHANNEL__:x\"");
}

TEST_F(Gui, WebStorageIsSharedBetweenWindowsAndSurvivesARestart) {
    auto r = run({"--scenario", "storage", "--token", "tok-42"});
    EXPECT_EQ(r.report("read"), "tok-42") << "localStorage written by window a is read by window b";
    EXPECT_EQ(r.report("broadcast"), "hello from b") << "BroadcastChannel crosses windows";
    auto again = run({"--scenario", "storage_read"});
    EXPECT_EQ(again.report("persisted"), "tok-42");
}

TEST_F(Gui, WindowsMadeByPagesAndCloseRequests) {
    auto r = run({"--scenario", "window_ops"});
    EXPECT_EQ(r.report("duplicate")["e"], "a window with label `child` already exists");
    EXPECT_EQ(r.report("bad_label")["e"],
              "invalid window label `no spaces`: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed");
    EXPECT_EQ(r.report("all_windows"), (Json{"main", "child"}));
    EXPECT_EQ(r.report("child_size"), (Json{{"width", 130}, {"height", 356}})) << "a fixed-size window can be resized";
    EXPECT_EQ(r.report("child_visible"), true);
    EXPECT_EQ(r.report("child_hidden"), false);
    EXPECT_EQ(r.report("after_prevented_close"), (Json{"main", "child"})) << "the page kept its window";
    EXPECT_EQ(r.report("after_close"), (Json{"main"}));
    EXPECT_EQ(r.report("missing")["e"], "window not found: `child`");
    auto seen = r.report("seen");
    EXPECT_EQ(seen["created"], "child");
    EXPECT_EQ(seen["childClose"], (Json{1, 2}));
    EXPECT_EQ(seen["destroyed"], (Json{"child"}));
    std::vector<Json> close_requests;
    for (const auto& [name, value] : r.reports) {
        if (name == "close_requested") close_requests.push_back(value);
    }
    EXPECT_EQ(close_requests, (std::vector<Json>{"child", "child"})) << "the native listener hears every close request";
    auto focus = r.report("focus");
    EXPECT_EQ(focus["focused"], true);
    ASSERT_FALSE(focus["events"].empty());
    EXPECT_EQ(focus["events"][0], true) << "the page hears its window gain the focus";
}

TEST_F(Gui, AssetProtocolServesLocalFilesWithRanges) {
    auto file = home / "voice note.txt";
    std::ofstream(file) << "0123456789";
    auto r = run({"--scenario", "asset", "--token", file.string()});
    auto asset = r.report("asset");
    EXPECT_EQ(asset["full"], (Json{200, "text/plain", "0123456789"}));
    EXPECT_EQ(asset["part"], (Json{206, "bytes 2-5/10", "2345"}));
    EXPECT_EQ(asset["missing"], 404);
    EXPECT_EQ(r.report("app_worker"), "worker from the app scheme");
}

TEST_F(Gui, FirstWindowShowsBeforeSetupAndItsCommandsWaitForSetup) {
    auto r = run({"--scenario", "paint_first"});
    EXPECT_EQ(r.report("shown_before_setup"), true);
    // The page itself is on screen, not only a mapped, still blank window.
    EXPECT_EQ(r.report("painted_before_setup"), true);
    EXPECT_EQ(r.report("setup_ran_when_answered"), true);
}

TEST_F(Gui, FailingSetupEndsTheProgramWithItsMessage) {
    auto r = run_host({"--scenario", "fail-setup"}, home.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.errors.find("Failed to setup app: settings are missing"), std::string::npos) << r.errors;
}

}  // namespace
