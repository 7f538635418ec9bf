// The menu module: menus and their items, held by pages as resources, shown as a context menu
// (popup) or as a window's menu bar. Choosing an item sends its id to the channel given when the
// item was made.

#include <gtk/gtk.h>

#include <algorithm>
#include <functional>

#include "core/text.h"
#include "plugins/common/plugin_util.h"
#include "plugins/image/image_resource.h"
#include "plugins/window/layout.h"
#include "plugins/window/window_plugin.h"

namespace veko::fw::plugins {
namespace {

enum class Kind { Menu, Submenu, MenuItem, Predefined, Check, Icon };

// These names are also the ones pages send: kind_arg compares against them and Entry::ref returns
// them, so changing one changes both directions.
const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Menu: return "Menu";
        case Kind::Submenu: return "Submenu";
        case Kind::MenuItem: return "MenuItem";
        case Kind::Predefined: return "Predefined";
        case Kind::Check: return "Check";
        case Kind::Icon: return "Icon";
    }
    return "MenuItem";
}

Kind kind_arg(const Json& value) {
    if (value.is_string()) {
        // The match is exact, so "menu" is refused while "Menu" is accepted.
        for (Kind k : {Kind::Menu, Kind::Submenu, Kind::MenuItem, Kind::Predefined, Kind::Check, Kind::Icon}) {
            if (value.get<std::string>() == kind_name(k)) return k;
        }
    }
    throw PluginArgError("invalid args `kind`: unknown menu item kind " + value.dump());
}

// What each predefined item is called; its action is done by the program.
const std::map<std::string, std::string>& predefined_texts() {
    // An underscore marks the letter that GTK uses as the mnemonic. The keys are the names that
    // make accepts and that activate compares against.
    static const std::map<std::string, std::string> texts = {
        {"Separator", ""},       {"Copy", "_Copy"},         {"Cut", "Cu_t"},          {"Paste", "_Paste"},
        {"SelectAll", "Select _All"}, {"Undo", "_Undo"},    {"Redo", "_Redo"},        {"Minimize", "Mi_nimize"},
        {"Maximize", "Ma_ximize"}, {"Fullscreen", "_Fullscreen"}, {"Hide", "_Hide"}, {"HideOthers", "Hide _Others"},
        {"ShowAll", "Show _All"}, {"CloseWindow", "_Close Window"}, {"Quit", "_Quit"}, {"About", "_About"},
        {"Services", "Services"}, {"BringAllToFront", "Bring All to Front"}};
    return texts;
}

// One menu or item, independent of any widget. The resource table, parent menus and bars_ share
// ownership, so an entry can sit in several menus and stays alive while one of them holds it.
// Widgets are built from it and hold only weak references.
struct Entry : Resource {
    Kind kind = Kind::MenuItem;
    ResourceId rid = 0;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::string accelerator;
    std::optional<Image> icon;
    // Empty for ordinary items; activate uses that to choose between sending the id and doing a
    // built-in action.
    std::string predefined;
    std::vector<std::shared_ptr<Entry>> items;
    // Without a channel, choosing an ordinary item sends nothing.
    std::optional<Channel> handler;

    bool is_container() const { return kind == Kind::Menu || kind == Kind::Submenu; }
    Json ref() const { return Json::array({rid, id, kind_name(kind)}); }
};

class MenuPlugin;
MenuPlugin* g_menus = nullptr;  // the application's, for the tray's menus

