// The tray module: tray icons that pages make, held as resources (an icon goes with the resource
// that made it), with a menu, a tooltip and a title; clicks reach the page's channel as
// {type, id, position, rect, button, buttonState}.

#include <gtk/gtk.h>

#include <atomic>

#include "plugins/image/image_resource.h"
#include "plugins/window/window_plugin.h"
#include "runtime/main_thread.h"

namespace veko::fw::plugins {
namespace {

// The return after the switch gives a value outside the three cases a name as well.
const char* button_name(MouseButton b) {
    switch (b) {
        case MouseButton::Left: return "Left";
        case MouseButton::Right: return "Right";
        case MouseButton::Middle: return "Middle";
    }
    return "Left";
}

OrderedJson event_json(const TrayIconEvent& e) {
    OrderedJson out = OrderedJson::object();
    out["type"] = "Click";
    out["id"] = e.id;
    // In these nested braces a list of pairs that each start with a string becomes a JSON object,
    // here {"x": ..., "y": ...}.
    out["position"] = {{"x", e.x}, {"y", e.y}};
    out["rect"] = {{"position", {{"x", e.rect_position.x}, {"y", e.rect_position.y}}},
                   {"size", {{"width", e.rect_size.width}, {"height", e.rect_size.height}}}};
    out["button"] = button_name(e.button);
    out["buttonState"] = e.button_state == MouseButtonState::Down ? "Down" : "Up";
    return out;
}

// A page's handle on an icon. The one that made the icon removes it when it goes; one from
// get_by_id only refers to it.
struct TrayResource : Resource {
    TrayResource(App::Impl& a, std::string i, bool o) : app(a), id(std::move(i)), owner(o) {}
    void close() override {
        // Captures the application's address and a copy of the id, not this object, which may be
        // gone by the time the main thread gets to it. The result of remove is ignored, as the
        // icon may already have been taken away by remove_by_id.
        if (owner) MainThread::post([app = &app, id = id] { app->trays.remove(id); });
    }
    // Held by reference, and used again by the posted removal, so the application object must
    // outlive both.
    App::Impl& app;
    std::string id;
    bool owner;
};

// Icons live in app_.trays under a string id, and a page holds them through numbered TrayResource
// entries. "new" and "get_by_id" hand out such numbers, and the commands made with icon_op turn a
// number back into the id and act on the icon. Two resources can thus refer to one icon.
class TrayPlugin : public CommandPlugin {
public:
    explicit TrayPlugin(App::Impl& app) : app_(app) {
        command("new", [this](const Invocation& call, const CommandScope&) {
            // value returns a copy; binding it to a const reference keeps that copy alive to the
            // end of the handler.
            const Json& options = call.args().value("options", Json::object());
            if (!options.is_object()) throw PluginArgError("invalid args `options`: expected an object");
            TrayIconConfig config;
            static std::atomic<int> counter{0};
            // The type is tested through value first because indexing a const object with a
            // missing key is not allowed. Without a string id the icon gets "tray-icon-1", then
            // "tray-icon-2" and so on; the counter is static, so it is shared by all instances of
            // the plugin.
            config.id = options.value("id", Json()).is_string() ? options["id"].get<std::string>()
                                                                : "tray-icon-" + std::to_string(++counter);
            if (options.contains("icon") && !options["icon"].is_null()) config.icon = image_value(app_.resources(), call, options["icon"], "icon");
            config.tooltip = options.value("tooltip", Json()).is_string() ? options["tooltip"].get<std::string>() : "";
            config.title = options.value("title", Json()).is_string() ? options["title"].get<std::string>() : "";
            std::shared_ptr<Resource> menu;
            // Looked up before the icon is created, so that an exception here leaves no icon
            // behind.
            if (options.contains("menu") && !options["menu"].is_null()) menu = menu_arg(app_.resources(), call, options["menu"]);
            std::optional<Channel> channel;
            if (auto handler = call.args().value("handler", Json()); handler.is_string()) {
                // A handler that is not a string, or does not parse as a channel id, raises no
                // error; the icon then simply reports no clicks.
                if (auto n = Channel::parse_id(handler.get<std::string>())) channel = call.channel(*n);
            }
            // The callback keeps its own copy of the channel, since it runs long after this
            // handler has returned.
            if (channel) config.on_event = [channel](AppHandle&, const TrayIconEvent& e) { channel->send(event_json(e)); };
            // Copied now because config is moved away in the next step, and the id is still needed
            // for the menu, the resource and the answer.
            auto id = config.id;
            if (auto error = app_.trays.create(std::move(config))) throw PluginArgError(*error);
            // The menu is attached by id, so the icon has to exist first.
            if (menu) set_menu(id, menu);
            // menuOnLeftClick wins over showMenuOnLeftClick when both are given: false and true
            // give false. With neither, a left click opens the menu.
            bool on_left = options.value("menuOnLeftClick", options.value("showMenuOnLeftClick", true));
            (void)app_.trays.set_menu_on_left_click(id, on_left);
            // This resource owns the icon, so closing it removes the icon. The page gets [rid,
            // id], which TrayIcon.new unpacks in that order.
            auto rid = add_resource(app_.resources(), call, std::make_shared<TrayResource>(app_, id, true));
            call.resolve(OrderedJson::array({rid, id}));
        });
        command("get_by_id", [this](const Invocation& call, const CommandScope&) {
            auto id = plugin_args::string(call.args(), "id");
            if (!app_.trays.exists(id)) {
                // An unknown id is not an error here; the page's getById turns the null into a
                // null result.
                call.resolve(nullptr);
                return;
            }
            call.resolve(add_resource(app_.resources(), call, std::make_shared<TrayResource>(app_, id, false)));
        });
        command("remove_by_id", [this](const Invocation& call, const CommandScope&) {
            auto id = plugin_args::string(call.args(), "id");
            // Removes the icon whoever made it. Resources that refer to it stay in the table and
            // keep the id.
            if (!app_.trays.remove(id)) throw PluginArgError("tray icon not found: `" + id + "`");
            call.resolve(nullptr);
        });
        icon_op("set_icon", [this](const Invocation& call, const std::string& id) {
            // Stays empty when the icon is absent or null, and is passed on that way.
            std::optional<Image> icon;
            if (call.args().contains("icon") && !call.args()["icon"].is_null()) icon = image_arg(app_.resources(), call, "icon");
            return app_.trays.set_icon(id, icon);
        });
        // The return type is spelled out because the body only returns std::nullopt, from which
        // the compiler could not deduce OpResult.
        icon_op("set_menu", [this](const Invocation& call, const std::string& id) -> OpResult {
            const Json& value = call.args().value("menu", Json());
            set_menu(id, value.is_null() ? nullptr : menu_arg(app_.resources(), call, value));
            return std::nullopt;
        });
        icon_op("set_tooltip", [this](const Invocation& call, const std::string& id) {
            // An absent tooltip is passed on as an empty one.
            return app_.trays.set_tooltip(id, plugin_args::optional_string(call.args(), "tooltip").value_or(""));
        });
        icon_op("set_title", [this](const Invocation& call, const std::string& id) {
            return app_.trays.set_title(id, plugin_args::optional_string(call.args(), "title").value_or(""));
        });
        icon_op("set_visible", [this](const Invocation& call, const std::string& id) {
            return app_.trays.set_visible(id, plugin_args::boolean(call.args(), "visible"));
        });
        icon_op("set_show_menu_on_left_click", [this](const Invocation& call, const std::string& id) {
            return app_.trays.set_menu_on_left_click(id, plugin_args::boolean(call.args(), "onLeft"));
        });
        // Icons travel over the session bus as pixels: no files, no template images on this desktop.
        icon_op("set_temp_dir_path", [](const Invocation& call, const std::string&) -> OpResult {
            (void)plugin_args::optional_string(call.args(), "path");
            return std::nullopt;
        });
        icon_op("set_icon_as_template", [](const Invocation& call, const std::string&) -> OpResult {
            (void)plugin_args::boolean(call.args(), "asTemplate");
            return std::nullopt;
        });
    }

