// The window and screen commands on a real window: the test runs itself again under its own X
// server, where a probe builds the application's window backend with a "home" window whose page is
// plain red, calls the commands through the command table and prints what it saw.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "app/app.h"
#include "bridge/bridge.h"
#include "command_table.h"
#include "desktops/screen_capture.h"
#include "support/temp_dir.h"
#include "testing/memory_assets.h"
#include "testing/recording_app_handle.h"

namespace veko {
namespace {

using namespace std::chrono_literals;

// Set only on the command line that starts the probe. In an ordinary run it is absent and the
// probe test skips itself.
constexpr const char* kProbeEnv = "VEKO_DESKTOP_COMMANDS_PROBE";

void result(const std::string& name, const Json& value) {
    // One JSON object to a line behind a fixed word, so the parent can pick results out of
    // everything else the probe prints. The flush matters because stdout is a pipe here and the
    // process ends without flushing it.
    std::printf("RESULT %s\n", Json{{"name", name}, {"value", value}}.dump().c_str());
    std::fflush(stdout);
}

Json call(fw::AppHandle& app, const std::string& command, Json args) {
    // Sends the command as if the page in the "home" window had called it and blocks for up to 10
    // seconds. A missing answer becomes an ordinary failure value, so callers need no separate
    // check.
    auto answer = std::make_shared<fw::testing::CapturedAnswer>();
    invoke_handler(app, fw::testing::make_invocation(command, std::move(args), answer, "home"));
    auto response = answer->wait(10s);
    if (!response) return Json{{"ok", false}, {"value", "no answer"}};
    // The answer holds ordered JSON; going through text turns it into the plain Json that the
    // expectations are written in.
    return Json{{"ok", response->ok}, {"value", Json::parse(response->value.dump())}};
}

// The screenshot's Base64 comes without "=" fill; the bridge's decoder reads whole groups.
std::string decode_base64(std::string text) {
    // Fills up to a multiple of four: 10 characters get two signs, and 8 get none because of the
    // outer remainder.
    text.append((4 - text.size() % 4) % 4, '=');
    auto bytes = fw::Bridge::decode_base64(text);
    // Text that cannot be decoded turns into an empty string, so it shows up as 0 bytes in the
    // results.
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

void run_checks(fw::AppHandle& app) {
    auto home = app.get_window("home");
    // Wait until the window is mapped at its first size and its page has painted.
    for (int i = 0; i < 100 && !(home->inner_size() && home->inner_size()->height == 423); ++i) std::this_thread::sleep_for(50ms);
    // The size says nothing about painting, so this is a plain pause after the size has been
    // reached.
    std::this_thread::sleep_for(1500ms);
    auto size = [&] {
        auto s = home->inner_size();
        // A window without a size gives null, which cannot equal the pair the parent expects.
        return s ? Json{s->width, s->height} : Json();
    };
    result("initial", size());

    auto wait_height = [&](std::uint32_t h) {
        // Gives up after 60 * 50 ms = 3 seconds without reporting it; the size printed next then
        // differs from the expected one and fails in the parent.
        for (int i = 0; i < 60 && !(home->inner_size() && home->inner_size()->height == h); ++i) std::this_thread::sleep_for(50ms);
    };
    result("taller", call(app, "set_height", {{"height", 505}}));
    wait_height(505);
    result("after_taller", size());
    result("shorter", call(app, "set_height", {{"height", 423}}));
    // No height to wait for here, since the window is expected to stay at 505. The pause gives an
    // unwanted resize time to show.
    std::this_thread::sleep_for(300ms);
    result("after_shorter", size());

    auto monitors = screen_capture::monitors();
    result("monitors", monitors ? Json(monitors->size()) : Json(monitors.error()));
    const auto& m = monitors->front();
    result("monitor_size", Json{m.width, m.height});
    // Leaves the page time to paint the rows added by the taller window, which the red count
    // includes.
    std::this_thread::sleep_for(500ms);
    // The command takes its four numbers as strings; the number_x check below shows that a JSON
    // number is refused.
    auto whole = call(app, "screenshot", {{"x", "0"}, {"y", "0"}, {"width", std::to_string(m.width)},
                                          {"height", std::to_string(m.height)}});
    if (whole["ok"] == true) {
        const std::string text = whole["value"].get<std::string>();
        const std::string pixels = decode_base64(text);
        std::size_t red = 0;
        std::size_t opaque = 0;
        // Four bytes to a pixel, in the order red, green, blue, alpha. Only exact red is counted,
        // so blended pixels are left out.
        for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
            auto p = reinterpret_cast<const unsigned char*>(pixels.data() + i);
            if (p[0] == 255 && p[1] == 0 && p[2] == 0) ++red;
            if (p[3] == 255) ++opaque;
        }
        // Looks for "=" in the text as the command sent it, because decode_base64 adds the fill to
        // its own copy.
        result("whole", Json{{"bytes", pixels.size()}, {"red", red}, {"opaque", opaque}, {"padded", text.find('=') != std::string::npos}});
    } else {
        result("whole", whole);
    }
    // Reduces a successful capture to its byte count, which is enough to tell how the area was
    // cut. A failure is handed on whole, so its message reaches the parent.
    auto length = [&](Json args) {
        auto r = call(app, "screenshot", std::move(args));
        if (r["ok"] != true) return r;
        return Json{{"ok", true}, {"bytes", decode_base64(r["value"].get<std::string>()).size()}};
    };
    result("negative_x", length({{"x", "-5"}, {"y", "0"}, {"width", "10"}, {"height", "10"}}));
    result("past_right_edge",
           length({{"x", std::to_string(m.width - 4)}, {"y", "0"}, {"width", "10"}, {"height", "2"}}));
    result("bad_x", call(app, "screenshot", {{"x", "abc"}, {"y", "0"}, {"width", "1"}, {"height", "1"}}));
    result("bad_width", call(app, "screenshot", {{"x", "0"}, {"y", "0"}, {"width", "-5"}, {"height", "1"}}));
    // Two arguments are wrong at once, y and height, while "+3" is accepted for x. The message
    // shows which one is checked first.
    result("bad_y_then_height", call(app, "screenshot", {{"x", "+3"}, {"y", "1.5"}, {"width", "1"}, {"height", "x"}}));
    // One pixel past the right edge, so nothing of the requested area lies on the screen.
    result("x_beyond", call(app, "screenshot", {{"x", std::to_string(m.width + 1)}, {"y", "0"}, {"width", "5"}, {"height", "5"}}));
    result("number_x", call(app, "screenshot", {{"x", 0}, {"y", "0"}, {"width", "1"}, {"height", "1"}}));

    // Asked twice to see whether each call hands out an icon number of its own.
    auto first = call(app, "default_window_icon", Json::object());
    auto second = call(app, "default_window_icon", Json::object());
    Json icons = {{"first", first}, {"second", second}};
    if (first["value"].is_number()) {
        // The number is looked up under "home", the window label that call() sends the command
        // from.
        auto image = app.resources().image("home", first["value"].get<std::uint32_t>());
        icons["size"] = image ? Json{image->width, image->height, image->rgba.size()} : Json();
    }
    // This has to stay the last result: the parent takes its presence as proof that the probe got
    // through all the checks.
    result("icons", icons);
    app.exit(0);
}

int run_probe() {
    // Static, so the page outlives this function and is still there for the detached check thread.
    static fw::testing::MemoryAssetTable assets;
    assets.put("/index.html",
               "<!doctype html><html><head><meta charset=\"utf-8\"></head>"
               "<body style=\"margin:0;background:#ff0000\"></body></html>");
    fw::AppContext context(assets);
    context.identity = {"VekoTest", "3.0.9", "com.veko.desktoptest"};
    context.package = {"VekoTest", "3.0.9", "tests", "desktop", "vekotest"};
    fw::WindowConfig home;
    home.label = "home";
    home.url = "/";
    home.width = 400;
    home.height = 423;
    // Without a frame and placed at the corner, the window shows nothing but its page and lies
    // wholly on the screen, so its red area can be counted.
    home.decorations = false;
    home.x = 0;
    home.y = 0;
    context.windows.push_back(home);
    // 32 * 32 pixels of four bytes, 4096 in all; the icon check expects these same numbers back.
    fw::Image icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0x7F)};
    context.default_window_icon = icon;

