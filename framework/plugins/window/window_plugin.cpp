/*
 * Answers page commands about windows and about web views placed over them. Two plugins register
 * handlers by name; a handler finds its target, reads its arguments, acts through WebWindow, GTK
 * or WebKit, and resolves the call with JSON, while bad arguments and failed operations leave as a
 * PluginArgError. Windows belong to the app and are looked up again for each call. Child web views
 * live in the second plugin's own map, and GTK's destroy signal takes them out of it. Positions
 * and sizes are set in logical pixels, so physical input is divided by the scale factor first.
 */
#include "plugins/window/window_plugin.h"

#include <cmath>

#include "bridge/origins.h"
#include "plugins/window/layout.h"
#include "window/web_window.h"

namespace veko::fw::plugins {
namespace {

using gtk::WebWindow;

// The window a call is about: `label` when given, else the calling window.
std::shared_ptr<WebWindow> target(App::Impl& app, const Invocation& call) {
    // A label that matches no window is an error; it does not fall back to the calling window.
    auto label = plugin_args::optional_string(call.args(), "label").value_or(call.window_label());
    auto window = app.window(label);
    // The app may still hold a window object whose GTK window is gone, so finding it is not
    // enough.
    if (!window || !window->alive()) throw PluginArgError("window not found: `" + label + "`");
    return window;
}

// Sizes and positions from pages: {width, height} or {x, y}, logical unless `physical` is true.
std::pair<double, double> pair_value(const Json& args, const char* a, const char* b, double scale) {
    const Json& value = plugin_args::require(args, "value");
    if (!value.is_object()) throw PluginArgError("invalid args `value`: expected an object");
    double x = plugin_args::number(value, a);
    double y = plugin_args::number(value, b);
    // Without `physical` the numbers count as logical and pass unchanged. With it they are divided
    // by the scale: 1280 by 720 at scale 2 becomes 640 by 360.
    if (value.value("physical", false)) {
        x /= scale;
        y /= scale;
    }
    return {x, y};
}

// The page gets null, not zeros, when the window has no size to report. The numbers are physical
// pixels, unlike the logical ones the setters work with.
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
        // A monitor without info is left out, so an index in the answer need not match GDK's
        // monitor number.
        if (auto info = gtk::monitor_info(gdk_display_get_monitor(display, i))) out.push_back(info->to_json());
    }
    return out;
}

// Shared by both plugins. The window's options may sit under `options` or directly in the
// arguments. Success answers null, not the window: the page already knows the label it asked for.
Json create(App::Impl& app, const Json& args) {
    const Json& options = args.contains("options") ? args["options"] : args;
    std::string error;
    auto config = WindowConfig::from_json(options, error);
    if (!config) throw PluginArgError(error);
    auto made = app.create_window(*config);
    // The result is a variant, and only its text alternative means failure.
    if (auto* err = std::get_if<std::string>(&made)) throw PluginArgError(*err);
    return Json();
}

