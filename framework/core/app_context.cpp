/*
 * Turns the options object a page sends for a new window into a checked window configuration. A
 * small reader takes one key at a time and writes straight into the configuration, leaving the
 * default in place when the key is absent or null. Type checks run first, then the rules on label
 * and size. The first failure ends the work, with its text in `error` and no configuration
 * returned.
 */
#include "core/app_context.h"

namespace veko::fw {
namespace {

// Its readers return false only for a value of the wrong type, after `fail` has set `error`, so
// calls can be chained with `&&`. Both members are references, so a reader must not outlive the
// objects it was made from.
struct Reader {
    const Json& options;
    std::string& error;

    bool boolean(const char* key, bool& out) {
        auto it = options.find(key);
        if (it == options.end() || it->is_null()) return true;
        if (!it->is_boolean()) return fail(key, "a boolean");
        out = it->get<bool>();
        return true;
    }
    // For fields with a plain default: reading through an optional tells a missing key from a sent
    // value. The type of `out` picks the overload.
    bool number(const char* key, double& out) {
        std::optional<double> v;
        if (!number(key, v)) return false;
        if (v) out = *v;
        return true;
    }
    bool number(const char* key, std::optional<double>& out) {
        auto it = options.find(key);
        if (it == options.end() || it->is_null()) return true;
        if (!it->is_number()) return fail(key, "a number");
        out = it->get<double>();
        return true;
    }
    bool text(const char* key, std::optional<std::string>& out) {
        auto it = options.find(key);
        if (it == options.end() || it->is_null()) return true;
        if (!it->is_string()) return fail(key, "a string");
        out = it->get<std::string>();
        return true;
    }
    bool fail(const char* key, const char* expected) {
        error = std::string("invalid window option `") + key + "`: expected " + expected;
        return false;
    }
};

}  // namespace

std::optional<WindowConfig> WindowConfig::from_json(const Json& options, std::string& error) {
    if (!options.is_object()) {
        error = "invalid window options: expected an object";
        return std::nullopt;
    }
    WindowConfig c;
    // A window made by a page starts as the page asks; the defaults are those of a plain window.
    Reader r{options, error};
    std::optional<std::string> label, url;
    // The chain stops at the first bad key, so `error` names that one. A `width` sent as a string,
    // for example, gives "invalid window option `width`: expected a number", and `height` is not
    // looked at.
    bool ok = r.text("label", label) && r.text("url", url) && r.text("title", c.title) && r.number("width", c.width) &&
              r.number("height", c.height) && r.number("x", c.x) && r.number("y", c.y) &&
              r.number("minWidth", c.min_width) && r.number("minHeight", c.min_height) &&
              r.number("maxWidth", c.max_width) && r.number("maxHeight", c.max_height) && r.boolean("center", c.center) &&
              r.boolean("visible", c.visible) && r.boolean("decorations", c.decorations) &&
              r.boolean("resizable", c.resizable) && r.boolean("maximizable", c.maximizable) &&
              r.boolean("minimizable", c.minimizable) && r.boolean("closable", c.closable) &&
              r.boolean("alwaysOnTop", c.always_on_top) && r.boolean("alwaysOnBottom", c.always_on_bottom) &&
              r.boolean("skipTaskbar", c.skip_taskbar) && r.boolean("focus", c.focus) &&
              r.boolean("focusable", c.focusable) && r.boolean("fullscreen", c.fullscreen) &&
              r.boolean("maximized", c.maximized) && r.boolean("transparent", c.transparent) &&
              r.boolean("shadow", c.shadow) && r.boolean("dragDropEnabled", c.drag_drop_enabled) &&
              r.boolean("visibleOnAllWorkspaces", c.visible_on_all_workspaces) &&
              r.boolean("contentProtected", c.content_protected) && r.boolean("hiddenTitle", c.hidden_title) &&
              r.boolean("javascriptDisabled", c.javascript_disabled) &&
              r.boolean("zoomHotkeysEnabled", c.zoom_hotkeys_enabled) && r.boolean("incognito", c.incognito) &&
              r.boolean("devtools", c.devtools) && r.text("theme", c.theme) && r.text("parent", c.parent) &&
              r.text("userAgent", c.user_agent);
    if (!ok) return std::nullopt;
    // The reader lets an absent or null label through, so the requirement is enforced here.
    if (!label || label->empty()) {
        error = "invalid window options: `label` is required";
        return std::nullopt;
    }
    // Tests bytes, not characters: `main-1` passes, `my window` stops at the space, and accented
    // letters fail because their UTF-8 bytes lie outside these ranges.
    for (char ch : *label) {
        bool fine = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                    ch == '/' || ch == ':' || ch == '_';
        if (!fine) {
            error = "invalid window label `" + *label +
                    "`: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed";
            return std::nullopt;
        }
    }
    // The 800 by 600 defaults pass, so only a size sent by the page can fail; zero is refused like
    // a negative.
    if (c.width <= 0 || c.height <= 0) {
        error = "invalid window options: the size must be positive";
        return std::nullopt;
    }
    c.label = *label;
    c.url = url.value_or("/");
    return c;
}

}  // namespace veko::fw