    fw::AppBuilder builder;
    builder.setup([](fw::AppHandle& app) -> std::optional<std::string> {
        // The checks sleep and wait for answers, so they run on their own thread and leave this
        // one free to go on to the event loop. The thread keeps a reference to the handle, which
        // must live until the checks call exit.
        std::thread([&app] { run_checks(app); }).detach();
        return std::nullopt;
    });
    std::string error;
    auto app = builder.build(context, error);
    if (!app) {
        std::fprintf(stderr, "cannot build: %s\n", error.c_str());
        return 3;
    }
    return app->run();
}

// The probe itself, when the test runs again under the X server.
TEST(DesktopCommandsProbe, Run) {
    if (!std::getenv(kProbeEnv)) GTEST_SKIP() << "runs only inside the display the real-window test starts";
    std::fflush(stdout);
    // Ends the process at once, with no destructors of static objects and no further test output.
    // Buffered output would be lost too, hence the flush before it.
    std::_Exit(run_probe());
}

// Starts this same binary again with only the probe test selected and collects its results by
// name. If the probe cannot start or dies early, the map is empty or incomplete, and the caller
// has to check for that.
std::map<std::string, Json> run_under_display(const testsupport::TempDir& home) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink does not end the text with a zero; one byte was kept back for it. On failure the
    // path becomes empty.
    self[n > 0 ? n : 0] = 0;
    // The data and cache folders point into the temporary directory, so the probe leaves the
    // user's own alone. A hanging probe is ended after 90 seconds and killed 5 seconds later.
    // Error output is merged into the pipe so that it can be shown below.
    std::string command = "env NO_AT_BRIDGE=1 XDG_DATA_HOME='" + (home.path() / "data").string() + "' XDG_CACHE_HOME='" +
                          (home.path() / "cache").string() + "' " + kProbeEnv +
                          "=1 timeout -k 5 90 '" VEKO_SOURCE_DIR "/tests/support/with-display' '" + self +
                          "' --gtest_filter=DesktopCommandsProbe.Run 2>&1";
    std::map<std::string, Json> results;
    FILE* pipe = ::popen(command.c_str(), "r");
    char line[1 << 16];
    while (pipe && std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        // Other lines, such as warnings and test output, are passed on to stderr, where they help
        // to explain a failed probe.
        if (text.rfind("RESULT ", 0) != 0) {
            std::fputs(line, stderr);
            continue;
        }
        // Skips the 7 characters of "RESULT ", leaving the JSON object.
        auto j = Json::parse(text.substr(7));
        results[j["name"].get<std::string>()] = j["value"];
    }
    if (pipe) ::pclose(pipe);
    return results;
}

