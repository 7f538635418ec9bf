/*
 * Exports a tray icon over D-Bus and keeps its values in a shared State that the bus callbacks
 * read. The factory connects, exports the object, claims a bus name and only then watches for the
 * tray's watcher, so whoever is told the name finds an object behind it. Setters store a value
 * first and then emit a signal, because a host answers the signal by reading the property again.
 * Calls from the host travel the other way, through method_call to the stored handler. GDBus holds
 * only weak references to State, so the item's owner decides how long it lives.
 */
#include "tray/status_notifier_item.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>

#include "core/text.h"
#include "log/log.h"

namespace veko::fw::tray {
namespace {

constexpr const char* kLog = "veko_fw::tray";

// No "Menu" property: hosts then send ContextMenu with the pointer's position instead of showing
// a menu of their own, and the program decides what a right click does.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// Parsed on the first call and kept for the life of the process; every item registers with the
// same interface description.
GDBusNodeInfo* introspection() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return info;
}

// Pixmaps travel as (width, height, ARGB32 in network byte order).
GVariant* pixmaps(const std::optional<Image>& icon) {
    // With no icon, a zero width or a byte count that does not fit the dimensions, the array stays
    // empty but keeps its type, so the property can still be answered.
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    // The product is worked out in size_t so that large dimensions do not wrap in a narrower type.
    // A 2 by 1 image needs exactly 2 * 1 * 4 = 8 bytes.
    if (icon && icon->width > 0 && icon->rgba.size() == std::size_t{icon->width} * icon->height * 4) {
        std::vector<std::uint8_t> argb(icon->rgba.size());
        // Moves alpha from the last byte of each pixel to the first. The RGBA bytes 11 22 33 FF
        // become FF 11 22 33; writing single bytes gives the same order on any machine.
        for (std::size_t i = 0; i < icon->rgba.size(); i += 4) {
            argb[i] = icon->rgba[i + 3];
            argb[i + 1] = icon->rgba[i];
            argb[i + 2] = icon->rgba[i + 1];
            argb[i + 3] = icon->rgba[i + 2];
        }
        // The array is copied into the variant, so argb may go out of scope. The "@ay" below hands
        // that finished variant to the builder, which takes over its floating reference.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(icon->width), static_cast<gint32>(icon->height), bytes);
    }
    return g_variant_builder_end(&list);
}

// An empty array has no element to take a type from, so the element type must be given.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

struct StatusNotifierItem::State {
    // One owned reference. State has no destructor that releases it: the item's destructor does,
    // or create() on its failure paths, which then reset it to null.
    GDBusConnection* bus = nullptr;
    std::string id;
    std::string bus_name;
    std::string title;
    std::string tooltip;
    std::optional<Image> icon;
    bool visible = true;
    ActionHandler handler;
    // Zero means not registered, and likewise not watching for the field below; the destructor
    // tests both before undoing them.
    guint registration = 0;
    guint watch = 0;

    const char* status() const { return visible ? "Active" : "Passive"; }

    // Sent without a destination, so every subscriber on the bus can hear it. No error is
    // collected: a signal that cannot be sent is dropped silently. Args may be null for signals
    // that carry nothing, and a floating variant passed here is consumed.
    void signal(const char* name, GVariant* args = nullptr) {
        g_dbus_connection_emit_signal(bus, nullptr, kItemObjectPath, kItemInterface, name, args, nullptr);
    }

    // Builds a fresh variant on each read from the current fields, so a host sees the latest
    // values. The type of each result must match the introspection XML; a new property that is not
    // a string needs its own branch, or it falls through to the empty string at the end.
    GVariant* property(const std::string& name) const {
        if (name == "Category") return g_variant_new_string("ApplicationStatus");
        if (name == "Id") return g_variant_new_string(id.c_str());
        if (name == "Title") return g_variant_new_string(title.c_str());
        if (name == "Status") return g_variant_new_string(status());
        if (name == "WindowId") return g_variant_new_int32(0);
        if (name == "IconPixmap") return pixmaps(icon);
        if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
        // The four parts are icon name, icon pixmaps, title and text. The tooltip goes in as the
        // title, and the text stays empty.
        if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), tooltip.c_str(), "");
        if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        return g_variant_new_string("");  // the icon, overlay, attention and movie names, the theme path
    }

    void register_with_watcher() {
        // Asynchronous, so a slow tray host does not block the main thread. The callback gets null
        // instead of the State, which lets the reply arrive after the item has gone. A refusal is
        // only logged; the item stays on the bus.
        g_dbus_connection_call(bus, kWatcherName, kWatcherObjectPath, kWatcherName, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                               +[](GObject* source, GAsyncResult* result, gpointer) {
                                   GError* error = nullptr;
                                   GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                                   if (reply) g_variant_unref(reply);
                                   if (error) {
                                       VK_WARN(kLog, "the tray host did not take the icon: {}", error->message);
                                       g_error_free(error);
                                   }
                               },
                               nullptr);
    }
};