class WindowPlugin : public CommandPlugin {
public:
    explicit WindowPlugin(App::Impl& app) : app_(app) {
        // Registers a command whose body works on the target window and returns the answer. The
        // call is resolved after the body returns, so a body that throws never resolves it. `body`
        // is copied into the handler because `op` itself is gone once the constructor ends.
        auto op = [this](const char* name, std::function<Json(WebWindow&, const Json&)> body) {
            command(name, [this, body](const Invocation& call, const CommandScope&) {
                auto window = target(app_, call);
                call.resolve(body(*window, call.args()));
            });
        };
        // For operations that can fail: an OpResult holding a text becomes an exception, and an
        // empty one becomes a null answer.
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
            // A window that may not be resized ignores the toggle and still answers null.
            if (w.config().resizable) w.maximize(!w.is_maximized());
            return Json();
        });
        op("center", [](WebWindow& w, const Json&) { w.center(); return Json(); });
        op("is_visible", [](WebWindow& w, const Json&) { return Json(w.is_visible()); });
        op("is_focused", [](WebWindow& w, const Json&) { return Json(w.is_focused()); });
        op("is_maximized", [](WebWindow& w, const Json&) { return Json(w.is_maximized()); });
        op("is_minimized", [](WebWindow& w, const Json&) { return Json(w.is_minimized()); });
        op("is_fullscreen", [](WebWindow& w, const Json&) { return Json(w.is_fullscreen()); });
        // This and the four that follow answer from the window's stored config instead of asking
        // GTK.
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
        // The setting belongs to the whole process, so each window gives the same answer. Without
        // GTK settings `dark` stays FALSE and the answer is "light".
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
            // A missing or null `value` requests nothing. Otherwise 1 passes true to
            // request_attention, and another number, such as 2, passes false; a value that is not
            // a number counts as 0 and so passes false too.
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
            // A missing or null `value` removes the minimum size instead of being refused, as it
            // would be in set_size.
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
            // The value is optional: without one, set_theme receives an empty optional instead of
            // a theme name.
            w.set_theme(plugin_args::optional_string(args, "value"));
            return Json();
        });
        op("start_dragging", [](WebWindow& w, const Json&) { w.start_dragging(); return Json(); });
        // The badge count has no meaning on this desktop.
        op("set_badge_count", [](WebWindow&, const Json&) { return Json(); });
        value_command("primary_monitor", [](const Json&) {
            GdkDisplay* display = gdk_display_get_default();
            GdkMonitor* m = display ? gdk_display_get_primary_monitor(display) : nullptr;
            // GDK can report no primary monitor, so the first one stands in for it.
            if (!m && display && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
            auto info = gtk::monitor_info(m);
            return info ? info->to_json() : Json();
        });
        value_command("available_monitors", [](const Json&) {
            GdkDisplay* display = gdk_display_get_default();
            // Without a display the list is empty, so the page can loop over the answer without a
            // null check.
            return display ? monitors(display) : Json::array();
        });
        value_command("monitor_from_point", [](const Json& args) {
            GdkDisplay* display = gdk_display_get_default();
            if (!display) return Json();
            // The cast cuts off the fraction: 10.9 becomes 10.
            auto x = static_cast<int>(plugin_args::number(args, "x"));
            auto y = static_cast<int>(plugin_args::number(args, "y"));
            // For a point outside all monitors GDK picks one close to it, so the answer is not
            // proof that the point is on a screen.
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
    // Borrowed, and captured through `this` by the handlers, so the app must outlive the plugin.
    App::Impl& app_;
};

// A web view placed over part of a window's page (an embedded browser). It shows pages of any
// origin and so carries no bridge: nothing in it can call the program.
struct ChildWebview {
    // Also the key in the plugin's map. It may not equal a window's label, since commands look a
    // label up among both.
    std::string label;
    // Kept as text, not as a pointer, so it does not hold the window alive.
    std::string window_label;
    // Not owned: the window's overlay holds the widget. The pointer is good for as long as this
    // record is in the map, because the view's destroy signal removes the record.
    WebKitWebView* view = nullptr;
    double x = 0, y = 0, width = 0, height = 0;  // logical pixels within the window
};

std::string child_url(const std::string& url) {
    if (url.find("://") == std::string::npos) return std::string(kAppOrigin) + (url.empty() || url.front() != '/' ? "/" : "") + url;
    auto scheme = url.substr(0, url.find(':'));
    if (scheme != "http" && scheme != "https") throw PluginArgError("invalid args `url`: a web view shows http and https pages only");
    return url;
}

// Serves two kinds of web view under one set of commands. A label found in `children_` means a
// child view, handled here through GTK and WebKit. Otherwise the command falls back to the window
// that target finds, whose own web view fills it and goes by the window's label.
class WebviewPlugin : public CommandPlugin {
public:
    explicit WebviewPlugin(App::Impl& app) : app_(app) {
        command("create_webview_window",
                [this](const Invocation& call, const CommandScope&) { call.resolve(create(app_, call.args())); });
        command("create_webview", [this](const Invocation& call, const CommandScope&) {
            create_child(call.args());
            call.resolve(Json());
        });
        value_command("get_all_webviews", [this](const Json&) {
            Json out = Json::array();
            // A window's own web view is listed first, with the window's label in both fields;
            // child views follow with their own label and that of their window.
            for (const auto& label : app_.window_labels()) out.push_back(Json{{"label", label}, {"windowLabel", label}});
            for (const auto& [label, child] : children_) out.push_back(Json{{"label", label}, {"windowLabel", child.window_label}});
            return out;
        });
        command("webview_close", [this](const Invocation& call, const CommandScope&) {
            if (auto* child = find_child(call)) {
                // Destroying the widget runs the destroy handler set in create_child, which erases
                // the record. `child` dangles from here on and must not be used again.
                gtk_widget_destroy(GTK_WIDGET(child->view));
            } else if (auto err = target(app_, call)->close()) {
                throw PluginArgError(*err);
            }
            call.resolve(Json());
        });
        command("webview_size", [this](const Invocation& call, const CommandScope&) {
            if (auto* child = find_child(call)) {
                // The stored size is logical, and the answer is physical to match inner_size: a
                // width of 400.5 at scale 2 is reported as 801. It is the size last asked for, not
                // one measured from the widget.
                double scale = gtk_widget_get_scale_factor(GTK_WIDGET(child->view));
                call.resolve(Json{{"width", std::lround(child->width * scale)}, {"height", std::lround(child->height * scale)}});
                return;
            }
            call.resolve(size_json(target(app_, call)->inner_size()));
        });
        command("webview_position", [this](const Invocation& call, const CommandScope&) {
            if (auto* child = find_child(call)) {
                double scale = gtk_widget_get_scale_factor(GTK_WIDGET(child->view));
                call.resolve(Json{{"x", std::lround(child->x * scale)}, {"y", std::lround(child->y * scale)}});
                return;
            }
            // Called only for its check: it throws when the window is gone. The position itself is
            // fixed, as a window's own view starts at its top left corner.
            target(app_, call);
            call.resolve(Json{{"x", 0}, {"y", 0}});
        });
        command("set_webview_size", [this](const Invocation& call, const CommandScope&) {
            if (auto* child = find_child(call)) {
                // The view's own scale factor converts physical input, so the record stays in
                // logical pixels. It is changed only after both numbers were read; a bad argument
                // throws and leaves the old size.
                auto [w, h] = pair_value(call.args(), "width", "height", gtk_widget_get_scale_factor(GTK_WIDGET(child->view)));
                child->width = w;
                child->height = h;
                place(*child);
            } else {
                // A window's own web view fills it: the window takes the size.
                auto window = target(app_, call);
                auto [w, h] = pair_value(call.args(), "width", "height", window->scale_factor());
                window->set_logical_size(w, h);
            }
            call.resolve(Json());
        });
        command("set_webview_position", [this](const Invocation& call, const CommandScope&) {
            auto* child = find_child(call);
            // Only child views can move. Looking up the window first means that an unknown label
            // is reported as such and not as a view that cannot move.
            if (!child) {
                auto window = target(app_, call);
                throw PluginArgError("the web view of window `" + window->label() + "` fills its window and cannot move");
            }
            auto [x, y] = pair_value(call.args(), "x", "y", gtk_widget_get_scale_factor(GTK_WIDGET(child->view)));
            child->x = x;
            child->y = y;
            place(*child);
            call.resolve(Json());
        });
        command("internal_toggle_devtools", [this](const Invocation& call, const CommandScope&) {
            if (auto* child = find_child(call)) {
                WebKitWebInspector* inspector = webkit_web_view_get_inspector(child->view);
                // WebKit opens the inspector only when developer extras are on, so they are
                // enabled before it is shown.
                webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(child->view), TRUE);
                // An inspector that has a view of its own is taken to be open, and the toggle
                // closes it.
                if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
                else webkit_web_inspector_show(inspector);
            } else {
                target(app_, call)->toggle_devtools();
            }
            call.resolve(Json());
        });
    }
    std::string name() const override { return "webview"; }
    // Adds a Webview class and createWebview to pages that have the bridge; elsewhere the script
    // does nothing. Object.assign extends `window.__VEKO__.webview`, so that object must exist
    // before this runs. In createWebview `label` comes after the spread, so the parameter wins
    // over a label inside `options`.
    std::string init_script() const override {
        return R"JS(if (window.__VEKO__) { const i = window.__VEKO__.core.invoke;
  class Webview {
    constructor(label, windowLabel) { this.label = label; this.windowLabel = windowLabel; }
    setSize(value) { return i("plugin:webview|set_webview_size", { label: this.label, value }); }
    setPosition(value) { return i("plugin:webview|set_webview_position", { label: this.label, value }); }
    size() { return i("plugin:webview|webview_size", { label: this.label }); }
    position() { return i("plugin:webview|webview_position", { label: this.label }); }
    close() { return i("plugin:webview|webview_close", { label: this.label }); }
  }
  Object.assign(window.__VEKO__.webview, { Webview,
    createWebview: async (windowLabel, label, options = {}) => {
      await i("plugin:webview|create_webview", { windowLabel, options: { ...options, label } });
      return new Webview(label, windowLabel); } }); })JS";
    }

