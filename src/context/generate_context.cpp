/*
 * Assembles the fixed configuration that the application framework starts with: windows, icon,
 * command permissions and plugin settings, gathered by generate_context into one AppContext.
 * Permissions begin as compact strings in allowed_table, which security_config expands into grants
 * whose scope numbers refer to the rules it fills in afterwards. The updater is configured in two
 * steps: plugin_config gives only the keys known in advance, while updater_config builds the full
 * section once the access key from the settings is available.
 */
#include "context/generate_context.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace veko::context {
namespace {

// Common starting values for the declared windows; declared_windows changes what differs
// afterwards. `create` is set while `visible` is not, so a window exists before it is shown.
fw::WindowConfig declared(std::string label, std::string url, double width, double height) {
    fw::WindowConfig w;
    w.label = std::move(label);
    w.url = std::move(url);
    w.width = width;
    w.height = height;
    w.create = true;
    w.visible = false;
    w.decorations = false;
    w.resizable = false;
    w.maximizable = true;
    w.minimizable = true;
    w.focus = true;
    w.focusable = true;
    w.shadow = true;
    w.drag_drop_enabled = true;
    return w;
}

std::vector<fw::WindowConfig> declared_windows() {
    auto login = declared("login", "/login", 320, 448);
    login.title = "登录";
    login.center = true;

    auto tray = declared("tray", "/tray", 130, 44);
    tray.always_on_top = true;
    tray.skip_taskbar = true;

    auto checkupdate = declared("checkupdate", "/checkupdate", 500, 600);
    checkupdate.center = true;
    checkupdate.closable = false;
    checkupdate.hidden_title = true;
    return {login, tray, checkupdate};
}

// The commands pages may call, by integration: "name" or "name:scope,scope".
struct Allowed {
    const char* integration;
    std::vector<std::string_view> commands;
};

// Built once, on the first call. The string views point at literals, so they stay valid for the
// whole run. A number after the colon must match a scope that security_config fills in, and the
// list must hold only comma-separated numbers.
const std::vector<Allowed>& allowed_table() {
    static const std::vector<Allowed> table = {
        {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "set_app_theme", "version",
                 "framework_version"}},
        {"autostart", {"disable", "enable", "is_enabled"}},
        {"clipboard-manager", {"clear", "read_image", "read_text", "write_html", "write_image", "write_text"}},
        {"dialog", {"ask", "confirm", "message", "open", "save"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"fs", {"copy_file:2,6", "create:2", "exists:4,5", "fstat:4,5", "ftruncate:2", "lstat:4,5", "mkdir:3", "open:5",
                "read:5", "read_dir:4", "read_file:5", "read_text_file:5,7", "read_text_file_lines:5",
                "read_text_file_lines_next:5", "remove:2", "rename:2", "seek:5", "stat:4,5", "truncate:2", "write:2",
                "write_file:2", "write_text_file:2"}},
        {"global-shortcut", {"is_registered", "register", "register_all", "unregister", "unregister_all"}},
        {"http", {"fetch:8", "fetch_cancel:9", "fetch_read_body:10", "fetch_send:11"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"log", {"log"}},
        {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                  "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                  "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                  "set_text", "text"}},
        {"mic-recorder", {"start_recording", "stop_recording"}},
        {"notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                          "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                          "register_action_types", "register_listener", "remove_active", "request_permission", "show"}},
        {"opener", {"open_path", "open_url", "reveal_item_in_dir"}},
        {"os", {"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"}},
        {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"process", {"exit", "restart"}},
        {"resources", {"close"}},
        {"shell", {"execute:1", "open"}},
        {"sql", {"close", "execute", "load", "select"}},
        {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                  "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
        {"webrtc", {"add_ice_candidate", "close", "create", "create_answer", "create_offer", "devices",
                    "set_device", "set_local_description", "set_muted", "set_remote_description", "stats"}},
        {"webview", {"create_webview", "create_webview_window", "get_all_webviews", "internal_toggle_devtools",
                     "set_webview_position", "set_webview_size", "webview_close", "webview_position", "webview_size"}},
        {"window", {"available_monitors", "center", "close", "create", "current_monitor", "cursor_position", "destroy",
                    "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
                    "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
                    "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
                    "maximize", "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
                    "request_user_attention", "scale_factor", "set_always_on_top", "set_badge_count", "set_enabled",
                    "set_focus", "set_fullscreen", "set_min_size", "set_position", "set_resizable", "set_size",
                    "set_theme", "show", "start_dragging", "theme", "title", "unmaximize", "unminimize"}},
    };
    return table;
}

// Without a scope, `scope_id` stays empty and the grant refers to no entry in `command_scopes`.
fw::Grant every_window(std::optional<std::uint32_t> scope) {
    fw::Grant g;
    g.windows = {"*"};
    g.local = true;
    g.scope_id = scope;
    return g;
}

// A friendly mark in the product's colours: a rounded blue square with a white "V".
constexpr std::size_t kIcon = 32;

std::array<std::uint8_t, kIcon * kIcon * 4> make_icon() {
    // Starts zeroed, so pixels skipped below stay fully transparent.
    std::array<std::uint8_t, kIcon * kIcon * 4> px{};
    for (std::size_t y = 0; y < kIcon; ++y) {
        for (std::size_t x = 0; x < kIcon; ++x) {
            // Rows run from the top with four bytes per pixel: x = 1, y = 2 starts at byte (2 * 32
            // + 1) * 4 = 260.
            auto* p = &px[(y * kIcon + x) * 4];
            // Measured at the pixel's centre, which keeps the shape symmetric in the 32 by 32
            // grid.
            double fx = x + 0.5, fy = y + 0.5;
            // Rounded square, corner radius 7.
            double cx = std::clamp(fx, 7.0, 25.0), cy = std::clamp(fy, 7.0, 25.0);
            // The distance to the nearest point of the inner square from 7 to 25, less 6; negative
            // values lie inside the shape. The corner pixel (0, 0) is about 9.19 away, giving
            // 3.19, and is skipped.
            double outside = std::hypot(fx - cx, fy - cy) - 7.0 + 1.0;
            if (outside > 0.5) continue;
            // Alpha falls from 255 to 0 as `outside` goes from -0.5 to 0.5, which smooths the
            // corners. Pixel (2, 2) is about 6.36 away, so `outside` is 0.36 and alpha is 34. The
            // bounds keep the product within a byte.
            std::uint8_t alpha = outside > -0.5 ? static_cast<std::uint8_t>(255 * (0.5 - outside)) : 255;
            // The "V": two strokes from the top corners to the bottom middle.
            double t = (fy - 8.0) / 16.0;
            // `t` goes from 0 at height 8 to 1 at height 24, while the stroke centres move from 8
            // and 24 to meet at 16. In row 15, `t` is 0.46875 and the left centre is 11.75, so
            // columns 10 to 13 are white on that side.
            bool v = t >= 0 && t <= 1 &&
                     (std::abs(fx - (8.0 + 8.0 * t)) < 2.2 || std::abs(fx - (24.0 - 8.0 * t)) < 2.2);
            p[0] = v ? 255 : 0x2f;
            p[1] = v ? 255 : 0x7c;
            p[2] = v ? 255 : 0xf6;
            p[3] = alpha;
        }
    }
    return px;
}

}  // namespace

