/*
 * Plays desktop services on a message bus, so that tests can see what a program sends them. The
 * constructor starts a thread with its own GLib context, which connects, registers the chosen
 * objects and requests their names, and it waits for the outcome. Incoming calls are recorded as
 * JSON and answered on that thread, and tests read the records under a shared mutex. Notification
 * clicks are handed to the service thread, while calls to tray items block the calling thread. The
 * destructor stops the loop and joins the thread before the shared state goes away.
 */
#include "testing/fake_desktop.h"

#include <gio/gio.h>

#include <condition_variable>
#include <thread>

namespace veko::fw::testing {
namespace {

// GDBus checks incoming calls against these signatures before the handler runs, so the handler can
// unpack arguments by position without checking types. Changing a signature means changing the
// matching branch in run.
const char* kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
</interface></node>)";

// No method here has an out argument, so the handler's final branch, with its empty reply, answers
// them all.
const char* kFileManagerXml = R"(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)";

// Registering an item also adds to the list that the first property returns. Registering a host is
// just recorded.
const char* kTrayHostXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface></node>)";

// Converts recursively, so the parameter tuple ("hi", 3) becomes ["hi", 3]. Basic types without a
// branch, such as doubles and object paths, become null.
Json to_json(GVariant* v) {
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return g_variant_get_string(v, nullptr);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) return static_cast<bool>(g_variant_get_boolean(v));
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BYTE)) return g_variant_get_byte(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        Json out = to_json(inner);
        g_variant_unref(inner);
        return out;
    }
    // Must come before the general container test, which would turn a dictionary into an array of
    // pairs.
    if (g_variant_is_of_type(v, G_VARIANT_TYPE("a{sv}"))) {
        Json out = Json::object();
        GVariantIter it;
        g_variant_iter_init(&it, v);
        const gchar* key;
        GVariant* value;
        // The '&' makes `key` a borrowed pointer that must not be freed. `value` is a new
        // reference and is released on each turn.
        while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
            // Pictures only say that they came.
            out[key] = g_variant_is_of_type(value, G_VARIANT_TYPE("(iiibiiay)")) ? Json("image") : to_json(value);
            g_variant_unref(value);
        }
        return out;
    }
    if (g_variant_is_container(v)) {
        Json out = Json::array();
        GVariantIter it;
        g_variant_iter_init(&it, v);
        while (GVariant* child = g_variant_iter_next_value(&it)) {
            out.push_back(to_json(child));
            g_variant_unref(child);
        }
        return out;
    }
    return nullptr;
}

}  // namespace

// Shared by the service thread and the test's threads. `mutex` guards started, owned, calls and
// tray_items, and `cv` announces changes to started and tray_items. names_pending and next_id need
// no lock, because they are used on the service thread alone.
struct FakeDesktop::State {
    Services services;
    mutable std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool owned = false;
    // Names requested but not yet granted. Startup has succeeded when this falls back to zero.
    int names_pending = 0;
    std::vector<Json> calls;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    std::vector<std::string> tray_items;
    std::thread thread;
    // Starts at 1 because 0 in a Notify call means that it replaces nothing.
    guint32 next_id = 1;

    // "args" is an array even for a call without arguments, since D-Bus parameters form a tuple.
    // Nobody is woken here, so a test that waits for a call has to ask calls() repeatedly.
    void record(const char* method, GVariant* params) {
        std::lock_guard lock(mutex);
        calls.push_back(Json{{"method", method}, {"args", to_json(params)}});
    }