private:
    // Null means "not a child view": either no label was given or it belongs to none, and callers
    // then turn to target. The pointer leads into a std::map, so adding other children leaves it
    // valid; erasing this one does not.
    ChildWebview* find_child(const Invocation& call) {
        auto label = plugin_args::optional_string(call.args(), "label");
        if (!label) return nullptr;
        auto it = children_.find(*label);
        return it == children_.end() ? nullptr : &it->second;
    }

    // Checks the config, the window, the label and the address before it creates a widget, so a
    // refused call leaves the window as it was. Then it builds the view, connects its signals,
    // records it, and loads the page last, so that the handlers are in place for the first page.
    void create_child(const Json& args) {
        auto window_label = plugin_args::string(args, "windowLabel");
        const Json& options = args.contains("options") ? args["options"] : args;
        std::string error;
        auto config = WindowConfig::from_json(options, error);
        if (!config) throw PluginArgError(error);
        auto window = app_.window(window_label);
        if (!window || !window->alive()) throw PluginArgError("window not found: `" + window_label + "`");
        // Windows and child views share one set of labels. A duplicate would make commands reach
        // the child instead of the window, as children are looked up first.
        if (app_.window(config->label) || children_.count(config->label)) {
            throw PluginArgError("a webview with label `" + config->label + "` already exists");
        }
        auto url = child_url(config->url);
        // Not null, because the window was found alive just above. The first child view makes this
        // call move the window's own view into an overlay.
        auto* layout = layout_of(*window);
        // The view shares the app's web context. It starts with a floating reference, which the
        // overlay takes over when the view is added.
        WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context, nullptr));
        if (config->user_agent) webkit_settings_set_user_agent(webkit_web_view_get_settings(view), config->user_agent->c_str());
        if (config->transparent) {
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(view, &clear);
        }
        ChildWebview child{config->label, window_label, view, config->x.value_or(0), config->y.value_or(0), config->width,
                           config->height};
        // Start alignment on both axes keeps the overlay from stretching or centring the view, so
        // the margins set in place act as its x and y from the top left corner.
        gtk_widget_set_halign(GTK_WIDGET(view), GTK_ALIGN_START);
        gtk_widget_set_valign(GTK_WIDGET(view), GTK_ALIGN_START);
        gtk_overlay_add_overlay(GTK_OVERLAY(layout->overlay), GTK_WIDGET(view));
        // Links that ask for a new window open in the same view, by the rule of its first address (a
        // load from here is not held to the page's own limits, which keep web pages off local files);
        // nothing may use the camera or the microphone.
        g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView* v, WebKitNavigationAction* action, gpointer) -> GtkWidget* {
                             WebKitURIRequest* request = webkit_navigation_action_get_request(action);
                             const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
                             if (!uri) return nullptr;
                             auto scheme = scheme_of(uri);
                             if (scheme == "http" || scheme == "https" || origin_of(uri) == kAppOrigin) webkit_web_view_load_uri(v, uri);
                             // Null tells WebKit that no new view was made; the address, if
                             // allowed, is already loading in the existing one.
                             return nullptr;
                         }),
                         nullptr);
        g_signal_connect(view, "permission-request", G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* r, gpointer) -> gboolean {
                             webkit_permission_request_deny(r);
                             // TRUE marks the request as handled, so WebKit's default handling
                             // does not run after the denial.
                             return TRUE;
                         }),
                         nullptr);
        using Forget = std::pair<WebviewPlugin*, std::string>;
        // Keeps `children_` in step with GTK however the view ends, by webview_close or together
        // with its window. The handler gets its own copy of the label, freed when the signal is
        // disconnected, and a bare pointer to the plugin, which must therefore outlive the view.
        g_signal_connect_data(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                  auto* f = static_cast<Forget*>(data);
                                  f->first->children_.erase(f->second);
                              }),
                              new Forget(this, config->label), +[](gpointer data, GClosure*) { delete static_cast<Forget*>(data); },
                              GConnectFlags(0));
        // `stored` refers to the record inside the map, the one that later size and position
        // commands change.
        auto& stored = children_[config->label] = child;
        place(stored);
        gtk_widget_show(GTK_WIDGET(view));
        webkit_web_view_load_uri(view, url.c_str());
    }

    // Applies the record to the widget; call it after each change to the record. GTK's units are
    // logical pixels already, so no scale is applied. Values are rounded, 10.6 to 11, and a size
    // is at least 1: a width of 0.3 rounds to 0 and is raised to 1.
    static void place(const ChildWebview& child) {
        GtkWidget* w = GTK_WIDGET(child.view);
        gtk_widget_set_margin_start(w, static_cast<int>(std::lround(child.x)));
        gtk_widget_set_margin_top(w, static_cast<int>(std::lround(child.y)));
        gtk_widget_set_size_request(w, std::max(1, static_cast<int>(std::lround(child.width))),
                                    std::max(1, static_cast<int>(std::lround(child.height))));
    }

    App::Impl& app_;
    // Filled by create_child and emptied only by the views' destroy signal.
    std::map<std::string, ChildWebview> children_;
};

}  // namespace

// The caller shares ownership of the plugin, while the plugin only borrows `app`; the same holds
// for the next function.
std::shared_ptr<Plugin> make_window_plugin(App::Impl& app) { return std::make_shared<WindowPlugin>(app); }
std::shared_ptr<Plugin> make_webview_plugin(App::Impl& app) { return std::make_shared<WebviewPlugin>(app); }

}  // namespace veko::fw::plugins
