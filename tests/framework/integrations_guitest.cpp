// The desktop integrations in a real session (Xvfb and a session bus of their own), driven from
// pages: notifications to a stand-in server, a global shortcut fired with xdotool, the clipboard
// against another X client, dialogs answered as a user would, the system handlers and the file
// manager, fetch and files through the pages' own functions, child web views, images and menus.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>

#include "support/host_runner.h"
#include "support/http_peer.h"
#include "support/temp_dir.h"

using namespace veko;

namespace {

struct Integrations : ::testing::Test {
    testsupport::TempDir home;
    // Takes `env` by value so that the configuration folder can be appended. The token option is
    // left out when empty. An `error` report fails the test even when the host ended with 0;
    // neither check is fatal, so the test goes on.
    testsupport::HostRun run(const std::string& scenario, const std::string& token = "",
                             std::vector<std::string> env = {}) {
        env.push_back("XDG_CONFIG_HOME=" + (home.path() / "config").string());
        std::vector<std::string> args = {"--scenario", scenario};
        if (!token.empty()) args.insert(args.end(), {"--token", token});
        auto r = testsupport::run_host_program(testsupport::integrations_host_program(), args, home.path(),
                                               std::chrono::seconds(60), {}, env);
        EXPECT_EQ(r.exit_code, 0) << r.output << r.errors;
        EXPECT_TRUE(r.report("error").is_null()) << r.report("error");
        return r;
    }
};

// Gives the arguments of the calls to `method` in recorded order, so index 0 of the result is the
// first such call. No match gives an empty list, hence the size checks before the tests index it.
std::vector<Json> calls_named(const Json& calls, const std::string& method) {
    std::vector<Json> out;
    for (const auto& c : calls) {
        if (c["method"] == method) out.push_back(c["args"]);
    }
    return out;
}

TEST_F(Integrations, ANotificationReachesTheNotificationServer) {
    auto r = run("notify", "", {"VEKO_FAKE_SERVICES=notifications"});
    EXPECT_EQ(r.report("granted"), true);
    EXPECT_EQ(r.report("sent"), (Json{{"ok", true}, {"v", nullptr}}));
    EXPECT_EQ(r.report("empty")["e"], "a notification needs a title or a body");
    auto notes = calls_named(r.report("calls"), "Notify");
    // Notify takes its arguments by position: name 0, replaced number 1, icon 2, title 3, body 4,
    // actions 5. The indices below follow that order.
    ASSERT_EQ(notes.size(), 1u) << r.report("calls");
    EXPECT_EQ(notes[0][0], "VekoTest") << "the application's name";
    EXPECT_EQ(notes[0][2], "dialog-information");
    EXPECT_EQ(notes[0][3], "Alice") << "the page's title carried a right-to-left override";
    EXPECT_EQ(notes[0][4], "hi @you") << "and its body a bidirectional isolate";

    // Sent again under its id, a notification replaces the one on screen; a click on it reaches
    // the page that sent it, and removing it closes it on the server.
    EXPECT_EQ(r.report("active"), (Json::parse(R"([{"id":1,"title":"Alice","body":"hi @you"},{"id":7,"title":"Bob","body":"second"}])")));
    auto all = r.report("replace_calls");
    auto sent = calls_named(all, "Notify");
    // The first is Alice from above, then the one with id 7, sent twice. The page's ids and the
    // server's numbers are kept apart: the server counts Alice as 1 and the next as 2, so the
    // second sending asks to replace 2 and not 7.
    ASSERT_EQ(sent.size(), 3u) << all;
    EXPECT_EQ(sent[1][1], 0) << "the first one is new";
    EXPECT_EQ(sent[2][1], 2) << "the second replaces the server's number of the first";
    EXPECT_EQ(sent[2][4], "second");
    // Actions are a flat list of key and label; a click on the notification itself sends the key
    // `default`.
    EXPECT_EQ(sent[2][5], (Json{"default", "Open"}));
    // The click arrives with the server's number and must be turned back into the page's id 7.
    EXPECT_EQ(r.report("clicks"), (Json::parse(R"([{"id":7,"actionId":"default"}])")));
    EXPECT_EQ(r.report("after_remove"), (Json::parse(R"([{"id":1,"title":"Alice","body":"hi @you"}])")));
    auto closed = calls_named(all, "CloseNotification");
    ASSERT_EQ(closed.size(), 1u) << all;
    // Closing goes the other way, from the page's 7 to the server's 2.
    EXPECT_EQ(closed[0][0], 2);
}

TEST_F(Integrations, WithoutANotificationServerSendingFailsClearly) {
    auto r = run("notify");
    auto sent = r.report("sent");
    EXPECT_EQ(sent["ok"], false);
    EXPECT_EQ(sent["e"].get<std::string>().rfind("failed to show the notification: no notification server answered on the session bus (", 0), 0u)
        << sent;
}

TEST_F(Integrations, AGlobalShortcutFiredWithXdotoolReachesThePage) {
    auto r = run("shortcut");
    EXPECT_EQ(r.report("bad")["e"], "invalid shortcut `Ctrl+Alt+NoSuchKey`: unknown key `NoSuchKey`");
    EXPECT_EQ(r.report("again")["e"], "shortcut Ctrl+Alt+H is already registered");
    EXPECT_EQ(r.report("registered"), true) << "the same shortcut however it is written";
    auto pressed = r.report("pressed");
    ASSERT_EQ(pressed.size(), 1u) << r.output;
    EXPECT_EQ(pressed[0]["shortcut"], "Ctrl+Alt+H");
    EXPECT_EQ(pressed[0]["state"], "Pressed");
    EXPECT_EQ(r.report("after"), false);
    // Still the one press from before; 2 would mean that the key was still being listened to.
    EXPECT_EQ(r.report("count"), 1) << "an unregistered shortcut stays silent";
    EXPECT_EQ(r.report("shifted"), (Json{"Ctrl+Shift+K", "Shift+J", "Alt+Shift+M", "Ctrl+K"}))
        << "shortcuts made with Shift and a letter fire like the others";
}

TEST_F(Integrations, ClipboardTextAndImagesRoundTrip) {
    auto r = run("clipboard");
    EXPECT_EQ(r.report("read_text"), "héllo from veko");
    EXPECT_EQ(r.report("outside"), "héllo from veko") << "another X client reads what the page wrote";
    EXPECT_EQ(r.report("read_outside"), "from outside") << "and the page reads what another client wrote";
    auto image = r.report("image");
    EXPECT_EQ(image["size"], (Json{{"width", 2}, {"height", 1}}));
    EXPECT_EQ(image["rgba"], (Json{255, 0, 0, 255, 0, 0, 255, 255}));
    // Sixteen hex digits are eight bytes, the signature a PNG file starts with, so the check does
    // not depend on how the picture was packed.
    EXPECT_EQ(r.report("outside_png"), "89504e470d0a1a0a") << "other clients get the image as PNG";
    EXPECT_EQ(r.report("bad_image")["e"].get<std::string>().rfind("failed to read the image: ", 0), 0u) << r.report("bad_image");
    EXPECT_EQ(r.report("cleared"), "");
}

TEST_F(Integrations, DialogsAnswerWhatTheUserChose) {
    testsupport::TempDir files;
    // The content is no picture, and need not be: the dialog gives back a path.
    std::ofstream(files / "a.png") << "a";
    auto r = run("dialog", files.path().string());
    EXPECT_EQ(r.report("open_dialog"), (Json{{"title", "Pick"}, {"multiple", true}, {"filters", {"Images"}}}));
    EXPECT_EQ(r.report("open"), (Json{(files / "a.png").string()})) << "a list when several may be picked";
    EXPECT_EQ(r.report("cancelled"), nullptr);
    EXPECT_EQ(r.report("save_dialog"), "group-qr-1.png") << "the suggested name is shown without its bidirectional control";
    EXPECT_EQ(r.report("save"), (files / "group-qr-1.png").string());
    EXPECT_EQ(r.report("confirm"), true);
    EXPECT_EQ(r.report("ask"), false);
    EXPECT_EQ(r.report("message"), "Ok");
    // Three boxes report under the same name, so they are gathered in order from the full list.
    std::vector<Json> messages;
    for (const auto& [name, value] : r.reports) {
        if (name == "message_dialog") messages.push_back(value);
    }
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1], (Json{{"text", "Really?"}, {"title", "T"}, {"type", 1}}))
        << "a warning, its texts without bidirectional controls";
    EXPECT_EQ(messages[2]["type"], 3) << "an error";
    EXPECT_EQ(r.report("bad_kind")["e"], "invalid args `kind`: expected \"info\", \"warning\" or \"error\"");
}