    void run() {
        context = g_main_context_new();
        // GDBus delivers calls and name callbacks to the context that is the thread default at
        // registration. Without this push they would go to the global default context, which this
        // thread does not run.
        g_main_context_push_thread_default(context);
        loop = g_main_loop_new(context, FALSE);
        GError* error = nullptr;
        gchar* address = services.bus_address.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error)
                                                       : g_strdup(services.bus_address.c_str());
        // Opens a connection of its own instead of the process-wide shared one, so closing it at
        // the end does not disturb other users of the bus. The message-bus flag is needed for the
        // connection to get a unique name.
        bus =
            address ? g_dbus_connection_new_for_address_sync(
                          address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                          nullptr, nullptr, &error)
                    : nullptr;
        g_free(address);
        if (error) g_error_free(error);
        if (!bus) {
            // Releases the constructor at once instead of letting it wait out its timeout. ready()
            // then returns false.
            finish_start(false);
            g_main_context_pop_thread_default(context);
            return;
        }
        // One table serves all the objects. The handler can branch on the method name alone
        // because no name occurs in two of the interfaces.
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
                GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<State*>(data);
                // Recorded before the reply is sent, so a caller that has its answer will find the
                // call in calls().
                self->record(method, params);
                std::string m = method;
                if (m == "RegisterStatusNotifierItem") {
                    // A bus name, or the caller's own object path.
                    const gchar* service = nullptr;
                    g_variant_get(params, "(&s)", &service);
                    // record has already released the mutex, which is not recursive. This lock
                    // ends with the block, before the reply is sent.
                    std::lock_guard lock(self->mutex);
                    // An item that passes only a path is stored under its sender:
                    // "/StatusNotifierItem" from ":1.7" is kept as ":1.7", which can be used as a
                    // destination by call_tray_item.
                    self->tray_items.push_back(service[0] == '/' ? std::string(sender) : std::string(service));
                    self->cv.notify_all();
                }
                if (m == "Notify") {
                    // A notification sent again under a server id keeps that id, as real servers do.
                    guint32 replaces = 0;
                    g_variant_get_child(params, 1, "u", &replaces);
                    // With `replaces` 0 the first notification gets 1 and the next 2. With
                    // `replaces` 5 the answer is 5 and the counter stays where it is.
                    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", replaces ? replaces : self->next_id++));
                } else if (m == "GetCapabilities") {
                    const gchar* caps[] = {"body", "icon-static", "actions", nullptr};
                    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
                } else if (m == "GetServerInformation") {
                    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "veko", "1", "1.2"));
                } else {
                    // Methods without a result still need this empty reply, or a caller waiting
                    // for one would run into its timeout.
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                }
            },
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                gpointer data) -> GVariant* {
                auto* self = static_cast<State*>(data);
                std::string name = property;
                if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
                if (name == "ProtocolVersion") return g_variant_new_int32(0);
                // Only RegisteredStatusNotifierItems is left of the declared properties, so its
                // name needs no test.
                std::lock_guard lock(self->mutex);
                GVariantBuilder list;
                g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
                for (const auto& item : self->tray_items) g_variant_builder_add(&list, "s", item.c_str());
                return g_variant_builder_end(&list);
            },
            nullptr, {}};
        // Registers the object before asking for the name, so a client that sees the name appear
        // can call it right away.
        auto serve = [&](const char* xml, const char* path, const char* name) {
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
            g_dbus_connection_register_object(bus, path, info->interfaces[0], &vtable, this, nullptr, nullptr);
            g_dbus_node_info_unref(info);
            // Callbacks run only once the loop below is running, so all requests are counted
            // before the first decrement. With three services the count goes to 3, and the third
            // grant reports success.
            ++names_pending;
            // If another connection already owns the name, the second callback reports a failed
            // start.
            g_bus_own_name_on_connection(
                bus, name, G_BUS_NAME_OWNER_FLAGS_NONE,
                +[](GDBusConnection*, const gchar*, gpointer data) {
                    auto* self = static_cast<State*>(data);
                    if (--self->names_pending == 0) self->finish_start(true);
                },
                +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<State*>(data)->finish_start(false); }, this,
                nullptr);
        };
        if (services.notifications) serve(kNotificationsXml, "/org/freedesktop/Notifications", "org.freedesktop.Notifications");
        if (services.file_manager) serve(kFileManagerXml, "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1");
        if (services.tray_host) serve(kTrayHostXml, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher");
        // With no service chosen no callback will ever come, so the start is reported here.
        if (names_pending == 0) finish_start(true);
        g_main_loop_run(loop);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        bus = nullptr;
        g_main_context_pop_thread_default(context);
    }

    // The first outcome counts. A name lost after startup, or a grant after a failure, changes
    // nothing.
    void finish_start(bool ok) {
        std::lock_guard lock(mutex);
        if (started) return;
        started = true;
        owned = ok;
        cv.notify_all();
    }
};

