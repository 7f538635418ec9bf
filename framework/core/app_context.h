#pragma once
// Everything the framework must know about the application before the event loop starts: identity,
// declared windows, default icon, security configuration, integration configuration and the
// built-in web application. The application fills it from constants; the framework only reads it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.h"
#include "core/json.h"
#include "scheme/assets.h"

namespace veko::fw {

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
    std::string short_name;
};

// One window's settings. Sizes and positions are logical pixels.
struct WindowConfig {
    std::string label;
    bool create = true;
    std::string url = "/";
    std::optional<std::string> title;
    double width = 800;
    double height = 600;
    std::optional<double> x, y;
    std::optional<double> min_width, min_height, max_width, max_height;
    bool center = false;
    bool visible = true;
    bool decorations = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool skip_taskbar = false;
    bool focus = true;
    bool focusable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool shadow = true;
    bool drag_drop_enabled = true;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool hidden_title = false;
    bool javascript_disabled = false;
    bool zoom_hotkeys_enabled = false;
    bool incognito = false;
    bool devtools = false;
    std::optional<std::string> theme;   // "light" / "dark"; unset follows the system
    std::optional<std::string> parent;  // label of the owner window
    std::optional<std::string> user_agent;

    // Reads the camelCase options a page sends when it creates a window. Unknown keys are ignored;
    // a key of the wrong type is an error.
    static std::optional<WindowConfig> from_json(const Json& options, std::string& error);
};

// Where a permission applies and which scope narrows it.
struct Grant {
    std::vector<std::string> windows;   // glob patterns over window labels
    std::vector<std::string> webviews;  // glob patterns over web-view labels
    bool local = true;                  // the application's own pages
    std::vector<std::string> remote_urls;  // glob patterns over remote origins
    std::optional<std::uint32_t> scope_id;
};

struct ScopeEntries {
    std::vector<Json> allow;
    std::vector<Json> deny;
};

struct SecurityConfig {
    // "plugin:<integration>|<command>" -> its grants.
    std::map<std::string, std::vector<Grant>> allowed_commands;
    std::map<std::string, std::vector<Grant>> denied_commands;
    std::map<std::uint32_t, ScopeEntries> command_scopes;
    std::map<std::string, ScopeEntries> global_scopes;  // by integration name
    bool asset_protocol_enabled = false;
    std::vector<std::string> asset_protocol_allow;  // path globs
    std::vector<std::string> asset_protocol_deny;
    std::optional<std::string> csp;
    bool freeze_prototype = false;
};

struct AppContext {
    explicit AppContext(const AssetTable& table) : assets(table) {}

    Identity identity;
    PackageInfo package;
    std::vector<WindowConfig> windows;
    std::optional<Image> default_window_icon;
    SecurityConfig security;
    // Integration name -> its configuration object, handed to the integration as it is.
    OrderedJson plugins = OrderedJson::object();
    const AssetTable& assets;
};

}  // namespace veko::fw
