// "notification": desktop notifications through the notification server on the session bus
// (libnotify). The desktop asks no permission, so permission questions answer "granted"; without
// a notification server, sending fails with a clear error.

#include <libnotify/notify.h>

#include <map>
#include <optional>
#include <mutex>

#include "core/text.h"
#include "log/log.h"
#include "plugins/common/plugin_util.h"
#include "plugins/http/curl_util.h"
#include "plugins/plugins.h"

namespace veko::fw::plugins {
namespace {

// 4 << 20 is 4,194,304 bytes, or 4 MiB.
constexpr std::size_t kMaxIconBytes = 4u << 20;
// Bounds active_: send() trims the table after a successful show, so a 65th entry makes one go.
constexpr std::size_t kMaxRemembered = 64;

// The picture of a remote icon, for the image-data hint (the server cannot fetch addresses).
GdkPixbuf* remote_icon(const std::string& url) {
    // Null comes back both when the download fails and when the bytes are not a picture that can
    // be decoded; send() then goes on without one.
    auto bytes = curl::fetch_small(url, kMaxIconBytes, 5000);
    if (!bytes) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns the pixbuf it returns, so an extra reference is taken to keep it alive
        // past the unref of the loader. The caller has to release it.
        if (pixbuf) g_object_ref(pixbuf);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
}

// Keeps a table of shown notifications by id, so that a later call can update, list or close them.
// Sending goes through send(), which adds or refreshes entries; close() removes them. Notification
// channels live in a separate table that sending never reads.
class NotificationPlugin : public CommandPlugin {
public:
    NotificationPlugin() {
        // Shared by `notify` and `show`. The channel for clicks is parsed before anything is sent,
        // so a malformed `onAction` fails without a notification appearing.
        auto send_one = [this](const Invocation& call, const CommandScope&) {
            const Json& options = plugin_args::require(call.args(), "options");
            std::optional<Channel> on_action;
            if (auto handler = plugin_args::optional_string(call.args(), "onAction")) {
                auto channel_id = Channel::parse_id(*handler);
                if (!channel_id) throw PluginArgError("invalid channel value \"" + *handler + "\"");
                on_action = call.channel(*channel_id);
            }
            send(options, std::move(on_action));
            return OrderedJson();
        };
        command("notify", on_worker(send_one));
        command("show", on_worker(send_one));
        command("batch", on_worker([this](const Invocation& call, const CommandScope&) {
            const Json& list = plugin_args::require(call.args(), "notifications");
            if (!list.is_array()) throw PluginArgError("invalid args `notifications`: expected a list");
            // Sent in list order and without a click channel. The first entry that is refused ends
            // the call: those before it stay on screen, those after it are not sent.
            for (const auto& options : list) send(options);
            return OrderedJson();
        }));
        value_command("is_permission_granted", [](const Json&) { return Json(true); });
        value_command("request_permission", [](const Json&) { return Json("granted"); });
        value_command("permission_state", [](const Json&) { return Json("granted"); });
        value_command("check_permissions", [](const Json&) { return Json("granted"); });
        // Nothing is scheduled for later on this desktop.
        value_command("get_pending", [](const Json&) { return Json::array(); });
        value_command("cancel", [](const Json&) { return Json(); });
        command("get_active", on_worker([this](const Invocation&, const CommandScope&) {
            std::lock_guard lock(mutex_);
            OrderedJson out = OrderedJson::array();
            // Answered from the table and not from the server, in ascending order of id.
            for (const auto& [id, shown] : active_) {
                out.push_back(OrderedJson{{"id", id}, {"title", shown.title}, {"body", shown.body}});
            }
            return out;
        }));
        command("remove_active", on_worker([this](const Invocation& call, const CommandScope&) {
            const Json& list = plugin_args::require(call.args(), "notifications");
            if (!list.is_array()) throw PluginArgError("invalid args `notifications`: expected a list");
            for (const auto& n : list) {
                // Plain ids and objects with an `id` are both taken, as in [5, {"id": 7}]. An
                // object without one yields null and is refused below.
                const Json& id = n.is_object() ? n.value("id", Json()) : n;
                if (!id.is_number_integer()) throw PluginArgError("invalid args `notifications`: expected ids");
                // Closing happens while the list is still being checked, so entries before a bad
                // one are already closed when the error is thrown. Unknown ids are passed over.
                close(id.get<std::int64_t>());
            }
            return OrderedJson();
        }));
        // Action types and listeners exist on mobile platforms; there is nothing to hear here.
        value_command("register_action_types", [](const Json&) { return Json(); });
        value_command("register_listener", [](const Json&) { return Json(); });
        // Channels group notifications on mobile platforms; here they are only remembered.
        value_command("create_channel", [this](const Json& args) {
            const Json& channel = plugin_args::require(args, "channel");
            auto id = plugin_args::string(channel, "id");
            std::lock_guard lock(mutex_);
            // The whole object is kept as sent, and creating a channel under a known id replaces
            // it.
            channels_[id] = channel;
            return Json();
        });
        value_command("delete_channel", [this](const Json& args) {
            auto id = plugin_args::string(args, "id");
            std::lock_guard lock(mutex_);
            // Deleting an unknown id does nothing and is not an error.
            channels_.erase(id);
            return Json();
        });
        value_command("list_channels", [this](const Json&) {
            std::lock_guard lock(mutex_);
            Json out = Json::array();
            for (const auto& [id, channel] : channels_) out.push_back(channel);
            return out;
        });
    }