struct Handlers : Integrations {
    testsupport::TempDir files;
    // Handlers are looked up when a scenario opens something, so script, entry and defaults must
    // be on disk before `run`.
    void SetUp() override {
        auto script = files / "handler.sh";
        std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> " << (files / "launched.log").string() << "\n";
        ::chmod(script.c_str(), 0755);
        std::filesystem::create_directories(home / "data" / "applications");
        std::ofstream(home / "data" / "applications" / "veko-test-handler.desktop")
            << "[Desktop Entry]\nType=Application\nName=Handler\nExec=" << script.string()
            << " %u\nNoDisplay=true\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
               "text/plain;inode/directory;\n";
        // The same folder that `run` names in XDG_CONFIG_HOME; written elsewhere, the defaults
        // would not be found.
        std::filesystem::create_directories(home / "config");
        std::ofstream(home / "config" / "mimeapps.list") << "[Default Applications]\n"
                                                             "x-scheme-handler/https=veko-test-handler.desktop\n"
                                                             "x-scheme-handler/http=veko-test-handler.desktop\n"
                                                             "x-scheme-handler/mailto=veko-test-handler.desktop\n"
                                                             "text/plain=veko-test-handler.desktop\n"
                                                             "inode/directory=veko-test-handler.desktop\n";
        std::ofstream(files / "notes.txt") << "plain notes";
        // Both this entry and run.sh would create the file `ran` when started. Its absence after a
        // run is the sign that they were not executed.
        std::ofstream(files / "evil.desktop") << "[Desktop Entry]\nType=Application\nName=x\nExec=sh -c 'touch "
                                              << (files / "ran").string() << "'\n";
        std::ofstream(files / "run.sh") << "touch " << (files / "ran").string() << "\n";
    }
    // Joins the path as it is, without escaping, so it suits names that hold no space or other
    // character an address must escape.
    std::string uri(const std::string& name) const { return "file://" + (files.path() / name).string(); }
};

