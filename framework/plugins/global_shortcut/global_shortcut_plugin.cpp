// "global-shortcut": keyboard shortcuts grabbed on the X11 root window (keybinder), so they reach
// the program whichever window has the focus. A press goes to the channel the page registered
// with. Without X11 (a Wayland session) registering fails with a clear error.

#include <gtk/gtk.h>
#include <keybinder.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

#include "core/text.h"
#include "log/log.h"
#include "plugins/desktop.h"

namespace veko::fw::plugins {
namespace {

// The key name GTK knows for a key as pages write it ("H", "F5", "Space", "ArrowUp", "=", ...).
std::string key_name(const std::string& key) {
    // The lookup uses the lowered name, so a new entry needs a lower-case key or it is never
    // found. The values must be spelled as GTK spells its key names, capitals included.
    static const std::map<std::string, std::string> names = {
        {"space", "space"},       {"enter", "Return"},      {"return", "Return"},     {"tab", "Tab"},
        {"escape", "Escape"},     {"esc", "Escape"},        {"backspace", "BackSpace"}, {"delete", "Delete"},
        {"insert", "Insert"},     {"home", "Home"},         {"end", "End"},           {"pageup", "Page_Up"},
        {"pagedown", "Page_Down"}, {"up", "Up"},            {"down", "Down"},         {"left", "Left"},
        {"right", "Right"},       {"arrowup", "Up"},        {"arrowdown", "Down"},    {"arrowleft", "Left"},
        {"arrowright", "Right"},  {"plus", "plus"},         {"minus", "minus"},       {"printscreen", "Print"},
        {"-", "minus"},           {"=", "equal"},           {",", "comma"},           {".", "period"},
        {"/", "slash"},           {";", "semicolon"},       {"'", "apostrophe"},      {"[", "bracketleft"},
        {"]", "bracketright"},    {"\\", "backslash"},      {"`", "grave"}};
    auto l = to_lower(key);
    if (auto it = names.find(l); it != names.end()) return it->second;
    // A single letter or digit is its own GTK name once lowered, so "H" gives "h".
    if (l.size() == 1 && std::isalnum(static_cast<unsigned char>(l[0]))) return l;
    // Browser key codes are accepted too: "KeyH" is lowered to "keyh" and gives "h", and on the
    // next line "Digit5" gives "5". The exact lengths keep longer names that merely start the same
    // way out of these rules.
    if (l.size() == 4 && l.rfind("key", 0) == 0 && std::isalpha(static_cast<unsigned char>(l[3]))) return l.substr(3);
    if (l.size() == 6 && l.rfind("digit", 0) == 0 && std::isdigit(static_cast<unsigned char>(l[5]))) return l.substr(5);
    // "f5" becomes "F5", as GTK writes it. A lone "f" has been taken as a letter above and does
    // not get here.
    if (l.size() >= 2 && l[0] == 'f' && std::all_of(l.begin() + 1, l.end(), ::isdigit)) return "F" + l.substr(1);
    // Other names go on as the page wrote them, because GTK's key names are case-sensitive;
    // accelerator refuses those GTK does not know.
    return key;
}

// "Ctrl+Alt+H" -> "<Control><Alt>h", checked with GTK's own parser; throws for a bad shortcut.
std::string accelerator(const std::string& shortcut) {
    std::vector<std::string> parts;
    std::stringstream in(shortcut);
    // The key is the last part and everything before it is a modifier. "Ctrl++" splits into "Ctrl"
    // and an empty part, because getline reports the empty text between the two plus signs but
    // nothing after the last one.
    for (std::string part; std::getline(in, part, '+');) {
        part.erase(0, part.find_first_not_of(" \t"));
        part.erase(part.find_last_not_of(" \t") + 1);
        if (part.empty()) part = "+";  // "Ctrl++" names the plus key
        parts.push_back(part);
    }
    if (parts.empty()) throw PluginArgError("invalid shortcut `" + shortcut + "`");
    std::string mods;
    // The bound is written i + 1 < size so that the last part, the key, is left out; a shortcut of
    // one part has no modifiers.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto m = to_lower(parts[i]);
        if (m == "ctrl" || m == "control" || m == "commandorcontrol" || m == "cmdorctrl" || m == "cmdorcontrol") mods += "<Control>";
        else if (m == "alt" || m == "option") mods += "<Alt>";
        else if (m == "shift") mods += "<Shift>";
        else if (m == "super" || m == "meta" || m == "cmd" || m == "command") mods += "<Super>";
        else throw PluginArgError("invalid shortcut `" + shortcut + "`: unknown modifier `" + parts[i] + "`");
    }
    auto key = parts.back() == "+" ? std::string("plus") : key_name(parts.back());
    guint keyval = 0;
    GdkModifierType mask{};
    // GTK reports a text it cannot parse by leaving the key value at 0, which is the test below.
    gtk_accelerator_parse((mods + key).c_str(), &keyval, &mask);
    if (keyval == 0) throw PluginArgError("invalid shortcut `" + shortcut + "`: unknown key `" + parts.back() + "`");
    // The name is written back from the parsed value, so different spellings of one shortcut end
    // up as the same text: "Ctrl+Alt+H" and "alt+control+h" are one key in registered_. Lookups
    // and removals depend on this. GTK allocates the name, hence the copy and g_free.
    gchar* name = gtk_accelerator_name(keyval, mask);
    std::string out = name;
    g_free(name);
    return out;
}

// One grabbed shortcut and the page that hears it. The label and page_id tell drop_stale whether
// that page still exists; id links the entry to ids_ and to the Binding that keybinder holds, and
// is also sent with each press.
struct Registration {
    std::string shortcut;  // as the page wrote it
    std::string label;
    std::uint64_t page_id;
    Channel channel;
    std::uint64_t id;
};

class GlobalShortcutPlugin : public CommandPlugin {
public:
    GlobalShortcutPlugin() {
        command("register", [this](const Invocation& call, const CommandScope&) {
            call.resolve(add(call, shortcuts(call.args())));
        });
        command("register_all", [this](const Invocation& call, const CommandScope&) {
            call.resolve(add(call, shortcuts(call.args())));
        });
        command("unregister", [this](const Invocation& call, const CommandScope&) {
            // Going through accelerator lets a page unregister with another spelling than it
            // registered with. A name that is not registered is passed over by remove, but an
            // invalid one throws and leaves the names before it already removed.
            for (const auto& s : shortcuts(call.args())) remove(accelerator(s));
            call.resolve(nullptr);
        });
        command("unregister_all", [this](const Invocation& call, const CommandScope&) {
            // The names are copied first because remove erases from registered_, which would
            // invalidate the iterator of a loop over it. The map holds the shortcuts of all pages,
            // so this clears more than the caller's own.
            std::vector<std::string> all;
            for (const auto& [accel, r] : registered_) all.push_back(accel);
            for (const auto& accel : all) remove(accel);
            call.resolve(nullptr);
        });
        command("is_registered", [this](const Invocation& call, const CommandScope&) {
            auto accel = accelerator(plugin_args::string(call.args(), "shortcut"));
            call.resolve(registered_.count(accel) > 0);
        });
    }