fw::Image default_window_icon() {
    // Drawn on the first call only; each call copies the pixels into its own image.
    static const auto pixels = make_icon();
    fw::Image image;
    image.width = kIcon;
    image.height = kIcon;
    image.rgba.assign(pixels.begin(), pixels.end());
    return image;
}

fw::SecurityConfig security_config() {
    fw::SecurityConfig s;
    for (const auto& group : allowed_table()) {
        for (auto entry : group.commands) {
            // With no colon, `colon` is npos and substr takes the whole entry as the name.
            // "copy_file:2,6" under "fs" becomes "plugin:fs|copy_file" with two grants, one for
            // scope 2 and one for scope 6.
            auto colon = entry.find(':');
            std::string name = "plugin:" + std::string(group.integration) + "|" + std::string(entry.substr(0, colon));
            auto& grants = s.allowed_commands[name];
            if (colon == std::string_view::npos) {
                grants.push_back(every_window(std::nullopt));
                continue;
            }
            auto scopes = entry.substr(colon + 1);
            // Takes one number per round. After the last one there is no comma, so the view is
            // emptied and the loop ends. std::stoul throws on text that is not a number, so a
            // mistyped table entry surfaces when this function runs.
            while (!scopes.empty()) {
                auto comma = scopes.find(',');
                auto id = scopes.substr(0, comma);
                grants.push_back(every_window(static_cast<std::uint32_t>(std::stoul(std::string(id)))));
                scopes = comma == std::string_view::npos ? std::string_view() : scopes.substr(comma + 1);
            }
        }
    }
    // Scope 1 allows no program at all; 2 to 7 every path; 8 to 11 every http(s) address.
    s.command_scopes[1] = {};
    // Scopes 2 to 7 are the ones the "fs" commands in the table refer to. A new number there needs
    // this range extended, or a block of its own.
    for (std::uint32_t id = 2; id <= 7; ++id) s.command_scopes[id].allow = {Json{{"path", "**"}}};
    // One scope for each of the four "http" commands, all with the same patterns, so a change to
    // the list affects fetching, cancelling, reading and sending alike.
    for (std::uint32_t id = 8; id <= 11; ++id) {
        s.command_scopes[id].allow = {Json{{"url", "http://**"}}, Json{{"url", "https://**"}}, Json{{"url", "http://*:*"}},
                                      Json{{"url", "https://*:*"}}};
    }
    // Keyed by integration instead of by number: the "opener" commands carry no scope in the
    // table, so their address patterns are given here.
    s.global_scopes["opener"].allow = {Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}}, Json{{"url", "http://*"}},
                                       Json{{"url", "https://*"}}};
    s.asset_protocol_enabled = true;
    s.asset_protocol_allow = {"**"};
    s.csp.reset();
    s.freeze_prototype = false;
    return s;
}