TEST_F(Handlers, AddressesAndFilesGoToTheSystemHandlersButProgramsAreOnlyShown) {
    auto r = run("opener", files.path().string(), {"VEKO_FAKE_SERVICES=file-manager"});
    for (const char* name : {"url", "mail", "text", "desktop", "script", "reveal"}) {
        EXPECT_EQ(r.report(name), (Json{{"ok", true}, {"v", nullptr}})) << name;
    }
    EXPECT_EQ(r.report("file_url")["e"], "not an address: `file:///etc/hostname`; use open_path for files");
    auto launched = r.report("launched").get<std::vector<std::string>>();
    // Handlers run as processes of their own and may log in a different order. A multiset leaves
    // the order open but still counts a double launch.
    EXPECT_EQ(std::multiset<std::string>(launched.begin(), launched.end()),
              (std::multiset<std::string>{"https://example.com/page?q=1", "mailto:someone@example.com",
                                          (files / "notes.txt").string()}));
    auto shown = calls_named(r.report("calls"), "ShowItems");
    // ShowItems takes a list of file addresses and a startup id, left empty here. The file manager
    // is called for the entry, the script and the plain reveal; notes.txt is opened by `text` and
    // shown by `reveal`.
    EXPECT_EQ(shown, (std::vector<Json>{Json{Json::array({uri("evil.desktop")}), ""}, Json{Json::array({uri("run.sh")}), ""},
                                        Json{Json::array({uri("notes.txt")}), ""}}));
    EXPECT_FALSE(std::filesystem::exists(files / "ran")) << "nothing a page opened ran as a program";
}

TEST_F(Handlers, WithoutAFileManagerTheFolderOpens) {
    auto r = run("opener", files.path().string());
    EXPECT_EQ(r.report("reveal"), (Json{{"ok", true}, {"v", nullptr}}));
    EXPECT_EQ(r.report("desktop"), (Json{{"ok", true}, {"v", nullptr}}));
    auto launched = r.report("launched").get<std::vector<std::string>>();
    // With no file manager to ask, `desktop`, `script` and `reveal` each open the folder itself
    // through the inode/directory handler: 3 launches with the same path.
    EXPECT_EQ(std::count(launched.begin(), launched.end(), files.path().string()), 3) << r.report("launched");
    EXPECT_FALSE(std::filesystem::exists(files / "ran"));
}

