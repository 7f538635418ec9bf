/*
 * Pins down the rules that decide which addresses a window may load, which go to the desktop and
 * which are refused. The tests feed plain strings and flags to free functions, so no window or web
 * view is needed. origin_of reduces an address to its origin, opens_externally judges what may
 * leave the application, decide_navigation gives a verdict before a page loads, and
 * may_show_in_main_frame judges the address a main frame would display. The outcome often depends
 * on whether the window belongs to the app or shows a remote page.
 */
#include <gtest/gtest.h>

#include "bridge/origins.h"

using namespace veko;
using fw::NavigationVerdict;

namespace {

// Written as origin_of returns it, with no slash or path at the end.
constexpr const char* kApp = "veko://localhost";

TEST(Origins, OriginOfAnAddress) {
    // An origin keeps scheme, host and port, with scheme and host in lower case; user names,
    // passwords, paths and queries are dropped. Addresses with no usable host, file addresses and
    // unparsable text all give the string "null", never an empty one.
    std::vector<std::pair<const char*, const char*>> cases = {
        {"veko://localhost/login?x=1#y", "veko://localhost"},
        {"veko://localhost", "veko://localhost"},
        {"HTTP://Example.COM:8080/a", "http://example.com:8080"},
        {"https://user:pw@host.example/p", "https://host.example"},
        {"about:blank", "null"},
        {"data:text/html,<p>", "null"},
        {"mailto:a@b.c", "null"},
        {"file:///etc/passwd", "null"},
        {"", "null"},
        {"no scheme here", "null"},
    };
    for (auto [uri, origin] : cases) EXPECT_EQ(fw::origin_of(uri), origin) << uri;
}

TEST(Origins, WhatTheDesktopOpens) {
    for (const char* yes : {"https://example.com/x", "http://127.0.0.1:8/", "mailto:a@b.c", "tel:+4912345"}) {
        EXPECT_TRUE(fw::opens_externally(yes)) << yes;
    }
    for (const char* no : {"file:///etc/passwd", "veko://localhost/", "asset://localhost/%2Fetc", "javascript:alert(1)",
                           "mailto:", "https://", "smb://host/share", "/relative"}) {
        EXPECT_FALSE(fw::opens_externally(no)) << no;
    }
}

TEST(Origins, NavigationOfWindows) {
    struct Case {
        const char* name;
        fw::Navigation navigation;
        NavigationVerdict verdict;
    };
    // The first field says that the window belongs to the app. The flags default to false, so a
    // call with only a target stands for a navigation started by script.
    auto app = [](const char* target, bool gesture = false, bool link = false, bool new_window = false) {
        return fw::Navigation{true, target, gesture, link, new_window};
    };
    auto remote = [](const char* target, bool gesture = false, bool link = false, bool new_window = false) {
        return fw::Navigation{false, target, gesture, link, new_window};
    };
    std::vector<Case> cases = {
        {"app route", app("veko://localhost/home"), NavigationVerdict::Allow},
        {"frame made in place", app("about:srcdoc"), NavigationVerdict::Allow},
        {"script to another origin", app("https://evil.example/"), NavigationVerdict::DecideOnResponse},
        // Script that runs in a native answer counts as a gesture; only a followed link is the user's.
        {"script after an answer", app("https://evil.example/", true), NavigationVerdict::DecideOnResponse},
        {"link the user followed", app("https://example.com/", true, true), NavigationVerdict::OpenExternally},
        {"local file in a frame", app("asset://localhost/%2Ftmp%2Fa.pdf"), NavigationVerdict::DecideOnResponse},
        {"file address", app("file:///etc/passwd", true, true), NavigationVerdict::Refuse},
        {"e-mail link", app("mailto:a@b.c", true, true), NavigationVerdict::OpenExternally},
        {"e-mail by script alone", app("mailto:a@b.c"), NavigationVerdict::Refuse},
        {"window.open of a web page", app("https://example.com/", true, false, true), NavigationVerdict::OpenExternally},
        {"window.open without a gesture", app("https://example.com/", false, false, true), NavigationVerdict::Refuse},
        {"window.open of an app page", app("veko://localhost/tray", true, true, true), NavigationVerdict::Refuse},
        {"remote page follows a link", remote("https://other.example/", true, true), NavigationVerdict::Allow},
        {"remote page into the app", remote("veko://localhost/home"), NavigationVerdict::Refuse},
        {"remote page to local files", remote("asset://localhost/%2Fetc%2Fpasswd"), NavigationVerdict::Refuse},
        {"remote page opens mail", remote("mailto:a@b.c", true, true), NavigationVerdict::OpenExternally},
        {"remote page opens a window", remote("https://x.example/", true, true, true), NavigationVerdict::OpenExternally},
    };
    for (const auto& c : cases) EXPECT_EQ(fw::decide_navigation(c.navigation, kApp), c.verdict) << c.name;
}

// This check is stricter than the navigation verdict. An asset address in an app window gets
// DecideOnResponse above, because it may be meant for a frame, yet it is refused here as the main
// page.
TEST(Origins, WhatAWindowShows) {
    EXPECT_TRUE(fw::may_show_in_main_frame(true, "veko://localhost/login", kApp));
    EXPECT_FALSE(fw::may_show_in_main_frame(true, "http://127.0.0.1:9000/", kApp));
    EXPECT_FALSE(fw::may_show_in_main_frame(true, "asset://localhost/%2Ftmp%2Fx.html", kApp));
    EXPECT_FALSE(fw::may_show_in_main_frame(true, "data:text/html,x", kApp));
    EXPECT_TRUE(fw::may_show_in_main_frame(false, "https://example.com/", kApp));
    EXPECT_FALSE(fw::may_show_in_main_frame(false, "veko://localhost/", kApp)) << "a redirect into the app";
    EXPECT_FALSE(fw::may_show_in_main_frame(false, "asset://localhost/%2Fetc%2Fpasswd", kApp));
}

}  // namespace