    ~GlobalShortcutPlugin() override {
        // The grabs point back to this object through their Bindings, so they must be released
        // before it goes. With nothing registered, as in a session without X11, keybinder is not
        // called here.
        for (const auto& [accel, r] : registered_) keybinder_unbind_all(accel.c_str());
    }

    std::string name() const override { return "global-shortcut"; }

    std::optional<std::string> setup(AppHandle& app, const AppContext&) override {
        app_ = &app;
        // A session without X11 does not stop the program from starting: setup still succeeds, and
        // add reports the problem when a page tries to register.
        if (keybinder_supported()) {
            keybinder_init();
            // Matched by key and the modifiers held: translated ("cooked") presses turn Shift+k into
            // K with Shift consumed, which then never equals the "<Shift>k" that was grabbed.
            keybinder_set_use_cooked_accelerators(FALSE);
        }
        return std::nullopt;
    }

    std::string init_script() const override {
        return R"JS(if (window.__VEKO__) { const i = window.__VEKO__.core.invoke; const Channel = window.__VEKO__.core.Channel;
  const handler = (fn) => new Channel((event) => fn(event));
  window.__VEKO__.globalShortcut = {
    register: (shortcuts, fn) => i("plugin:global-shortcut|register", { shortcuts: Array.isArray(shortcuts) ? shortcuts : [shortcuts], handler: handler(fn) }),
    registerAll: (shortcuts, fn) => i("plugin:global-shortcut|register_all", { shortcuts, handler: handler(fn) }),
    unregister: (shortcuts) => i("plugin:global-shortcut|unregister", { shortcuts: Array.isArray(shortcuts) ? shortcuts : [shortcuts] }),
    unregisterAll: () => i("plugin:global-shortcut|unregister_all"),
    isRegistered: (shortcut) => i("plugin:global-shortcut|is_registered", { shortcut }) }; })JS";
    }