TEST_F(Integrations, PagesFetchThroughTheIntegration) {
    testsupport::HttpPeer peer([](const testsupport::PeerRequest& req) -> testsupport::PeerReply {
        if (req.target == "/hello") return {200, {{"X-Answer", "42"}}, {"hel", "lo"}};
        if (req.target == "/echo") return {200, {}, {req.method + " " + req.body + " " + req.headers.at("content-type")}};
        // Other paths send `first` and hold `second` until `open_gate`, so the streaming check
        // meets an unfinished body.
        return {200, {}, {"first", "second"}, 1};
    });
    auto r = run("fetch", peer.url(""));
    EXPECT_EQ(r.report("hello"), (Json{{"status", 200}, {"text", "hello"}, {"header", "42"}, {"url", peer.url("/hello")}}));
    EXPECT_EQ(r.report("echo"), "POST {\"a\":1} text/plain;charset=UTF-8");
    // A form holding a file and a Blob body reach the peer whole.
    const std::string form = r.report("form").value("v", "");
    // A part is its header lines, an empty line and the value, each ended by \r\n. A failed call
    // leaves `form` empty, and the printed report then tells why.
    EXPECT_NE(form.find("name=\"key\"\r\n\r\nchat/a.png\r\n"), std::string::npos) << r.report("form");
    EXPECT_NE(form.find("name=\"file\"; filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\nPNG!\r\n"), std::string::npos)
        << r.report("form");
    // The peer's echo puts the content type behind the body, hence the space in front.
    EXPECT_NE(form.find(" multipart/form-data; boundary=----veko"), std::string::npos) << r.report("form");
    EXPECT_EQ(r.report("blob"), (Json{{"ok", true}, {"v", "PUT raw bytes application/octet-stream"}}));
    EXPECT_EQ(r.report("first"), "first") << "the body streams before it is complete";
    EXPECT_NE(r.report("aborted")["e"].get<std::string>().find("Request cancelled"), std::string::npos) << r.report("aborted");
    EXPECT_EQ(r.report("refused")["ok"], false);
    EXPECT_EQ(r.report("token")["e"], "the header `token` is reserved for the program's own requests");
    EXPECT_EQ(peer.requests().at(0).headers["x-page"], "1");
    peer.open_gate();
}

TEST_F(Integrations, PagesReadAndWriteFilesThroughTheIntegration) {
    auto r = run("files");
    EXPECT_EQ(r.report("text"), "hello");
    EXPECT_EQ(r.report("bytes"), (Json{0, 255, 7}));
    // A read answers with its count and the bytes: 2 of the 3 in the file, 0 and 255.
    EXPECT_EQ(r.report("read"), (Json{2, {0, 255}}));
    EXPECT_EQ(r.report("stat"), 3);
    EXPECT_EQ(r.report("closed")["ok"], false);
    EXPECT_EQ(r.report("exists"), false);
    EXPECT_EQ(r.report("dir"), (Json{"a", "b.bin"}));
    // The page's path is relative to a base folder; the file must appear under the application's
    // identifier inside the cache folder.
    std::ifstream written(home / "cache" / "com.veko.inttest" / "notes" / "a" / "t.txt");
    EXPECT_TRUE(written.good()) << "AppCache is the application's cache folder";
}