class MenuPlugin : public CommandPlugin {
public:
    ~MenuPlugin() override {
        // Cleared only if it still points here, so destroying an older plugin does not forget a
        // newer one.
        if (g_menus == this) g_menus = nullptr;
    }
    explicit MenuPlugin(App::Impl& app) : app_(app) {
        g_menus = this;
        command("new", [this](const Invocation& call, const CommandScope&) {
            auto kind = kind_arg(plugin_args::require(call.args(), "kind"));
            // Missing options count as an empty object, but an explicit null is passed on and make
            // refuses it.
            auto entry = make(call, kind, call.args().value("options", Json::object()), call.args().value("handler", Json()));
            call.resolve(Json::array({entry->rid, entry->id}));
        });
        // Each submenu and item becomes a resource of the caller too. Only the top menu is
        // answered; the rest can be reached through "items". No channel is needed, since
        // predefined items act by themselves.
        command("create_default", [this](const Invocation& call, const CommandScope&) {
            auto menu = make(call, Kind::Menu, Json::object(), Json());
            auto edit = make(call, Kind::Submenu, Json{{"text", "_Edit"}}, Json());
            for (const char* p : {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "SelectAll"}) {
                edit->items.push_back(make(call, Kind::Predefined, Json{{"item", p}}, Json()));
            }
            auto window = make(call, Kind::Submenu, Json{{"text", "_Window"}}, Json());
            for (const char* p : {"Minimize", "Maximize", "Separator", "CloseWindow"}) {
                window->items.push_back(make(call, Kind::Predefined, Json{{"item", p}}, Json()));
            }
            menu->items = {edit, window};
            call.resolve(Json::array({menu->rid, menu->id}));
        });
        // Shared by the commands that work on a list of items: it finds the caller's entry and
        // refuses kinds that cannot hold any.
        auto container = [this](const Invocation& call) {
            auto entry = resource_arg<Entry>(*table_, call);
            if (!entry->is_container()) throw PluginArgError("a menu item of kind " + std::string(kind_name(entry->kind)) + " holds no items");
            return entry;
        };
        command("append", [this, container](const Invocation& call, const CommandScope&) {
            auto menu = container(call);
            // The whole list is resolved before the first item is added, so a bad item throws
            // while the menu is still unchanged.
            for (auto& item : items_arg(call)) menu->items.push_back(item);
            refresh();
            call.resolve(nullptr);
        });
        command("prepend", [this, container](const Invocation& call, const CommandScope&) {
            auto menu = container(call);
            auto items = items_arg(call);
            menu->items.insert(menu->items.begin(), items.begin(), items.end());
            refresh();
            call.resolve(nullptr);
        });
        command("insert", [this, container](const Invocation& call, const CommandScope&) {
            auto menu = container(call);
            // The size itself is allowed and means the end: a menu of 3 items takes 0 to 3. The
            // check comes before items_arg, so a bad position creates no new items.
            auto position = plugin_args::integer(call.args(), "position", 0, static_cast<std::int64_t>(menu->items.size()));
            auto items = items_arg(call);
            menu->items.insert(menu->items.begin() + position, items.begin(), items.end());
            refresh();
            call.resolve(nullptr);
        });
        command("remove", [this, container](const Invocation& call, const CommandScope&) {
            auto menu = container(call);
            const Json& item = plugin_args::require(call.args(), "item");
            // The item may be given as its number or as the [rid, kind, ...] form, of which only
            // the first element is read.
            auto target = caller_resource<Entry>(*table_, call, item.is_array() && !item.empty() ? item[0] : item);
            // Entries are compared by identity, and only the first occurrence is removed if the
            // same one was added twice.
            auto it = std::find(menu->items.begin(), menu->items.end(), target);
            if (it == menu->items.end()) throw PluginArgError("the item is not in this menu");
            menu->items.erase(it);
            refresh();
            call.resolve(nullptr);
        });
        command("remove_at", [this, container](const Invocation& call, const CommandScope&) {
            auto menu = container(call);
            auto position = plugin_args::integer(call.args(), "position", 0, INT32_MAX);
            // A position past the end is not an error here; it answers null.
            if (static_cast<std::size_t>(position) >= menu->items.size()) {
                call.resolve(nullptr);
                return;
            }
            // This copy keeps the entry alive after the erase, so it can still be described in the
            // answer.
            auto removed = menu->items[static_cast<std::size_t>(position)];
            menu->items.erase(menu->items.begin() + position);
            refresh();
            call.resolve(removed->ref());
        });
        command("items", [this, container](const Invocation& call, const CommandScope&) {
            Json out = Json::array();
            for (const auto& item : container(call)->items) out.push_back(item->ref());
            call.resolve(out);
        });
        command("get", [this, container](const Invocation& call, const CommandScope&) {
            auto id = plugin_args::string(call.args(), "id");
            // Searches depth first and returns the first match: a submenu's contents come before
            // its later siblings. The starting menu's own id is not compared. A std::function is
            // used because the lambda has to call itself.
            std::function<std::shared_ptr<Entry>(const Entry&)> find = [&](const Entry& e) -> std::shared_ptr<Entry> {
                for (const auto& item : e.items) {
                    if (item->id == id) return item;
                    if (auto inner = find(*item)) return inner;
                }
                return nullptr;
            };
            auto found = find(*container(call));
            call.resolve(found ? found->ref() : Json());
        });
        // Wraps a small body as a command on one entry. Bars are rebuilt after the body, including
        // for plain reads, and a body that throws skips both the rebuild and the answer.
        auto item_op = [this](const char* name, std::function<Json(Entry&, const Json&)> body) {
            command(name, [this, body](const Invocation& call, const CommandScope&) {
                auto entry = resource_arg<Entry>(*table_, call);
                auto answer = body(*entry, call.args());
                refresh();
                call.resolve(answer);
            });
        };
        item_op("text", [](Entry& e, const Json&) { return Json(e.text); });
        item_op("set_text", [](Entry& e, const Json& a) {
            e.text = plugin_args::string(a, "text");
            return Json();
        });
        item_op("is_enabled", [](Entry& e, const Json&) { return Json(e.enabled); });
        item_op("set_enabled", [](Entry& e, const Json& a) {
            e.enabled = plugin_args::boolean(a, "enabled");
            return Json();
        });
        item_op("is_checked", [](Entry& e, const Json&) {
            if (e.kind != Kind::Check) throw PluginArgError("only a check item has a checked state");
            return Json(e.checked);
        });
        item_op("set_checked", [](Entry& e, const Json& a) {
            // Checked before the state is touched, so the other kinds keep the value they were
            // made with.
            if (e.kind != Kind::Check) throw PluginArgError("only a check item has a checked state");
            e.checked = plugin_args::boolean(a, "checked");
            return Json();
        });
        item_op("set_accelerator", [](Entry& e, const Json& a) {
            // A missing accelerator is stored as empty, which shell_append treats as having none.
            e.accelerator = plugin_args::optional_string(a, "accelerator").value_or("");
            return Json();
        });
        command("set_icon", [this](const Invocation& call, const CommandScope&) {
            auto entry = resource_arg<Entry>(*table_, call);
            // A missing or null icon takes the current one away; other values go through the
            // shared image argument rules.
            if (call.args().contains("icon") && !call.args()["icon"].is_null()) entry->icon = image_arg(*table_, call, "icon");
            else entry->icon.reset();
            refresh();
            call.resolve(nullptr);
        });
        command("popup", [this, container](const Invocation& call, const CommandScope&) {
            auto menu = container(call);
            // Without a label the menu opens in the window that made the call.
            auto label = plugin_args::optional_string(call.args(), "window").value_or(call.window_label());
            auto window = app_.window(label);
            if (!window || !window->alive()) throw PluginArgError("window not found: `" + label + "`");
            // The widgets are a snapshot: refresh rebuilds only menu bars, so later changes to the
            // entries do not alter a popup that is already open.
            GtkWidget* gtk_menu = context_menu(*menu, label);
            gtk_menu_attach_to_widget(GTK_MENU(gtk_menu), GTK_WIDGET(window->view()), nullptr);
            gtk_widget_show_all(gtk_menu);
            // value returns a temporary; binding it to a const reference keeps it alive to the end
            // of the handler.
            const Json& at = call.args().value("at", Json());
            if (at.is_object()) {
                // The point is relative to the web view and loses its fraction, so 10.9 becomes
                // 10. The rectangle is a single pixel, and the two north-west gravities put the
                // menu's top left corner on it.
                GdkRectangle rect{static_cast<int>(plugin_args::number(at, "x")), static_cast<int>(plugin_args::number(at, "y")), 1, 1};
                gtk_menu_popup_at_rect(GTK_MENU(gtk_menu), gtk_widget_get_window(GTK_WIDGET(window->view())), &rect,
                                       GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
            } else {
                // With no event given, GTK uses the current one to find the pointer.
                gtk_menu_popup_at_pointer(GTK_MENU(gtk_menu), nullptr);
            }
            call.resolve(nullptr);
        });
        command("set_as_window_menu", [this, container](const Invocation& call, const CommandScope&) {
            auto menu = container(call);
            auto label = plugin_args::optional_string(call.args(), "window").value_or(call.window_label());
            set_menubar(label, menu);
            call.resolve(nullptr);
        });
        // The desktop has no menu of the application itself: every window shows it.
        command("set_as_app_menu", [this, container](const Invocation& call, const CommandScope&) {
            auto menu = container(call);
            // Each window gets widgets of its own, but the bars share one entry, so one change to
            // the menu shows in all of them after refresh.
            for (const auto& label : app_.window_labels()) set_menubar(label, menu);
            call.resolve(nullptr);
        });
        // Menus of another desktop's application bar; nothing to do here.
        value_command("set_as_help_menu_for_nsapp", [](const Json&) { return Json(); });
        value_command("set_as_windows_menu_for_nsapp", [](const Json&) { return Json(); });
    }

    std::string name() const override { return "menu"; }

    // A context menu at a point of the screen; items that act on a window find none.
    void popup_on_screen(const Entry& menu, int x, int y) {
        // The empty label is what activate later uses to look for a window.
        GtkWidget* gtk_menu = context_menu(menu, "");
        gtk_widget_show_all(gtk_menu);
        GdkWindow* root = gdk_get_default_root_window();
        int scale = std::max(1, gdk_window_get_scale_factor(root));
        // The given coordinates are divided by the scale factor to get GTK's units: 300 at scale 2
        // becomes 150. The lower bound of 1 above rules out a division by zero.
        GdkRectangle rect{x / scale, y / scale, 1, 1};
        gtk_menu_popup_at_rect(GTK_MENU(gtk_menu), root, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    }

    std::optional<std::string> setup(AppHandle& app, const AppContext&) override {
        table_ = &app.resources();
        return std::nullopt;
    }

private:
    // Builds an entry from page options and registers it as a resource of the caller. The steps
    // are ordered: the entry's own options are checked first, then the entry gets its number, then
    // its id, which may depend on that number, and last its children.
    std::shared_ptr<Entry> make(const Invocation& call, Kind kind, const Json& options, const Json& handler) {
        if (!options.is_object()) throw PluginArgError("invalid args `options`: expected an object");
        auto entry = std::make_shared<Entry>();
        entry->kind = kind;
        // A key that is present with the wrong type makes value throw; the defaults cover only
        // missing keys.
        entry->text = options.value("text", std::string());
        entry->enabled = options.value("enabled", true);
        entry->checked = options.value("checked", false);
        entry->accelerator = options.value("accelerator", std::string());
        if (kind == Kind::Predefined) {
            const Json& item = plugin_args::require(options, "item");
            // The item is a name, or an object whose first key is the name: {"About": {}} gives
            // "About". Other forms give an empty name, which the table does not hold, so they are
            // refused below.
            auto name = item.is_string() ? item.get<std::string>() : item.is_object() && !item.empty() ? item.begin().key() : "";
            auto known = predefined_texts().find(name);
            if (known == predefined_texts().end()) throw PluginArgError("invalid args `item`: unknown predefined item " + item.dump());
            entry->predefined = name;
            // A text given by the page wins over the standard one. A separator stays empty either
            // way.
            if (entry->text.empty()) entry->text = known->second;
        }
        if (options.contains("icon") && !options["icon"].is_null()) entry->icon = image_value(*table_, call, options["icon"], "icon");
        if (handler.is_string()) {
            // A string that is not a channel id is ignored, leaving the entry without a handler.
            if (auto id = Channel::parse_id(handler.get<std::string>())) entry->handler = call.channel(*id);
        }
        // Registered only after the checks above, so an entry refused by them never takes a
        // number.
        entry->rid = add_resource(*table_, call, entry);
        // An id that is missing or not a string is replaced by the number as text: resource 7 gets
        // "7".
        entry->id = options.value("id", Json()).is_string() ? options["id"].get<std::string>() : std::to_string(entry->rid);
        // Items given for a kind that is not a container are ignored.
        if (entry->is_container() && options.contains("items")) entry->items = items_of(call, options["items"], entry->handler);
        return entry;
    }

    // Items given as [rid, kind] of existing items, or as options of new ones (with a "kind",
    // MenuItem by default); new ones share the parent's channel.
    std::vector<std::shared_ptr<Entry>> items_arg(const Invocation& call) {
        return items_of(call, plugin_args::require(call.args(), "items"), std::nullopt);
    }
    std::vector<std::shared_ptr<Entry>> items_of(const Invocation& call, const Json& list, std::optional<Channel> handler) {
        if (!list.is_array()) throw PluginArgError("invalid args `items`: expected a list");
        std::vector<std::shared_ptr<Entry>> out;
        for (const auto& item : list) {
            if (item.is_array() && !item.empty()) {
                // An existing item is shared, not copied, and keeps its own channel.
                out.push_back(caller_resource<Entry>(*table_, call, item[0]));
            } else if (item.is_object()) {
                // An explicit kind wins; otherwise the presence of "item" means a predefined item,
                // so {"item": "Copy"} needs no kind.
                auto kind = item.contains("kind") ? kind_arg(item["kind"]) : item.contains("item") ? Kind::Predefined : Kind::MenuItem;
                auto entry = make(call, kind, item, Json());
                if (!entry->handler) entry->handler = handler;
                out.push_back(entry);
            } else {
                throw PluginArgError("invalid args `items`: expected [rid, kind] or item options");
            }
        }
        return out;
    }

    // A menu to pop up once; it goes when it closes.
    GtkWidget* context_menu(const Entry& menu, const std::string& window_label) {
        // The label is stored with each item's activation, so a choice made later still knows
        // which window it belongs to.
        GtkWidget* gtk_menu = gtk_menu_new();
        fill(GTK_MENU_SHELL(gtk_menu), menu, window_label);
        g_signal_connect(gtk_menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                             // GTK deactivates a menu before it activates the chosen item.
                             // Destroying the menu right here would take the item away first, so
                             // it waits for the idle callback, which runs once.
                             g_idle_add(+[](gpointer w) -> gboolean {
                                 gtk_widget_destroy(GTK_WIDGET(w));
                                 return G_SOURCE_REMOVE;
                             }, m);
                         }),
                         nullptr);
        return gtk_menu;
    }

