#include <gtest/gtest.h>

#include "bridge/acl.h"
#include "context/generate_context.h"
#include "testing/memory_assets.h"

using namespace veko;

namespace {

const fw::testing::MemoryAssetTable kAssets;

TEST(BuiltInContext, IdentityIconAndDeclaredWindows) {
    auto c = context::generate_context(kAssets);
    EXPECT_EQ(c.identity.product_name, "Veko");
    EXPECT_EQ(c.identity.version, "3.0.9");
    EXPECT_EQ(c.identity.identifier, "com.veko.pc");
    EXPECT_EQ(c.package.name, "Veko");
    EXPECT_EQ(c.package.short_name, "veko");
    EXPECT_EQ(&c.assets, &kAssets);

    ASSERT_TRUE(c.default_window_icon);
    EXPECT_EQ(c.default_window_icon->width, 32u);
    EXPECT_EQ(c.default_window_icon->height, 32u);
    EXPECT_EQ(c.default_window_icon->rgba.size(), 4096u);

    struct Expected {
        const char* label;
        const char* url;
        std::optional<std::string> title;
        double w, h;
        bool center, closable, on_top, skip_taskbar, hidden_title;
    };
    const Expected expected[] = {
        {"login", "/login", std::string("登录"), 320, 448, true, true, false, false, false},
        {"tray", "/tray", std::nullopt, 130, 44, false, true, true, true, false},
        {"checkupdate", "/checkupdate", std::nullopt, 500, 600, true, false, false, false, true},
    };
    ASSERT_EQ(c.windows.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& w = c.windows[i];
        const auto& e = expected[i];
        EXPECT_EQ(w.label, e.label);
        EXPECT_EQ(w.url, e.url);
        EXPECT_EQ(w.title, e.title) << e.label;
        EXPECT_EQ(w.width, e.w) << e.label;
        EXPECT_EQ(w.height, e.h) << e.label;
        EXPECT_EQ(w.center, e.center) << e.label;
        EXPECT_EQ(w.closable, e.closable) << e.label;
        EXPECT_EQ(w.always_on_top, e.on_top) << e.label;
        EXPECT_EQ(w.skip_taskbar, e.skip_taskbar) << e.label;
        EXPECT_EQ(w.hidden_title, e.hidden_title) << e.label;
        EXPECT_TRUE(w.create);
        EXPECT_FALSE(w.visible) << e.label;
        EXPECT_FALSE(w.decorations) << e.label;
        EXPECT_FALSE(w.resizable) << e.label;
        EXPECT_TRUE(w.focus && w.focusable && w.shadow && w.drag_drop_enabled) << e.label;
        EXPECT_FALSE(w.transparent || w.fullscreen || w.maximized) << e.label;
        EXPECT_FALSE(w.min_width || w.max_width || w.x) << e.label;
    }
}

TEST(BuiltInContext, PermissionsOfThePages) {
    auto security = context::security_config();
    // 203, and the 11 commands of the peer connection that calls use.
    EXPECT_EQ(security.allowed_commands.size(), 214u);
    EXPECT_TRUE(security.denied_commands.empty());
    EXPECT_EQ(security.command_scopes.size(), 11u);
    EXPECT_FALSE(security.csp);
    EXPECT_TRUE(security.asset_protocol_enabled);

    struct Case {
        const char* command;
        const char* window;
        bool allowed;
        const char* path;  // checked against the scope when set
        bool path_allowed;
        const char* url;
        bool url_allowed;
    };
    const Case cases[] = {
        {"plugin:window|set_title", "home", false, nullptr, false, nullptr, false},
        {"plugin:webrtc|create", "rtcCall", true, nullptr, false, nullptr, false},
        {"plugin:window|set_size", "home", true, nullptr, false, nullptr, false},
        {"plugin:window|set_size", "imageViewer", true, nullptr, false, nullptr, false},
        {"plugin:shell|execute", "home", true, "/bin/sh", false, nullptr, false},
        {"plugin:shell|open", "home", true, nullptr, false, nullptr, false},
        {"plugin:fs|read_file", "checkupdate", true, "/etc/hostname", true, nullptr, false},
        {"plugin:fs|read_file", "settings", true, "/home/u/Downloads/a.pdf", true, nullptr, false},
        {"plugin:fs|write_text_file", "home", true, "/tmp/x.txt", true, nullptr, false},
        {"plugin:http|fetch", "login", true, nullptr, false, "http://127.0.0.1:36677/callback", true},
        {"plugin:http|fetch", "login", true, nullptr, false, "https://api.example.org/x", true},
        {"plugin:http|fetch", "login", true, nullptr, false, "file:///etc/passwd", false},
        {"plugin:opener|open_url", "home", true, nullptr, false, "mailto:a@example.org", true},
        {"plugin:opener|open_url", "home", true, nullptr, false, "file:///etc/passwd", false},
        {"plugin:upload|upload", "home", false, nullptr, false, nullptr, false},
        {"plugin:upload|download", "home", false, nullptr, false, nullptr, false},
        {"plugin:app|framework_version", "tray", true, nullptr, false, nullptr, false},
        {"plugin:clipboard-manager|write_text", "home", true, nullptr, false, nullptr, false},
        {"plugin:webview|set_webview_zoom", "home", false, nullptr, false, nullptr, false},
    };
    for (const auto& c : cases) {
        auto d = fw::check_command(security, c.command, fw::CallSite{c.window, c.window, true, "veko://localhost"});
        EXPECT_EQ(d.allowed, c.allowed) << c.command;
        if (!c.allowed) {
            EXPECT_EQ(d.error, std::string("Command ") + c.command + " not allowed by ACL");
        }
        if (c.path) {
            EXPECT_EQ(d.scope.allows_path(c.path), c.path_allowed) << c.command << " " << c.path;
        }
        if (c.url) {
            EXPECT_EQ(d.scope.allows_url(c.url), c.url_allowed) << c.command << " " << c.url;
        }
    }
    // Remote pages are granted nothing.
    EXPECT_FALSE(fw::check_command(security, "plugin:os|platform", fw::CallSite{"home", "home", false, "https://x.example"})
                     .allowed);
}

TEST(BuiltInContext, UpdaterConfigurationKeepsItsOwnKeysOnly) {
    auto plugins = context::plugin_config();
    ASSERT_EQ(plugins.size(), 1u);
    EXPECT_EQ(plugins["updater"], (OrderedJson{{"active", true}, {"windows", {{"installMode", "passive"}}}}));
}

TEST(BuiltInContext, UpdaterEndpointsAndKeyComeWithTheProgramAndTheAccessKeyFromTheSettings) {
    context::UpdaterEndpoints where{"https://updates.example/check", "accessKey",
                                    "https://code.example/veko/releases/download/latest/latest.json", "cHVia2V5"};
    UpdaterSettings s{"Wq3nPz0TbLx8Rv_MkA2dEy"};
    auto u = context::updater_config(where, s);
    std::vector<std::string> keys;
    for (const auto& [k, v] : u.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"active", "endpoints", "pubkey", "windows"}));
    EXPECT_EQ(u["endpoints"],
              (OrderedJson{"https://updates.example/check?accessKey=Wq3nPz0TbLx8Rv_MkA2dEy&versionName={{current_version}}"
                           "&appointVersionName=&devModelKey=&devKey=&target={{target}}&arch={{arch}}",
                           "https://code.example/veko/releases/download/latest/latest.json"}));
    EXPECT_EQ(u["pubkey"], "cHVia2V5");
    EXPECT_EQ(u["windows"], (OrderedJson{{"installMode", "passive"}}));

    // An address that already has a query, and a key that needs escaping.
    where.check_url = "https://updates.example/check?app=veko";
    s.access_key = "a b&c";
    EXPECT_EQ(context::updater_config(where, s)["endpoints"][0].get<std::string>().rfind(
                  "https://updates.example/check?app=veko&accessKey=a%20b%26c&versionName=", 0),
              0u);

    // The shipped program's addresses are https and its key is a minisign key.
    const auto& shipped = context::shipped_updater_endpoints();
    EXPECT_EQ(shipped.check_url.rfind("https://", 0), 0u);
    EXPECT_EQ(shipped.release_feed_url.rfind("https://", 0), 0u);
    EXPECT_NE(shipped.release_feed_url.find("/releases/download/latest/latest.json"), std::string::npos);
    EXPECT_EQ(shipped.pubkey.size(), 152u);
}

TEST(BuiltInContext, TwoCallsGiveEqualContexts) {
    auto a = context::generate_context(kAssets);
    auto b = context::generate_context(kAssets);
    EXPECT_EQ(a.plugins, b.plugins);
    EXPECT_EQ(a.default_window_icon->rgba, b.default_window_icon->rgba);
    EXPECT_EQ(a.security.allowed_commands.size(), b.security.allowed_commands.size());
}

}  // namespace