private:
    // Reads both argument forms, "shortcut" as one text and "shortcuts" as a text or a list, and
    // joins them if both are given. An empty result is an error, so callers have at least one
    // entry to work on.
    static std::vector<std::string> shortcuts(const Json& args) {
        std::vector<std::string> out;
        if (args.contains("shortcut") && args["shortcut"].is_string()) out.push_back(args["shortcut"].get<std::string>());
        if (args.contains("shortcuts")) {
            const Json& list = args["shortcuts"];
            if (list.is_string()) out.push_back(list.get<std::string>());
            else if (list.is_array()) {
                for (const auto& s : list) {
                    if (!s.is_string()) throw PluginArgError("invalid args `shortcuts`: expected a list of shortcuts");
                    out.push_back(s.get<std::string>());
                }
            } else {
                throw PluginArgError("invalid args `shortcuts`: expected a list of shortcuts");
            }
        }
        if (out.empty()) throw PluginArgError("invalid args `shortcuts`: missing required key shortcuts");
        return out;
    }

    Json add(const Invocation& call, const std::vector<std::string>& list) {
        if (!keybinder_supported()) {
            throw PluginArgError("global shortcuts need an X11 display; this session offers none");
        }
        auto handler = plugin_args::string(call.args(), "handler");
        auto channel_id = Channel::parse_id(handler);
        if (!channel_id) throw PluginArgError("invalid channel value \"" + handler + "\"");
        // Old registrations go first. Otherwise a reloaded page that registers its shortcuts again
        // would be told they are already registered, by its own predecessor.
        drop_stale(call);
        // All shortcuts are parsed and checked against registered_ before the first is bound, so a
        // bad or taken name in the list leaves none of the new ones behind.
        std::vector<std::string> accels;
        for (const auto& s : list) accels.push_back(accelerator(s));
        for (std::size_t i = 0; i < accels.size(); ++i) {
            if (registered_.count(accels[i])) throw PluginArgError("shortcut " + list[i] + " is already registered");
        }
        std::vector<std::string> done;
        for (std::size_t i = 0; i < accels.size(); ++i) {
            auto id = next_id_++;
            // The entry is in both maps before the key is bound, so a press finds its registration
            // as soon as the grab exists.
            registered_.emplace(accels[i], Registration{list[i], call.window_label(), call.page_id(), call.channel(*channel_id), id});
            ids_[id] = accels[i];
            if (!keybinder_bind_full(accels[i].c_str(), &GlobalShortcutPlugin::pressed, new Binding{this, id},
                                     +[](gpointer b) { delete static_cast<Binding*>(b); })) {
                // A refused grab undoes the whole call: this entry is taken out of both maps, and
                // those bound earlier in the list are removed again. If the third of three fails,
                // the first two are released.
                registered_.erase(accels[i]);
                ids_.erase(id);
                for (const auto& a : done) remove(a);
                throw PluginArgError("failed to register shortcut " + list[i] + ": another program may hold it");
            }
            done.push_back(accels[i]);
        }
        return nullptr;
    }

    void remove(const std::string& accel) {
        auto it = registered_.find(accel);
        if (it == registered_.end()) return;
        keybinder_unbind_all(accel.c_str());
        // The id is read from the entry, so ids_ must be cleaned before registered_.erase destroys
        // it. The two maps have to stay in step, since pressed looks up one through the other.
        ids_.erase(it->second.id);
        registered_.erase(it);
    }

    // A page that was replaced, or whose window is gone, hears nothing more: its shortcuts go.
    void drop_stale(const Invocation& caller) {
        auto live = app_->window_labels();
        std::vector<std::string> stale;
        for (const auto& [accel, r] : registered_) {
            // A later page in the same window has a higher page_id: with the caller at 7, an entry
            // of that window with 5 is stale, while entries of other windows are left to the test
            // below.
            bool replaced = r.label == caller.window_label() && r.page_id < caller.page_id();
            bool gone = std::find(live.begin(), live.end(), r.label) == live.end();
            if (replaced || gone) stale.push_back(accel);
        }
        for (const auto& a : stale) remove(a);
    }

    struct Binding {
        GlobalShortcutPlugin* self;
        std::uint64_t id;
    };

    static void pressed(const char*, gpointer data) {
        auto* b = static_cast<Binding*>(data);
        // The Binding carries an id instead of a pointer to the Registration, so a press whose
        // registration has been removed finds nothing and is dropped.
        auto accel = b->self->ids_.find(b->id);
        if (accel == b->self->ids_.end()) return;
        auto& r = b->self->registered_.at(accel->second);
        // The page gets the shortcut in its own spelling, not in the GTK form used as the map key.
        r.channel.send(OrderedJson{{"shortcut", r.shortcut}, {"id", r.id}, {"state", "Pressed"}});
    }

private:
    AppHandle* app_ = nullptr;
    // Keyed by the text that accelerator returns; ids_ maps the other way, from id to that text.
    std::map<std::string, Registration> registered_;
    std::map<std::uint64_t, std::string> ids_;
    // Counts up and is not set back, so an id is not given to a second registration, even after a
    // failed bind.
    std::uint64_t next_id_ = 1;
};

}  // namespace

std::shared_ptr<Plugin> global_shortcut() { return std::make_shared<GlobalShortcutPlugin>(); }

}  // namespace veko::fw::plugins