namespace {

// The object's calls reach the state through a weak reference, so a call already on its way
// when the item goes finds nothing.
using WeakState = std::weak_ptr<StatusNotifierItem::State>;

void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                 GDBusMethodInvocation* invocation, gpointer data) {
    // The lock holds State for the rest of this call, even if the handler destroys the item
    // meanwhile.
    auto state = static_cast<WeakState*>(data)->lock();
    std::string name = method;
    // Stays empty for Scroll and ProvideXdgActivationToken, which are declared in the XML but lead
    // to no action. They still get an empty reply.
    std::optional<StatusNotifierItem::Action> action;
    if (name == "Activate") action = StatusNotifierItem::Action::Activate;
    if (name == "ContextMenu") action = StatusNotifierItem::Action::ContextMenu;
    if (name == "SecondaryActivate") action = StatusNotifierItem::Action::SecondaryActivate;
    // Answered before the handler runs, so the host does not wait while the program opens a menu
    // or does other work. Each invocation must be answered exactly once, which is why this comes
    // ahead of the early return.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (!action || !state || !state->handler) return;
    gint32 x = 0, y = 0;
    // Safe for the three mapped methods only, since they all take two int32 arguments; Scroll,
    // with an integer and a string, has already returned.
    g_variant_get(params, "(ii)", &x, &y);
    // A copy: the handler may remove the item.
    auto handler = state->handler;
    handler(*action, x, y);
}

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError** error,
                       gpointer data) {
    auto state = static_cast<WeakState*>(data)->lock();
    // GDBus expects either a value or an error, so a null result must come with the error set.
    if (!state) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "the tray icon is gone");
        return nullptr;
    }
    return state->property(property);
}

// The null entry is the property setter: every property in the XML is read-only.
const GDBusInterfaceVTable kVTable = {method_call, get_property, nullptr, {}};

}  // namespace

std::unique_ptr<StatusNotifierItem> StatusNotifierItem::create(const std::string& id, std::string& error) {
    // A connection of its own per icon: each item is the object "/StatusNotifierItem" of its own
    // bus name, which is how hosts find items.
    GError* failure = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
    GDBusConnection* bus =
        address ? g_dbus_connection_new_for_address_sync(address,
                                                         GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                         nullptr, nullptr, &failure)
                : nullptr;
    g_free(address);
    if (!bus) {
        error = std::string("no session bus: ") + (failure ? failure->message : "unknown error");
        g_clear_error(&failure);
        return nullptr;
    }
    // Losing this connection must not end the whole process.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    auto state = std::make_shared<State>();
    state->bus = bus;
    state->id = id;
    // Shared by all items of the process, so two icons never ask for the same name. In process
    // 4242 the first item asks for "org.kde.StatusNotifierItem-4242-1" and the second for the same
    // name ending in 2.
    static std::atomic<int> counter{0};
    state->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);

    // The callbacks get a weak reference on the heap, which GDBus deletes through the function
    // passed after it. A shared_ptr there would keep State alive for as long as the object is
    // registered.
    state->registration = g_dbus_connection_register_object(bus, kItemObjectPath, introspection()->interfaces[0], &kVTable,
                                                            new WeakState(state),
                                                            +[](gpointer data) { delete static_cast<WeakState*>(data); },
                                                            &failure);
    if (!state->registration) {
        error = std::string("cannot export the tray icon: ") + (failure ? failure->message : "unknown error");
        g_clear_error(&failure);
        g_object_unref(bus);
        state->bus = nullptr;
        return nullptr;
    }

    // The name, at once: the watcher is told it as soon as one is there.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", state->bus_name.c_str(), 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &failure);
    // Remains 0 if the call itself fails, so the single test below covers both a failed call,
    // where failure holds the text, and a refusal by the bus, where it is null and "already taken"
    // is used. 1 means that this connection now owns the name.
    guint32 answer = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
    }
    if (answer != 1) {
        error = std::string("cannot take the tray icon's bus name: ") + (failure ? failure->message : "already taken");
        g_clear_error(&failure);
        // Undoes the steps so far in reverse order; the watch does not exist yet.
        g_dbus_connection_unregister_object(bus, state->registration);
        g_object_unref(bus);
        state->bus = nullptr;
        return nullptr;
    }

    // Registered whenever a watcher is there: now, or when the desktop's tray host starts later.
    state->watch = g_bus_watch_name_on_connection(
        bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            if (auto s = static_cast<WeakState*>(data)->lock()) s->register_with_watcher();
        },
        nullptr, new WeakState(state), +[](gpointer data) { delete static_cast<WeakState*>(data); });
    return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(state)));
}

// The watch goes first so that no new registration starts, then the object, and the connection
// last because both belong to it. The close is asynchronous and its result is ignored.
StatusNotifierItem::~StatusNotifierItem() {
    auto& s = *state_;
    if (s.watch) g_bus_unwatch_name(s.watch);
    if (s.registration) g_dbus_connection_unregister_object(s.bus, s.registration);
    // The name goes with the connection.
    if (s.bus) {
        g_dbus_connection_close(s.bus, nullptr, nullptr, nullptr);
        g_object_unref(s.bus);
    }
}

void StatusNotifierItem::set_icon(const std::optional<Image>& icon) {
    state_->icon = icon;
    state_->signal("NewIcon");
}

void StatusNotifierItem::set_title(const std::string& title) {
    // The text passes through display_text before it is stored, so hosts read that result and not
    // the caller's raw string.
    state_->title = display_text(title);
    state_->signal("NewTitle");
}

void StatusNotifierItem::set_tooltip(const std::string& tooltip) {
    state_->tooltip = display_text(tooltip);
    state_->signal("NewToolTip");
}

void StatusNotifierItem::set_visible(bool visible) {
    // Setting the same state again sends no signal. Items start visible, so set_visible(true) on a
    // new one does nothing.
    if (state_->visible == visible) return;
    state_->visible = visible;
    // The only signal here with an argument. It is built after the field has changed, so hiding
    // sends "Passive".
    state_->signal("NewStatus", g_variant_new("(s)", state_->status()));
}

// Replaces any earlier handler. Until one is set, or after an empty one is, clicks are answered on
// the bus and then dropped.
void StatusNotifierItem::on_action(ActionHandler handler) { state_->handler = std::move(handler); }

const std::string& StatusNotifierItem::bus_name() const { return state_->bus_name; }

}  // namespace veko::fw::tray
