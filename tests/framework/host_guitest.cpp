// The real GTK backend, driven through the test host's pages under Xvfb.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/host_runner.h"
#include "support/temp_dir.h"

using namespace veko;
using testsupport::run_host;
using testsupport::run_host_program;

namespace {

// Runs the test host once per scenario and compares the values its pages and native side report by
// name. `Gui` owns a temporary home folder that `run` hands to the host, so two runs within one
// test share stored data while separate tests do not. A test first writes the files its scenario
// needs, then calls `run`, then reads the reports. Where a refusal names a foreign origin, that
// origin is read from the report and built into the expected message. Tests that expect exit code
// 1 call the runner themselves, since `run` expects 0.
struct Gui : ::testing::Test {
    testsupport::TempDir home;
    // A bad exit code is recorded but does not stop the test, as EXPECT_EQ is not fatal and this
    // function returns a value, which rules out ASSERT_EQ. The caller then goes on with the
    // reports that did arrive, and the printed output and errors help to tell why others are
    // absent.
    testsupport::HostRun run(std::vector<std::string> args, std::vector<std::string> env = {}) {
        auto r = run_host(args, home.path(), std::chrono::seconds(60), {}, env);
        EXPECT_EQ(r.exit_code, 0) << r.output << r.errors;
        return r;
    }
    // A text, a picture and a script for the asset protocol to serve.
    void write_local_files() {
        // The stream is a temporary, destroyed at the end of the statement, so the file is flushed
        // and closed before the host starts. The space in the name makes the page's address need
        // escaping.
        std::ofstream(home / "voice note.txt") << "0123456789";
        static const unsigned char png[] = {
            0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
            0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
            0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
            0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
        // The picture holds zero bytes, so it is written by length; `<<` on a char pointer would
        // stop at the first zero. `sizeof png` gives the full size because `png` is an array here
        // and not a pointer.
        std::ofstream(home / "pic.png", std::ios::binary).write(reinterpret_cast<const char*>(png), sizeof png);
        std::ofstream(home / "local.js") << "window.__localScriptRan = true;";
    }
};

TEST_F(Gui, ThreeHiddenDeclaredWindowsExistAtStart) {
    auto r = run({"--scenario", "windows"});
    // When setup runs, every declared window has begun loading its page.
    Json expected = Json::parse(R"([
      {"label":"login","visible":false,"decorated":false,"resizable":false,"deletable":true,"loading_page":true},
      {"label":"tray","visible":false,"decorated":false,"resizable":false,"deletable":true,"loading_page":true},
      {"label":"checkupdate","visible":false,"decorated":false,"resizable":false,"deletable":false,"loading_page":true}])");
    // JSON arrays compare element by element, so the order login, tray, checkupdate is part of the
    // check.
    EXPECT_EQ(r.report("windows"), expected);
}

TEST_F(Gui, PageInvokesReachTheHandlerAndAreAnswered) {
    auto r = run({"--scenario", "bridge"});
    // The outer parentheses keep the macro from splitting the braces at their commas. Nested
    // braces become an object when each element is a pair starting with a string, so `v` is
    // {"a":[1,"x"]}: the pair {1, "x"} starts with a number and stays an array.
    EXPECT_EQ(r.report("echo"), (Json{{"ok", true}, {"v", {{"a", {1, "x"}}}}}));
    EXPECT_EQ(r.report("echo_sync"), (Json{{"ok", true}, {"v", 7}}));
    EXPECT_EQ(r.report("fail"), (Json{{"ok", false}, {"e", "bad thing"}}));
    // Three refusals stay apart here: a command nobody handles, one the access list denies, and
    // one whose integration is not built in.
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

// Each of these runs pages of another origin, served by the host on 127.0.0.1.

TEST_F(Gui, PageOfAnotherOriginGetsNothing) {
    write_local_files();
    auto r = run({"--scenario", "foreign", "--token", home.path().string()});
    auto foreign = r.report("foreign");
    // `get` throws when the report is not a string, so a missing origin fails the test here and
    // not in a confusing comparison below.
    auto origin = r.report("foreign_origin").get<std::string>();
    EXPECT_EQ(foreign["invoke"], (Json{{"ok", false}, {"e", "Command echo not allowed from origin " + origin}}));
    EXPECT_EQ(foreign["img"], "refused") << "the asset protocol answers by the web view's page, not by a header";
    EXPECT_EQ(foreign["script"], "refused");
    EXPECT_EQ(foreign["fetch"], "refused");
    // An error answer alone does not show that the handler stayed out of it; the count of its
    // calls does.
    EXPECT_EQ(r.report("echo_calls"), 0);
}

TEST_F(Gui, FramesCannotCallOrTakeOverTheirPage) {
    auto r = run({"--scenario", "frames"});
    auto origin = r.report("foreign_origin").get<std::string>();
    auto frames = r.report("frames");
    auto refused = [](const std::string& cmd, const std::string& from) {
        return Json{{"ok", false}, {"e", "Command " + cmd + " not allowed from a sub-frame (origin " + from + ")"}};
    };
    EXPECT_EQ(frames["foreign"]["invoke"], refused("echo", origin));
    // The expected text holds the frame's real origin, so what the message claims about its sender
    // must not reach the decision.
    EXPECT_EQ(frames["foreign"]["forged"], refused("emit_native", origin))
        << "a hand-made message claiming the app's origin, the top frame and a new page";
    EXPECT_EQ(frames["foreign"]["listen"], refused("plugin:event|listen", origin));
    EXPECT_EQ(frames["same-origin"], refused("echo", "veko://localhost")) << "answered once, in the frame itself";
    auto top = r.report("top_page");
    EXPECT_EQ(top["heard"], (Json{"from the top page"})) << "the top page's listener survived, and heard nothing forged";
    EXPECT_EQ(top["pending"], (Json{{"ok", true}, {"v", "released"}})) << "its pending call was still answered";
    EXPECT_EQ(top["echo"], (Json{{"ok", true}, {"v", 2}}));
    EXPECT_EQ(r.report("echo_calls"), 1) << "no frame's call reached the application";
}

TEST_F(Gui, AFrameOfAnotherOriginGetsNoLocalFileAndCannotMoveTheWindow) {
    write_local_files();
    auto r = run({"--scenario", "frame_reach", "--token", home.path().string()});
    EXPECT_EQ(r.report("frame_loads"), (Json{{"img", "refused"}, {"script", "refused"}, {"fetch", "refused"}}))
        << "the frame's own document is not the app's, whatever page holds it";
    EXPECT_TRUE(r.report("moved").is_null()) << "the window went to " << r.report("moved");
    auto after = r.report("after");
    ASSERT_TRUE(after.is_object()) << r.output;
    EXPECT_EQ(after["marker"], "the first document") << after;
    // Foreign landing addresses carry a `via=` query, as in `/landing?via=link`. A missing `href`
    // counts as empty and passes, so the marker check above has to catch a replaced document.
    EXPECT_EQ(after.value("href", std::string()).find("via="), std::string::npos) << after;
}

TEST_F(Gui, AReloadedPageStartsAfresh) {
    auto r = run({"--scenario", "reload"});
    EXPECT_EQ(r.report("reloaded"), (Json{"after the reload"}));
    EXPECT_EQ(r.report("destroyed"), "main") << "the first document's close listener went with it";
    EXPECT_TRUE(r.report("still_open").is_null());
}

TEST_F(Gui, AppWindowNeverLeavesTheAppOrigin) {
    // The desktop's handler for web and e-mail addresses: a script that notes what it is given.
    namespace fs = std::filesystem;
    auto apps = home / "data" / "applications";
    auto config = home / "config";
    fs::create_directories(apps);
    fs::create_directories(config);
    // A handler takes three files: this script, a desktop entry that names it in Exec, and a
    // mimeapps.list that makes the entry the default. With one missing, the addresses would not
    // reach opened.txt.
    auto browser = home / "test-browser";
    std::ofstream(browser) << "#!/bin/sh\necho \"$1\" >> \"" << (home / "data" / "opened.txt").string() << "\"\n";
    // A file made by a stream has no execute permission, and the desktop entry could not start it
    // without.
    fs::permissions(browser, fs::perms::owner_all);
    // `%u` passes one address per launch, which is why the script notes just `$1`.
    std::ofstream(apps / "veko-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n";
    std::ofstream(config / "mimeapps.list") << "[Default Applications]\n"
                                               "x-scheme-handler/http=veko-test-browser.desktop\n"
                                               "x-scheme-handler/https=veko-test-browser.desktop\n"
                                               "x-scheme-handler/mailto=veko-test-browser.desktop\n";

    auto r = run({"--scenario", "navigate"}, {"XDG_CONFIG_HOME=" + config.string()});
    auto origin = r.report("foreign_origin").get<std::string>();
    EXPECT_TRUE(r.report("reloaded").is_null()) << "the window's document was never replaced";
    auto script = r.report("after_script");
    EXPECT_EQ(script["opened"], true) << "window.open gives no window";
    EXPECT_EQ(script["href"].get<std::string>().rfind("veko://localhost/", 0), 0u) << script;
    EXPECT_EQ(script["marker"], "the first document") << "location.href to another origin is refused";
    EXPECT_EQ(script["asset"], 404) << "and the page keeps what its origin gives it";
    auto links = r.report("after_links");
    EXPECT_EQ(links["marker"], "the first document");
    EXPECT_EQ(links["windows"], (Json{"main"})) << "no link made a window, not even one of the app's own pages";
    EXPECT_EQ(links["opened"], (Json{origin + "/landing?via=link", origin + "/landing?via=blank",
                                     "mailto:someone@example.com"}))
        << "links the user followed went to the desktop's handler";
}

TEST_F(Gui, PermissionsOnlyForTheAppsOwnPages) {
    auto r = run({"--scenario", "permissions"});
    EXPECT_EQ(r.report("app_page"), (Json{{"media", "NotAllowedError"}, {"notification", "granted"}, {"geolocation", "denied"}}))
        << "notifications only; calls open the camera and microphone natively, never through a page";
    Json refused = {{"media", "NotAllowedError"}, {"notification", "denied"}};
    EXPECT_EQ(r.report("foreign"), refused) << "a window showing a page of another origin";
    EXPECT_EQ(r.report("foreign_frame"), refused) << "a frame of another origin inside the app's page";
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
    // `count` is what arrived in total and `beforeAnswer` what had arrived when the command was
    // answered. One late message would give 3000 and 2999, so equal numbers prove the order
    // between channel and answer.
    Json whole = {{"count", 3000}, {"ordered", true}, {"unique", true}, {"beforeAnswer", 3000}};
    EXPECT_EQ(r.report("stream"), whole) << "every message reached the page before the command's answer";
    EXPECT_EQ(r.report("stream_parallel"), whole);
    EXPECT_EQ(r.report("bad_channel")["e"], "invalid channel value \"__CHANNEL__:x\"");
}

TEST_F(Gui, WebStorageIsSharedBetweenWindowsAndSurvivesARestart) {
    auto r = run({"--scenario", "storage", "--token", "tok-42"});
    EXPECT_EQ(r.report("read"), "tok-42") << "localStorage written by window a is read by window b";
    EXPECT_EQ(r.report("broadcast"), "hello from b") << "BroadcastChannel crosses windows";
    // Uses the same home folder but passes no token, so `tok-42` can come from nowhere but the
    // storage the first run left on disk.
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
    // The first close request is held back by the page and the second goes through: `childClose`
    // counts 1 and 2, the window is still listed after the first, and gone after the second.
    EXPECT_EQ(r.report("after_prevented_close"), (Json{"main", "child"})) << "the page kept its window";
    EXPECT_EQ(r.report("after_close"), (Json{"main"}));
    EXPECT_EQ(r.report("missing")["e"], "window not found: `child`");
    auto seen = r.report("seen");
    EXPECT_EQ(seen["created"], "child");
    EXPECT_EQ(seen["childClose"], (Json{1, 2}));
    EXPECT_EQ(seen["destroyed"], (Json{"child"}));
    // `report` returns a single value per name, so events reported several times are gathered from
    // the full list.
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
    write_local_files();
    auto r = run({"--scenario", "asset", "--token", home.path().string()});
    auto asset = r.report("asset");
    EXPECT_EQ(asset["full"], (Json{200, "text/plain", "0123456789"}));
    // Each digit equals its own offset and a range includes both ends: bytes 2-5 of 10 are the
    // four characters 2345.
    EXPECT_EQ(asset["part"], (Json{206, "bytes 2-5/10", "2345"}));
    EXPECT_EQ(asset["missing"], 404);
    EXPECT_EQ(r.report("asset_elements"), (Json{{"img", "loaded"}, {"script", "ran"}}));
    EXPECT_EQ(r.report("app_worker"), "worker from the app scheme");
}

TEST_F(Gui, FirstWindowShowsBeforeSetupAndItsCommandsWaitForSetup) {
    auto r = run({"--scenario", "paint_first"});
    EXPECT_EQ(r.report("shown_before_setup"), true);
    // The page itself is on screen, not only a mapped, still blank window.
    EXPECT_EQ(r.report("painted_before_setup"), true);
    // The page may call before setup has finished; its call is then held and answered after setup,
    // not refused.
    EXPECT_EQ(r.report("setup_ran_when_answered"), true);
}

// An installed program takes the web extension from its own install folder, found relative to
// itself; without it, it does not start (nothing could tell the bridge who called).
TEST_F(Gui, InstalledProgramFindsItsWebExtension) {
    namespace fs = std::filesystem;
    auto prefix = home / "prefix";
    auto installed = prefix / "bin" / "veko_fw_test_host";
    fs::create_directories(installed.parent_path());
    fs::copy_file(testsupport::host_program(), installed);
    auto without = run_host_program(installed.string(), {"--scenario", "bridge"}, home.path());
    EXPECT_EQ(without.exit_code, 1);
    // The message names the prefix, which shows that the search started from the copy and not from
    // the build folder.
    EXPECT_NE(without.errors.find("the web-process extension is missing: " + prefix.string()), std::string::npos)
        << without.errors;

    // The component restricts the install to the extension and leaves the copied program alone.
    // The single quotes keep paths with spaces in one piece for the shell.
    std::string install = "cmake --install '" + std::string(VEKO_BINARY_DIR) + "' --prefix '" + prefix.string() +
                          "' --component web_extension > /dev/null";
    // Fatal, because without the extension the second run would fail for the same reason as the
    // first.
    ASSERT_EQ(std::system(install.c_str()), 0);
    auto with = run_host_program(installed.string(), {"--scenario", "bridge"}, home.path());
    EXPECT_EQ(with.exit_code, 0) << with.errors;
    EXPECT_EQ(with.report("echo"), (Json{{"ok", true}, {"v", {{"a", {1, "x"}}}}}));
}

TEST_F(Gui, FailingSetupEndsTheProgramWithItsMessage) {
    auto r = run_host({"--scenario", "fail-setup"}, home.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.errors.find("Failed to setup app: settings are missing"), std::string::npos) << r.errors;
}

}  // namespace