    // Together with shell_append this walks the tree: fill goes through one level, and
    // shell_append calls it again for each container.
    void fill(GtkMenuShell* shell, const Entry& menu, const std::string& window_label) {
        for (const auto& item : menu.items) shell_append(shell, item, window_label);
    }

    void shell_append(GtkMenuShell* shell, const std::shared_ptr<Entry>& item, const std::string& window_label) {
        GtkWidget* widget;
        // Separators are tested first because their kind is Predefined, which would otherwise get
        // a text item.
        if (item->predefined == "Separator") {
            widget = gtk_separator_menu_item_new();
        } else if (item->kind == Kind::Check) {
            widget = gtk_check_menu_item_new_with_mnemonic(display_text(item->text).c_str());
            // Setting the state can itself emit "activate". It must stay ahead of the connection
            // below, or building a checked item would send its id as if the user had chosen it.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item->checked);
        } else {
            widget = gtk_menu_item_new_with_mnemonic(display_text(item->text).c_str());
        }
        gtk_widget_set_sensitive(widget, item->enabled);
        if (!item->accelerator.empty()) {
            // Only labels that can show an accelerator get one; a separator has no such child.
            if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget)); child && GTK_IS_ACCEL_LABEL(child)) {
                guint key = 0;
                GdkModifierType mods{};
                gtk_accelerator_parse(item->accelerator.c_str(), &key, &mods);
                // Key 0 means the text could not be parsed, and nothing is shown. This only draws
                // the shortcut beside the text; it does not bind the key.
                if (key) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), key, mods);
            }
        }
        // Containers get a submenu and no activation handler, so opening one sends nothing.
        if (item->is_container()) {
            GtkWidget* sub = gtk_menu_new();
            fill(GTK_MENU_SHELL(sub), *item, window_label);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
        } else if (item->predefined != "Separator") {
            struct Activation {
                MenuPlugin* self;
                // Weak, because a widget may still exist when its entry is gone; choosing it then
                // does nothing.
                std::weak_ptr<Entry> entry;
                std::string window;
            };
            // GLib owns the Activation and deletes it through the notify function when the handler
            // is disconnected, which includes the end of the widget.
            g_signal_connect_data(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer data) {
                                      auto* a = static_cast<Activation*>(data);
                                      auto entry = a->entry.lock();
                                      if (!entry) return;
                                      // GTK has already switched the mark when this runs, so the
                                      // new state is read back. It must reach the entry, since
                                      // "is_checked" answers from there and rebuilt widgets start
                                      // from it.
                                      if (entry->kind == Kind::Check) entry->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w));
                                      a->self->activate(*entry, a->window);
                                  }),
                                  new Activation{this, item, window_label},
                                  +[](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
        }
        gtk_menu_shell_append(shell, widget);
    }

    void activate(const Entry& item, const std::string& window_label) {
        // Ordinary items only report their id, and the page decides what it means.
        if (item.predefined.empty()) {
            if (item.handler) item.handler->send(OrderedJson(item.id));
            return;
        }
        auto window = app_.window(window_label);
        // Comes before the window check, so Quit also works from a menu opened without a window.
        if (item.predefined == "Quit") {
            app_.exit(0);
            return;
        }
        if (!window || !window->alive()) return;
        // Built on first use and then kept. These actions are carried out by WebKit in the
        // window's web view, so they apply to what is focused or selected in the page.
        static const std::map<std::string, const char*> editing = {
            {"Copy", WEBKIT_EDITING_COMMAND_COPY}, {"Cut", WEBKIT_EDITING_COMMAND_CUT}, {"Paste", WEBKIT_EDITING_COMMAND_PASTE},
            {"SelectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL}, {"Undo", WEBKIT_EDITING_COMMAND_UNDO},
            {"Redo", WEBKIT_EDITING_COMMAND_REDO}};
        if (auto it = editing.find(item.predefined); it != editing.end()) {
            webkit_web_view_execute_editing_command(window->view(), it->second);
        } else if (item.predefined == "Minimize") {
            window->minimize();
        } else if (item.predefined == "Maximize") {
            // Choosing the item again reverses it; Fullscreen below works the same way.
            window->maximize(!window->is_maximized());
        } else if (item.predefined == "Fullscreen") {
            window->set_fullscreen(!window->is_fullscreen());
        } else if (item.predefined == "Hide") {
            (void)window->hide();
        } else if (item.predefined == "CloseWindow") {
            (void)window->close();
        }
    }

    // Builds a fresh bar for one window, replacing the one it has. Callers must not keep pointers
    // to the old bar or its items, because refresh comes through here as well.
    void set_menubar(const std::string& label, const std::shared_ptr<Entry>& menu) {
        auto window = app_.window(label);
        if (!window || !window->alive()) throw PluginArgError("window not found: `" + label + "`");
        auto* layout = layout_of(*window);
        // Destroying the bar also takes it out of its box, and the stored pointer is replaced at
        // once.
        if (layout->menubar) gtk_widget_destroy(layout->menubar);
        layout->menubar = gtk_menu_bar_new();
        fill(GTK_MENU_SHELL(layout->menubar), *menu, label);
        gtk_box_pack_start(GTK_BOX(layout->box), layout->menubar, FALSE, FALSE, 0);
        gtk_widget_show_all(layout->menubar);
        // Remembered so that refresh can rebuild the bar. The stored pointer also keeps the menu
        // alive if the page lets go of its resource.
        bars_[label] = menu;
    }

    // Menu bars follow changes of their menus.
    void refresh() {
        // Rebuilds the bar of each remembered window, whichever menu changed, and forgets windows
        // that are gone. Without that pruning set_menubar would throw for a closed window and fail
        // the command that called refresh.
        for (auto it = bars_.begin(); it != bars_.end();) {
            auto window = app_.window(it->first);
            if (!window || !window->alive()) {
                it = bars_.erase(it);
                continue;
            }
            auto menu = it->second;
            // The label and menu are copied and the iterator moved on before set_menubar writes to
            // the same map. That write assigns to an existing key, so the iterator stays valid.
            auto label = it->first;
            ++it;
            set_menubar(label, menu);
        }
    }

    App::Impl& app_;
    ResourceTable* table_ = nullptr;
    std::map<std::string, std::shared_ptr<Entry>> bars_;
};

}  // namespace

std::shared_ptr<Plugin> make_menu_plugin(App::Impl& app) { return std::make_shared<MenuPlugin>(app); }

// Returns the entry as a plain Resource, because Entry is local to this code. A caller holds it
// and passes it back to popup_menu_on_screen, which restores the type.
std::shared_ptr<Resource> menu_arg(const ResourceTable& table, const Invocation& call, const Json& value) {
    auto entry = caller_resource<Entry>(table, call, value.is_array() && !value.empty() ? value[0] : value);
    if (!entry->is_container()) throw PluginArgError("invalid args `menu`: not a menu");
    return entry;
}

void popup_menu_on_screen(const std::shared_ptr<Resource>& menu, int x, int y) {
    auto entry = std::dynamic_pointer_cast<Entry>(menu);
    // Nothing happens for a null pointer, for a resource of another type, or when no menu plugin
    // exists.
    if (entry && g_menus) g_menus->popup_on_screen(*entry, x, y);
}

}  // namespace veko::fw::plugins