// The updater's own keys; where it looks and which key it trusts come with updater_config.
OrderedJson plugin_config() {
    OrderedJson updater = OrderedJson::object();
    updater["active"] = true;
    updater["windows"] = OrderedJson{{"installMode", "passive"}};
    // The updater keys sit one level down, under "updater"; updater_config returns that inner
    // object without the wrapper.
    OrderedJson plugins = OrderedJson::object();
    plugins["updater"] = std::move(updater);
    return plugins;
}

namespace {

std::string query_escaped(const std::string& text) {
    // libcurl allocates the result, so it is copied before curl_free releases it. A null result
    // becomes an empty string, and curl_free accepts null. "a b&c" comes out as "a%20b%26c", so a
    // key cannot split the query.
    char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    std::string out = escaped ? escaped : "";
    curl_free(escaped);
    return out;
}

}  // namespace

const UpdaterEndpoints& shipped_updater_endpoints() {
    // Filled by position, so the order must follow the fields of UpdaterEndpoints. The last two
    // literals join into a single key string.
    static const UpdaterEndpoints endpoints{
        "https://updates.veko.example/api/v1/app/check",
        "accessKey",
        "https://code.veko.example/veko/veko-desktop/releases/download/latest/latest.json",
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODhEM0IzN0U4ODk4MkJGOQpSV1Q1SzVpSWZyUFRpRC8zRXcrWjU5VHBU"
        "cnBocklBc3h0VWNjdktxK0NFWUNxL3NyT3BNUExqWAo=",
    };
    return endpoints;
}

// Extends a check address that already has a query with "&", otherwise starts one with "?". With
// parameter "accessKey" and key "a b", the query begins "?accessKey=a%20b&versionName=". The names
// in double braces are added as literal text, unescaped, so that they can still be replaced later.
OrderedJson updater_config(const UpdaterEndpoints& where, const UpdaterSettings& settings) {
    std::string check = where.check_url + (where.check_url.find('?') == std::string::npos ? "?" : "&") +
                        query_escaped(where.access_key_param) + "=" + query_escaped(settings.access_key) +
                        "&versionName={{current_version}}&appointVersionName=&devModelKey=&devKey="
                        "&target={{target}}&arch={{arch}}";
    OrderedJson updater = OrderedJson::object();
    updater["active"] = true;
    // The check address comes first and the release feed second; keep that order if one is meant
    // to be tried before the other.
    updater["endpoints"] = OrderedJson::array({check, where.release_feed_url});
    updater["pubkey"] = where.pubkey;
    updater["windows"] = OrderedJson{{"installMode", "passive"}};
    return updater;
}

// `context.plugins` gets no updater endpoints or public key here; those exist only in the result
// of updater_config, which needs the loaded settings.
fw::AppContext generate_context(const fw::AssetTable& assets) {
    fw::AppContext context(assets);
    context.identity = {kProductName, kVersion, kIdentifier};
    context.package = {kProductName, kVersion, "The Veko developers", "veko", "veko"};
    context.windows = declared_windows();
    context.default_window_icon = default_window_icon();
    context.security = security_config();
    context.plugins = plugin_config();
    return context;
}

}  // namespace veko::context