    ~NotificationPlugin() override {
        std::lock_guard lock(mutex_);
        // Each entry owns one reference to its notification.
        for (auto& [id, shown] : active_) g_object_unref(shown.notification);
    }

    std::string name() const override { return "notification"; }

    std::optional<std::string> setup(AppHandle&, const AppContext& context) override {
        // Kept for notify_init, which send() calls at the first notification; setup() therefore
        // has to come before that.
        app_name_ = context.identity.product_name;
        return std::nullopt;
    }

    std::string init_script() const override {
        // A plain string given to sendNotification becomes the title: "Done" is sent as { title:
        // "Done" }. `onAction` is passed along only when a callback was given, wrapped in a
        // channel that carries the click events back.
        return R"JS(if (window.__VEKO__) { const i = window.__VEKO__.core.invoke; window.__VEKO__.notification = {
  isPermissionGranted: () => i("plugin:notification|is_permission_granted"),
  requestPermission: () => i("plugin:notification|request_permission"),
  sendNotification: (options, onAction) => i("plugin:notification|notify", { options: typeof options === "string" ? { title: options } : options,
    ...(onAction ? { onAction: new window.__VEKO__.core.Channel((event) => onAction(event)) } : {}) }),
  getActive: () => i("plugin:notification|get_active"), removeActive: (notifications) => i("plugin:notification|remove_active", { notifications }),
  pending: () => i("plugin:notification|get_pending"), cancel: (notifications) => i("plugin:notification|cancel", { notifications }),
  createChannel: (channel) => i("plugin:notification|create_channel", { channel }),
  removeChannel: (id) => i("plugin:notification|delete_channel", { id }), channels: () => i("plugin:notification|list_channels") }; })JS";
    }