TEST(DesktopCommandsOnARealWindow, HeightScreenshotAndIcon) {
    testsupport::TempDir home;
    auto r = run_under_display(home);
    ASSERT_TRUE(r.count("icons")) << "the probe did not finish";

    EXPECT_EQ(r["initial"], (Json{400, 423}));
    EXPECT_EQ(r["taller"], (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(r["after_taller"], (Json{400, 505}));
    EXPECT_EQ(r["shorter"], (Json{{"ok", true}, {"value", nullptr}}));
    // The request for 423 succeeds but leaves the window at 505, because the command does not make
    // it shorter.
    EXPECT_EQ(r["after_shorter"], (Json{400, 505}));

    EXPECT_EQ(r["monitors"], 1);
    EXPECT_EQ(r["monitor_size"], (Json{1280, 1024}));
    // 1280 * 1024 * 4 = 5242880 bytes leave a remainder of 2 when divided by 3, so ordinary Base64
    // would end in one "=". That makes the check for missing fill below meaningful.
    EXPECT_EQ(r["whole"]["bytes"], 1280 * 1024 * 4);
    EXPECT_EQ(r["whole"]["opaque"], 1280 * 1024);
    EXPECT_EQ(r["whole"]["padded"], false);
    // The red page fills the window: 400 x 505 pixels.
    EXPECT_NEAR(r["whole"]["red"].get<double>(), 400.0 * 505, 400.0 * 505 * 0.02);

    // A negative start does not narrow the area: the full 10 columns come back, 400 bytes, where
    // cutting off the 5 hidden ones would have given 200.
    EXPECT_EQ(r["negative_x"], (Json{{"ok", true}, {"bytes", 10 * 10 * 4}}));
    // Only 4 of the 10 columns lie on the screen, so the width is cut: 4 * 2 * 4 = 32 bytes.
    EXPECT_EQ(r["past_right_edge"], (Json{{"ok", true}, {"bytes", 4 * 2 * 4}}));
    EXPECT_EQ(r["bad_x"], (Json{{"ok", false}, {"value", "无效的 x 坐标参数"}}));
    EXPECT_EQ(r["bad_width"], (Json{{"ok", false}, {"value", "无效的宽度参数"}}));
    EXPECT_EQ(r["bad_y_then_height"], (Json{{"ok", false}, {"value", "无效的 y 坐标参数"}}));
    EXPECT_EQ(r["x_beyond"], (Json{{"ok", false}, {"value", "截图失败: the capture area is empty"}}));
    EXPECT_EQ(r["number_x"]["ok"], false);
    EXPECT_EQ(r["number_x"]["value"],
              "invalid args `x` for command `screenshot`: invalid type: integer `0`, expected a string");

    const Json& icons = r["icons"];
    ASSERT_TRUE(icons["first"]["value"].is_number()) << icons.dump();
    ASSERT_TRUE(icons["second"]["value"].is_number());
    EXPECT_NE(icons["first"]["value"], icons["second"]["value"]);
    EXPECT_EQ(icons["size"], (Json{32, 32, 32 * 32 * 4}));
}

// ---- without a window system --------------------------------------------------------------------

TEST(DesktopCommandsHeadless, SetHeightKeepsWidthAndNeverShrinks) {
    struct Case {
        std::string title;
        double scale;
        fw::PhysicalSize inner;
        std::uint32_t height;
        fw::PhysicalSize expected;
    };
    // The command works in logical pixels. At scale 2, a width of 801 is 400.5, rounded to 401 and
    // set as 802 physical pixels. A height of 1000 is 500 logical, so asking for 300 keeps 1000,
    // while asking for 600 gives 1200.
    const std::vector<Case> cases = {
        {"taller", 1.0, {400, 423}, 505, {400, 505}},
        {"never shorter", 1.0, {400, 505}, 423, {400, 505}},
        {"scale 2, odd width rounds half away", 2.0, {801, 1000}, 300, {802, 1000}},
        {"scale 2, taller", 2.0, {801, 1000}, 600, {802, 1200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        fw::testing::RecordingAppHandle app;
        auto home = app.add_window("home");
        home->set_scale(c.scale);
        // set_size returns an error if there is one, so an empty result means that the starting
        // size was taken.
        ASSERT_FALSE(home->set_size(c.inner));
        auto answer = call(app, "set_height", {{"height", c.height}});
        EXPECT_EQ(answer, (Json{{"ok", true}, {"value", nullptr}}));
        auto size = home->inner_size();
        EXPECT_EQ(size->width, c.expected.width);
        EXPECT_EQ(size->height, c.expected.height);
    }

    fw::testing::RecordingAppHandle app;
    // No window has been added to this handle yet, so the command has nothing to resize.
    EXPECT_EQ(call(app, "set_height", {{"height", 5}}), (Json{{"ok", false}, {"value", "未找到 home 窗口"}}));
    auto home = app.add_window("home");
    home->fail_with("the window cannot be resized");
    EXPECT_EQ(call(app, "set_height", {{"height", 5}}),
              (Json{{"ok", false}, {"value", "设置窗口高度失败: the window cannot be resized"}}));
    for (Json bad : {Json(-1), Json(1.5), Json("5")}) {
        EXPECT_EQ(call(app, "set_height", {{"height", bad}})["ok"], false);
    }
}

TEST(DesktopCommandsHeadless, IconIsNullWithoutOne) {
    fw::testing::RecordingAppHandle app;
    // Having no icon is a successful answer with null, not an error.
    EXPECT_EQ(call(app, "default_window_icon", Json::object()), (Json{{"ok", true}, {"value", nullptr}}));
}

TEST(DesktopCommandsHeadless, ScreenshotWithoutADisplayFailsBeforeReadingArguments) {
    testsupport::ScopedEnv display("DISPLAY", nullptr);
    fw::testing::RecordingAppHandle app;
    // The x value is invalid as well, and with a display it would be reported as in bad_x above.
    // Getting the screen error instead shows that the screens are read first.
    auto answer = call(app, "screenshot", {{"x", "abc"}, {"y", "0"}, {"width", "1"}, {"height", "1"}});
    EXPECT_EQ(answer, (Json{{"ok", false}, {"value", "获取屏幕信息失败: failed to open the X display \"\""}}));
}

}  // namespace
}  // namespace veko