    std::string name() const override { return "tray"; }

    std::string init_script() const override {
        // action is taken out of the options because a function cannot be sent; a Channel around
        // it goes as the handler. A menu object is likewise reduced to [rid, kind]. close goes
        // through the resources plugin, so it removes the icon only for the object that made it,
        // not for one from getById.
        return R"JS(if (window.__VEKO__) { const i = window.__VEKO__.core.invoke; const Channel = window.__VEKO__.core.Channel;
  class TrayIcon { constructor(rid, id) { this.rid = rid; this.id = id; }
    static async new(options = {}) { const { action, ...rest } = options;
      if (rest.menu) rest.menu = [rest.menu.rid, rest.menu.kind || "Menu"];
      const [rid, id] = await i("plugin:tray|new", { options: rest, handler: action ? new Channel(action) : undefined });
      return new TrayIcon(rid, id); }
    static async getById(id) { const rid = await i("plugin:tray|get_by_id", { id }); return rid ? new TrayIcon(rid, id) : null; }
    static removeById(id) { return i("plugin:tray|remove_by_id", { id }); }
    setIcon(icon) { return i("plugin:tray|set_icon", { rid: this.rid, icon }); }
    setMenu(menu) { return i("plugin:tray|set_menu", { rid: this.rid, menu: menu ? [menu.rid, menu.kind || "Menu"] : null }); }
    setTooltip(tooltip) { return i("plugin:tray|set_tooltip", { rid: this.rid, tooltip }); }
    setTitle(title) { return i("plugin:tray|set_title", { rid: this.rid, title }); }
    setVisible(visible) { return i("plugin:tray|set_visible", { rid: this.rid, visible }); }
    setTempDirPath(path) { return i("plugin:tray|set_temp_dir_path", { rid: this.rid, path }); }
    setIconAsTemplate(asTemplate) { return i("plugin:tray|set_icon_as_template", { rid: this.rid, asTemplate }); }
    setShowMenuOnLeftClick(onLeft) { return i("plugin:tray|set_show_menu_on_left_click", { rid: this.rid, onLeft }); }
    close() { return i("plugin:resources|close", { rid: this.rid }); } }
  window.__VEKO__.tray = { TrayIcon }; })JS";
    }

private:
    // A command on the icon of the caller's resource "rid".
    void icon_op(std::string name, std::function<OpResult(const Invocation&, const std::string&)> body) {
        // body is captured by copy, since the command outlives this call. It returns an error
        // text, thrown here as the command's failure, or nothing, which answers null.
        command(std::move(name), [this, body](const Invocation& call, const CommandScope&) {
            auto tray = resource_arg<TrayResource>(app_.resources(), call);
            if (auto error = body(call, tray->id)) throw PluginArgError(*error);
            call.resolve(nullptr);
        });
    }

    void set_menu(const std::string& id, std::shared_ptr<Resource> menu) {
        tray::TrayHost::MenuPopup popup;
        // The callback shares ownership of the menu, so the menu stays usable after the page
        // closes its own number for it. Without a menu the popup stays empty, and passing that on
        // replaces the one set before.
        if (menu) popup = [menu](int x, int y) { popup_menu_on_screen(menu, x, y); };
        (void)app_.trays.set_menu(id, std::move(popup));
    }

    App::Impl& app_;
};

}  // namespace

std::shared_ptr<Plugin> make_tray_plugin(App::Impl& app) { return std::make_shared<TrayPlugin>(app); }

}  // namespace veko::fw::plugins