FakeDesktop::FakeDesktop(Services services) : state_(std::make_shared<State>()) {
    state_->services = services;
    // A raw pointer is enough for the thread, because the destructor joins it before state_ is
    // released.
    state_->thread = std::thread([s = state_.get()] { s->run(); });
    std::unique_lock lock(state_->mutex);
    // The predicate also covers a start that finished before the wait began. After ten seconds
    // without an outcome the constructor returns anyway, and ready() is false at that point.
    state_->cv.wait_for(lock, std::chrono::seconds(10), [this] { return state_->started; });
}

FakeDesktop::~FakeDesktop() {
    if (state_->loop) {
        // Runs the quit on the service thread while that thread is in its loop, and wakes the loop
        // if it is idle.
        g_main_context_invoke(state_->context, +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, state_->loop);
    }
    state_->thread.join();
    // Released only after the join, since run uses the loop and the context to its end.
    if (state_->loop) g_main_loop_unref(state_->loop);
    if (state_->context) g_main_context_unref(state_->context);
}

bool FakeDesktop::ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->owned;
}

std::vector<Json> FakeDesktop::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

// Returns as soon as one item is registered, without waiting for more. When the time runs out the
// list is empty.
std::vector<std::string> FakeDesktop::tray_items(int timeout_ms) const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !state_->tray_items.empty(); });
    return state_->tray_items;
}

void FakeDesktop::click_notification(std::uint32_t id, const std::string& action) const {
    struct Click {
        State* state;
        std::uint32_t id;
        std::string action;
    };
    // The signal goes out on the service thread, which also sets and clears `bus`. Click owns a
    // copy of the action text, because the callback may run after this method has returned, and
    // the last argument deletes it afterwards.
    g_main_context_invoke_full(
        state_->context, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            auto* c = static_cast<Click*>(data);
            if (c->state->bus) {
                g_dbus_connection_emit_signal(c->state->bus, nullptr, "/org/freedesktop/Notifications",
                                              "org.freedesktop.Notifications", "ActionInvoked",
                                              g_variant_new("(us)", c->id, c->action.c_str()), nullptr);
            }
            return G_SOURCE_REMOVE;
        },
        new Click{state_.get(), id, action}, +[](gpointer data) { delete static_cast<Click*>(data); });
}

// True means that the item answered. A D-Bus error, or no answer within 10000 ms, gives false.
bool FakeDesktop::call_tray_item(const std::string& item, const std::string& method, int x, int y) const {
    if (!state_->bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(state_->bus, item.c_str(), "/StatusNotifierItem",
                                                  "org.kde.StatusNotifierItem", method.c_str(), g_variant_new("(ii)", x, y),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
}

// Null stands for no connection, a failed call or a value that to_json cannot express.
Json FakeDesktop::tray_item_property(const std::string& item, const std::string& name) const {
    if (!state_->bus) return nullptr;
    // Get wraps the value in a variant. Naming "(v)" as the reply type turns any other reply into
    // an error, so the unpacking below can rely on it.
    GVariant* reply = g_dbus_connection_call_sync(
        state_->bus, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        10000, nullptr, nullptr);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // Pixel data only says how much of it there is.
    Json out;
    // Tested before to_json, which would list every byte as a number. One 2 by 2 picture with 16
    // bytes becomes [{"width": 2, "height": 2, "bytes": 16}].
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("a(iiay)"))) {
        out = Json::array();
        for (gsize i = 0; i < g_variant_n_children(value); ++i) {
            gint32 width = 0, height = 0;
            GVariant* bytes = nullptr;
            // "@ay" hands out the byte array as a new reference, which is released below.
            g_variant_get_child(value, i, "(ii@ay)", &width, &height, &bytes);
            out.push_back(Json{{"width", width}, {"height", height}, {"bytes", g_variant_n_children(bytes)}});
            g_variant_unref(bytes);
        }
    } else {
        out = to_json(value);
    }
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
}

}  // namespace veko::fw::testing