TEST_F(Integrations, ChildWebViewsImagesAndMenus) {
    auto r = run("extras");
    EXPECT_EQ(r.report("bad_url")["e"], "invalid args `url`: a web view shows http and https pages only");
    EXPECT_EQ(r.report("dup")["e"], "a webview with label `inner` already exists");
    EXPECT_EQ(r.report("all"), (Json{{{"label", "main"}, {"windowLabel", "main"}}, {{"label", "inner"}, {"windowLabel", "main"}}}));
    EXPECT_EQ(r.report("geometry"), (Json{{"size", {{"width", 150}, {"height", 80}}}, {"position", {{"x", 5}, {"y", 6}}}}));
    EXPECT_EQ(r.report("main_move")["e"], "the web view of window `main` fills its window and cannot move");
    EXPECT_EQ(r.report("inner_bridge"), "undefined") << "an embedded page cannot call the program";
    EXPECT_EQ(r.report("inner_open_file"), "veko://localhost/inner?s=inner") << "a new window's address follows the view's rule";
    EXPECT_EQ(r.report("inner_open_page"), "veko://localhost/inner?s=opened");
    EXPECT_EQ(r.report("after_close"), (Json{{{"label", "main"}, {"windowLabel", "main"}}}));

    EXPECT_EQ(r.report("image_size"), (Json{{"width", 2}, {"height", 1}}));
    // Twelve base64 characters with one `=` hold 3 x 3 - 1 = 8 bytes, as a picture of 2 x 1 pixels
    // with 4 bytes each needs.
    EXPECT_EQ(r.report("image_rgba"), "/wAA/wAA//8=");
    EXPECT_EQ(r.report("image_bad")["e"], "invalid args `rgba`: expected width x height x 4 bytes");
    EXPECT_EQ(r.report("image_bytes")["e"].get<std::string>().rfind("failed to read the image: ", 0), 0u);

    auto items = r.report("menu_items");
    ASSERT_EQ(items.size(), 3u) << items;
    EXPECT_EQ(items[0], (Json{"open", "MenuItem"}));
    EXPECT_EQ(items[1], (Json{"mute", "Check"}));
    EXPECT_EQ(items[2][1], "Predefined");
    EXPECT_EQ(r.report("menu_text"), "Open it");
    EXPECT_EQ(r.report("menu_checked_bad")["e"], "only a check item has a checked state");
    EXPECT_EQ(r.report("menu_predefined_bad")["e"], "invalid args `item`: unknown predefined item \"Explode\"");
    EXPECT_EQ(r.report("popup")["ok"], true);
    EXPECT_EQ(r.report("menubar"), (Json{"Open it", "Mute", ""}));
    EXPECT_EQ(r.report("menu_picked"), (Json{"open"}));
    EXPECT_EQ(r.report("resources_close")["e"], "invalid resource id 987654");
}

TEST_F(Integrations, TrayIconsOfPagesTalkToTheTrayHostAndHearItsClicks) {
    auto r = run("tray", "", {"VEKO_FAKE_SERVICES=tray-host"});
    EXPECT_EQ(r.report("made"), "page-icon");
    // What follows the dash can differ from run to run, so the start alone is compared.
    EXPECT_EQ(r.report("item").get<std::string>().rfind("org.kde.StatusNotifierItem-", 0), 0u) << r.report("item");
    // A tooltip is icon name, icon pixels, title and text, so index 2 is the title.
    EXPECT_EQ(r.report("tooltip")[2], "From the page");
    EXPECT_EQ(r.report("taken")["e"], "a tray icon with id `page-icon` already exists");
    EXPECT_EQ(r.report("found"), true);
    EXPECT_TRUE(r.report("missing").is_null());
    EXPECT_EQ(r.report("changed")[0][2], "Changed");
    EXPECT_EQ(r.report("changed")[1], "New title");

    // A host's call is a click: the press and the release, with the pointer's position.
    auto events = r.report("events");
    // Two calls of the host make four events, a press and a release each.
    ASSERT_EQ(events.size(), 4u) << events;
    // The right click comes first. The positions are those the host passed, and JSON compares 640
    // and 640.0 as equal, so doubles will do.
    struct Expected {
        const char* button;
        const char* state;
        double x, y;
    } expected[] = {{"Right", "Down", 640, 480}, {"Right", "Up", 640, 480}, {"Left", "Down", 3, 4}, {"Left", "Up", 3, 4}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i]["type"], "Click");
        EXPECT_EQ(events[i]["id"], "page-icon");
        EXPECT_EQ(events[i]["button"], expected[i].button) << i;
        EXPECT_EQ(events[i]["buttonState"], expected[i].state) << i;
        EXPECT_EQ(events[i]["position"], (Json{{"x", expected[i].x}, {"y", expected[i].y}})) << i;
    }
    // The menu: not on a left click when told so, on a right click at the pointer.
    EXPECT_EQ(r.report("left_menus"), Json::array());
    EXPECT_EQ(r.report("right_menus"), (Json{{"Quit here"}}));
    EXPECT_EQ(r.report("status"), "Passive");
    // Once removed, the id is unknown, and using it or removing it again gives an error and not a
    // silent success.
    EXPECT_EQ(r.report("removed")["e"], "tray icon not found: `page-icon`");
    EXPECT_EQ(r.report("remove_again")["e"], "tray icon not found: `page-icon`");
}

}  // namespace