private:
    struct Shown {
        // Owned: whoever removes the entry from active_ must also unref this, as the raw pointer
        // releases nothing by itself.
        NotifyNotification* notification;
        std::string title, body;
    };

    // What a click on a notification's body tells the page that sent it.
    struct ActionTarget {
        std::int64_t id;
        Channel channel;
    };

    // Checks the input and fetches a remote icon first, then takes the lock to create or update
    // the notification, show it and record it. An entry enters the table only after the server has
    // accepted it.
    void send(const Json& options, std::optional<Channel> on_action = std::nullopt) {
        if (!options.is_object()) throw PluginArgError("invalid args `options`: expected an object");
        // Names of senders and files come from outside: shown without bidirectional controls.
        auto title = display_text(plugin_args::optional_string(options, "title").value_or(""));
        auto body = display_text(plugin_args::optional_string(options, "body").value_or(""));
        auto icon = plugin_args::optional_string(options, "icon").value_or("");
        // Tests the text after display_text, that is, what would really be shown.
        if (title.empty() && body.empty()) throw PluginArgError("a notification needs a title or a body");
        std::int64_t id = 0;
        // A missing or null id leaves 0, which stands for "choose one" below. Given ids are held
        // to the signed 32-bit range.
        if (options.contains("id") && !options["id"].is_null()) id = plugin_args::integer(options, "id", INT32_MIN, INT32_MAX);

        GdkPixbuf* picture = nullptr;
        std::string icon_name;
        // Web addresses are downloaded here; other text goes to libnotify as the icon's name. This
        // runs before the lock is taken, so a slow download does not hold up the other commands. A
        // failed one costs only the picture.
        if (icon.rfind("http://", 0) == 0 || icon.rfind("https://", 0) == 0) {
            picture = remote_icon(icon);
            if (!picture) VK_WARN("veko_fw::plugin", "the notification icon {} could not be fetched", icon);
        } else {
            icon_name = icon;
        }

        std::lock_guard lock(mutex_);
        // libnotify is started on first use, under the lock so that two senders do not both start
        // it. The fetched picture has to be released before the throw, as nothing else owns it
        // yet.
        if (!notify_is_initted() && !notify_init(app_name_.c_str())) {
            if (picture) g_object_unref(picture);
            throw PluginArgError("failed to start desktop notifications");
        }
        // Runs under the lock, so two notifications sent at once without an id get different
        // numbers.
        if (id == 0) id = next_id_++;
        // A notification sent again under a known id updates the one on screen (the server gets
        // its number as the one to replace), so one entry stays and closing it still works.
        NotifyNotification* n = nullptr;
        auto known = active_.find(id);
        // `known` stays valid down to the end of the bookkeeping, because the lock is held and the
        // table is not changed before then. It also tells the later steps whether `n` already
        // belongs to an entry.
        if (known != active_.end()) {
            n = known->second.notification;
            notify_notification_update(n, title.c_str(), body.empty() ? nullptr : body.c_str(),
                                       icon_name.empty() ? nullptr : icon_name.c_str());
            // Drops the click action of the earlier sending together with its channel. Without
            // this, a click on the updated notification could still go to the old callback.
            notify_notification_clear_actions(n);
        } else {
            n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(),
                                        icon_name.empty() ? nullptr : icon_name.c_str());
        }
        if (picture) {
            // libnotify copies the pixels into a hint, so our reference can go right after.
            notify_notification_set_image_from_pixbuf(n, picture);
            g_object_unref(picture);
        }
        if (on_action) {
            // "default" is the action the desktop triggers for a click on the notification itself.
            // The target lives on the heap because the click comes long after send() has returned;
            // libnotify calls the last function to delete it when the action or the notification
            // goes away.
            notify_notification_add_action(
                n, "default", "Open",
                +[](NotifyNotification*, char* action, gpointer data) {
                    auto* target = static_cast<ActionTarget*>(data);
                    target->channel.send(OrderedJson{{"id", target->id}, {"actionId", action ? action : ""}});
                },
                new ActionTarget{id, std::move(*on_action)}, +[](gpointer data) { delete static_cast<ActionTarget*>(data); });
        }
        GError* error = nullptr;
        if (!notify_notification_show(n, &error)) {
            std::string why = error && error->message ? error->message : "unknown error";
            if (error) g_error_free(error);
            // A known entry that could not be shown again is forgotten, so that the unref below
            // does not leave a dangling pointer in the table. For a new notification that unref
            // drops the only reference.
            if (known != active_.end()) active_.erase(known);
            g_object_unref(n);
            throw PluginArgError("failed to show the notification: no notification server answered on the session bus (" +
                                 why + ")");
        }
        if (known != active_.end()) {
            // The object is the same as before, so only the texts listed by `get_active` need
            // renewing.
            known->second.title = title;
            known->second.body = body;
        } else {
            // The table takes over the reference from notify_notification_new; there is no unref
            // on this path.
            active_[id] = Shown{n, title, body};
        }
        // Closed ones are not reported back; the oldest are forgotten.
        while (active_.size() > kMaxRemembered) {
            g_object_unref(active_.begin()->second.notification);
            active_.erase(active_.begin());
        }
    }

    void close(std::int64_t id) {
        std::lock_guard lock(mutex_);
        auto it = active_.find(id);
        if (it == active_.end()) return;
        // The result is ignored: the entry goes even if the server could not close it, for
        // instance because the user already had.
        notify_notification_close(it->second.notification, nullptr);
        g_object_unref(it->second.notification);
        active_.erase(it);
    }

    // Used as the sender's name if setup() has not supplied one.
    std::string app_name_ = "app";
    // Guards active_, next_id_ and channels_, and also the libnotify calls made in send() and
    // close(). Both take it themselves, so they must not be called with it held.
    std::mutex mutex_;
    std::map<std::int64_t, Shown> active_;
    // Starts at 1 because 0 means that no id was given.
    std::int64_t next_id_ = 1;
    std::map<std::string, Json> channels_;
};

}  // namespace

std::shared_ptr<Plugin> notification() { return std::make_shared<NotificationPlugin>(); }

}  // namespace veko::fw::plugins
