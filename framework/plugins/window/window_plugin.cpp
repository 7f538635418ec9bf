#include "plugins/window/window_plugin.h"

#include <cmath>

#include "window/web_window.h"

namespace veko::fw::plugins {
namespace {

using gtk::WebWindow;

// The window a call is about: `label` when given, else the calling window.
std::shared_ptr<WebWindow> target(App::Impl& app, const Invocation& call) {
    auto label = plugin_args::optional_string(call.args(), "label").value_or(call.window_label());
    auto window = app.window(label);
    if (!window || !window->alive()) throw PluginArgError("window not found: `" + label + "`");
    return window;
}

// Sizes and positions from pages: {width, height} or {x, y}, logical unless `physical` is true.
std::pair<double, double> pair_value(const Json& args, const char* a, const char* b, double scale) {
    const Json& value = plugin_args::require(args, "value");
    if (!value.is_object()) throw PluginArgError("invalid args `value`: expected an object");
    double x = plugin_args::number(value, a);
    double y = plugin_args::number(value, b);
    if (value.value("physical", false)) {
        x /= scale;
        y /= scale;
    }
    return {x, y};
}

Json size_json(std::optional<PhysicalSize> size) {
    if (!size) return Json();
    return Json{{"width", size->width}, {"height", size->height}};
}

Json position_json(std::optional<PhysicalPosition> position) {
    if (!position) return Json();
    return Json{{"x", position->x}, {"y", position->y}};
}

Json monitors(GdkDisplay* display) {
    Json out = Json::array();
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        if (auto info = gtk::monitor_info(gdk_display_get_monitor(display, i))) out.push_back(info->to_json());
    }
    return out;
}

Json create(App::Impl& app, const Json& args) {
    const Json& options = args.contains("options") ? args["options"] : args;
    std::string error;
    auto config = WindowConfig::from_json(options, error);
    if (!config) throw PluginArgError(error);
    auto made = app.create_window(*config);
    if (auto* err = std::get_if<std::string>(&made)) throw PluginArgError(*err);
    return Json();
}

class WindowPlugin : public CommandPlugin {
public:
    explicit WindowPlugin(App::Impl& app) : app_(app) {
        auto op = [this](const char* name, std::function<Json(WebWindow&, const Json&)> body) {
            command(name, [this, body](const Invocation& call, const CommandScope&) {
                auto window = target(app_, call);
                call.resolve(body(*window, call.args()));
            });
        };
        auto checked = [](OpResult r) -> Json {
            if (r) throw PluginArgError(*r);
            return Json();
        };
        command("create", [this](const Invocation& call, const CommandScope&) { call.resolve(create(app_, call.args())); });
        value_command("get_all_windows", [this](const Json&) { return Json(app_.window_labels()); });
        op("show", [checked](WebWindow& w, const Json&) { return checked(w.show()); });
        op("hide", [checked](WebWindow& w, const Json&) { return checked(w.hide()); });
        op("close", [checked](WebWindow& w, const Json&) { return checked(w.close()); });
        op("destroy", [checked](WebWindow& w, const Json&) { return checked(w.destroy()); });
        op("set_focus", [checked](WebWindow& w, const Json&) { return checked(w.set_focus()); });
        op("unminimize", [checked](WebWindow& w, const Json&) { return checked(w.unminimize()); });
        op("minimize", [](WebWindow& w, const Json&) { w.minimize(); return Json(); });
        op("maximize", [](WebWindow& w, const Json&) { w.maximize(true); return Json(); });
        op("unmaximize", [](WebWindow& w, const Json&) { w.maximize(false); return Json(); });
        op("internal_toggle_maximize", [](WebWindow& w, const Json&) {
            if (w.config().resizable) w.maximize(!w.is_maximized());
            return Json();
        });
        op("center", [](WebWindow& w, const Json&) { w.center(); return Json(); });
        op("is_visible", [](WebWindow& w, const Json&) { return Json(w.is_visible()); });
        op("is_focused", [](WebWindow& w, const Json&) { return Json(w.is_focused()); });
        op("is_maximized", [](WebWindow& w, const Json&) { return Json(w.is_maximized()); });
        op("is_minimized", [](WebWindow& w, const Json&) { return Json(w.is_minimized()); });
        op("is_fullscreen", [](WebWindow& w, const Json&) { return Json(w.is_fullscreen()); });
        op("is_resizable", [](WebWindow& w, const Json&) { return Json(w.config().resizable); });
        op("is_decorated", [](WebWindow& w, const Json&) { return Json(w.config().decorations); });
        op("is_closable", [](WebWindow& w, const Json&) { return Json(w.config().closable); });
        op("is_maximizable", [](WebWindow& w, const Json&) { return Json(w.config().maximizable); });
        op("is_minimizable", [](WebWindow& w, const Json&) { return Json(w.config().minimizable); });
        op("is_always_on_top", [](WebWindow& w, const Json&) { return Json(w.is_always_on_top()); });
        op("is_enabled", [](WebWindow& w, const Json&) { return Json(w.is_enabled()); });
        op("inner_size", [](WebWindow& w, const Json&) { return size_json(w.inner_size()); });
        op("outer_size", [](WebWindow& w, const Json&) { return size_json(w.outer_size()); });
        op("inner_position", [](WebWindow& w, const Json&) { return position_json(w.inner_position()); });
        op("outer_position", [](WebWindow& w, const Json&) { return position_json(w.outer_position()); });
        op("scale_factor", [](WebWindow& w, const Json&) { return Json(w.scale_factor()); });
        op("title", [](WebWindow& w, const Json&) { return Json(w.title()); });
        op("theme", [](WebWindow&, const Json&) {
            gboolean dark = FALSE;
            if (GtkSettings* s = gtk_settings_get_default()) g_object_get(s, "gtk-application-prefer-dark-theme", &dark, nullptr);
            return Json(dark ? "dark" : "light");
        });
        op("current_monitor", [](WebWindow& w, const Json&) {
            auto m = w.current_monitor();
            return m ? m->to_json() : Json();
        });
        op("request_user_attention", [](WebWindow& w, const Json& args) {
            auto kind = args.contains("value") && args["value"].is_number() ? args["value"].get<int>() : 0;
            if (args.contains("value") && !args["value"].is_null()) w.request_attention(kind == 1);
            return Json();
        });
        op("set_always_on_top", [checked](WebWindow& w, const Json& args) {
            return checked(w.set_always_on_top(plugin_args::boolean(args, "value")));
        });
        op("set_size", [](WebWindow& w, const Json& args) {
            auto [width, height] = pair_value(args, "width", "height", w.scale_factor());
            w.set_logical_size(width, height);
            return Json();
        });
        op("set_min_size", [](WebWindow& w, const Json& args) {
            if (!args.contains("value") || args["value"].is_null()) w.set_logical_min_size(std::nullopt);
            else w.set_logical_min_size(pair_value(args, "width", "height", w.scale_factor()));
            return Json();
        });
        op("set_position", [](WebWindow& w, const Json& args) {
            auto [x, y] = pair_value(args, "x", "y", w.scale_factor());
            w.set_logical_position(x, y);
            return Json();
        });
        op("set_resizable", [](WebWindow& w, const Json& args) {
            w.set_resizable(plugin_args::boolean(args, "value"));
            return Json();
        });
        op("set_fullscreen", [](WebWindow& w, const Json& args) {
            w.set_fullscreen(plugin_args::boolean(args, "value"));
            return Json();
        });
        op("set_enabled", [](WebWindow& w, const Json& args) {
            w.set_enabled(plugin_args::boolean(args, "value"));
            return Json();
        });
        op("set_theme", [](WebWindow& w, const Json& args) {
            w.set_theme(plugin_args::optional_string(args, "value"));
            return Json();
        });
        op("start_dragging", [](WebWindow& w, const Json&) { w.start_dragging(); return Json(); });
        // The badge count has no meaning on this desktop.
        op("set_badge_count", [](WebWindow&, const Json&) { return Json(); });
        value_command("primary_monitor", [](const Json&) {
            GdkDisplay* display = gdk_display_get_default();
            GdkMonitor* m = display ? gdk_display_get_primary_monitor(display) : nullptr;
            if (!m && display && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
            auto info = gtk::monitor_info(m);
            return info ? info->to_json() : Json();
        });
        value_command("available_monitors", [](const Json&) {
            GdkDisplay* display = gdk_display_get_default();
            return display ? monitors(display) : Json::array();
        });
        value_command("monitor_from_point", [](const Json& args) {
            GdkDisplay* display = gdk_display_get_default();
            if (!display) return Json();
            auto x = static_cast<int>(plugin_args::number(args, "x"));
            auto y = static_cast<int>(plugin_args::number(args, "y"));
            auto info = gtk::monitor_info(gdk_display_get_monitor_at_point(display, x, y));
            return info ? info->to_json() : Json();
        });
        value_command("cursor_position", [](const Json&) {
            GdkDisplay* display = gdk_display_get_default();
            if (!display) return Json();
            GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            return Json{{"x", x}, {"y", y}};
        });
    }
    std::string name() const override { return "window"; }

private:
    App::Impl& app_;
};

class WebviewPlugin : public CommandPlugin {
public:
    explicit WebviewPlugin(App::Impl& app) : app_(app) {
        command("create_webview_window",
                [this](const Invocation& call, const CommandScope&) { call.resolve(create(app_, call.args())); });
        value_command("get_all_webviews", [this](const Json&) {
            Json out = Json::array();
            for (const auto& label : app_.window_labels()) out.push_back(Json{{"label", label}, {"windowLabel", label}});
            return out;
        });
        command("webview_close", [this](const Invocation& call, const CommandScope&) {
            auto window = target(app_, call);
            if (auto err = window->close()) throw PluginArgError(*err);
            call.resolve(Json());
        });
        command("webview_size", [this](const Invocation& call, const CommandScope&) {
            call.resolve(size_json(target(app_, call)->inner_size()));
        });
        command("webview_position", [](const Invocation& call, const CommandScope&) {
            call.resolve(Json{{"x", 0}, {"y", 0}});
        });
        command("internal_toggle_devtools", [this](const Invocation& call, const CommandScope&) {
            target(app_, call)->toggle_devtools();
            call.resolve(Json());
        });
        // Each window holds exactly one web view filling it.
        for (const char* unsupported : {"create_webview", "set_webview_size", "set_webview_position"}) {
            command(unsupported, [unsupported](const Invocation& call, const CommandScope&) {
                call.reject_text(std::string("webview `") + unsupported +
                                 "` is not supported: each window holds one web view that fills it");
            });
        }
    }
    std::string name() const override { return "webview"; }

private:
    App::Impl& app_;
};

}  // namespace

std::shared_ptr<Plugin> make_window_plugin(App::Impl& app) { return std::make_shared<WindowPlugin>(app); }
std::shared_ptr<Plugin> make_webview_plugin(App::Impl& app) { return std::make_shared<WebviewPlugin>(app); }

}  // namespace veko::fw::plugins
