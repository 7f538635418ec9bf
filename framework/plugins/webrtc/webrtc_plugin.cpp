// "webrtc": peer connections for pages. A page creates one with a channel for its events (ICE
// candidates, state changes, tracks, pictures) and drives it by number; a connection lives until
// the page closes it or its window goes away.

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/base64.h"
#include "plugins/common/plugin_util.h"
#include "plugins/plugins.h"
#include "plugins/webrtc/peer_connection.h"
#include "runtime/task_pool.h"

namespace veko::fw::plugins {
namespace {

using webrtc::PeerConnection;

// A missing or null `iceServers` gives an empty list; other non-list values throw. A single text
// in `urls` becomes a list of one, so "stun:a" and ["stun:a"] yield the same server. `username`
// and `credential` are optional: when absent or not text they stay empty and raise no error.
std::vector<webrtc::IceServer> ice_servers_arg(const Json& config) {
    std::vector<webrtc::IceServer> out;
    auto it = config.find("iceServers");
    if (it == config.end() || it->is_null()) return out;
    if (!it->is_array()) throw PluginArgError("invalid args `iceServers`: expected a list");
    for (const auto& server : *it) {
        if (!server.is_object()) throw PluginArgError("invalid args `iceServers`: expected a list of objects");
        webrtc::IceServer s;
        auto urls = server.find("urls");
        if (urls == server.end()) throw PluginArgError("invalid args `iceServers`: a server without `urls`");
        if (urls->is_string()) s.urls.push_back(urls->get<std::string>());
        else if (urls->is_array()) {
            for (const auto& u : *urls) {
                if (!u.is_string()) throw PluginArgError("invalid args `iceServers`: `urls` holds a non-text value");
                s.urls.push_back(u.get<std::string>());
            }
        } else {
            throw PluginArgError("invalid args `iceServers`: `urls` must be text or a list of texts");
        }
        if (auto u = server.find("username"); u != server.end() && u->is_string()) s.username = u->get<std::string>();
        if (auto c = server.find("credential"); c != server.end() && c->is_string()) s.credential = c->get<std::string>();
        out.push_back(std::move(s));
    }
    return out;
}

webrtc::SessionDescription description_arg(const Json& args) {
    const Json& d = plugin_args::require(args, "description");
    if (!d.is_object()) throw PluginArgError("invalid args `description`: expected {type, sdp}");
    return {plugin_args::string(d, "type"), plugin_args::string(d, "sdp")};
}

OrderedJson description_json(const webrtc::SessionDescription& d) {
    OrderedJson j;
    j["type"] = d.type;
    j["sdp"] = d.sdp;
    return j;
}

// These are media kinds, not device kinds: `devices` lists "audioinput" while `set_device` takes
// "audio".
std::string kind_arg(const Json& args) {
    auto kind = plugin_args::string(args, "kind");
    if (kind != "audio" && kind != "video") throw PluginArgError("invalid args `kind`: expected \"audio\" or \"video\"");
    return kind;
}

// Keeps the open connections in a map by number. Commands go through on_worker and the sweep runs
// on the GLib main loop, so `mutex_` guards `entries_` and `next_id_`. Entries are shared
// pointers: taking one out of the map stops new lookups, while a command already using it keeps
// the connection alive until it returns.
class WebRtcPlugin : public CommandPlugin {
public:
    explicit WebRtcPlugin(WebRtcOptions options) : options_(std::move(options)) {
        // Handlers are wrapped in on_worker because the connection's steps block until the media
        // engine is done. A failed step leaves its handler as a PluginArgError, thrown by check.
        command("create", on_worker([this](const Invocation& call, const CommandScope&) { return create(call); }));
        command("create_offer", on_worker([this](const Invocation& call, const CommandScope&) {
            webrtc::SessionDescription d;
            check(find(call)->create_offer(d));
            return description_json(d);
        }));
        command("create_answer", on_worker([this](const Invocation& call, const CommandScope&) {
            webrtc::SessionDescription d;
            check(find(call)->create_answer(d));
            return description_json(d);
        }));
        command("set_local_description", on_worker([this](const Invocation& call, const CommandScope&) {
            check(find(call)->set_local_description(description_arg(call.args())));
            return OrderedJson(nullptr);
        }));
        command("set_remote_description", on_worker([this](const Invocation& call, const CommandScope&) {
            check(find(call)->set_remote_description(description_arg(call.args())));
            return OrderedJson(nullptr);
        }));
        command("add_ice_candidate", on_worker([this](const Invocation& call, const CommandScope&) {
            auto pc = find(call);
            // null (or no candidate) is the end of the peer's candidates.
            const Json& c = call.args().contains("candidate") ? call.args()["candidate"] : Json();
            if (c.is_null()) {
                check(pc->add_ice_candidate(std::nullopt));
            } else {
                if (!c.is_object()) throw PluginArgError("invalid args `candidate`: expected an object or null");
                webrtc::IceCandidate candidate;
                candidate.candidate = plugin_args::string(c, "candidate");
                auto line = c.find("sdpMLineIndex");
                candidate.mline_index = line != c.end() && line->is_number_unsigned() ? line->get<int>() : -1;
                if (auto mid = c.find("sdpMid"); mid != c.end() && mid->is_string()) candidate.mid = mid->get<std::string>();
                check(pc->add_ice_candidate(candidate));
            }
            return OrderedJson(nullptr);
        }));
        command("set_muted", on_worker([this](const Invocation& call, const CommandScope&) {
            check(find(call)->set_muted(kind_arg(call.args()), plugin_args::boolean(call.args(), "muted")));
            return OrderedJson(nullptr);
        }));
        command("set_device", on_worker([this](const Invocation& call, const CommandScope&) {
            check(find(call)->set_device(kind_arg(call.args()), plugin_args::string(call.args(), "deviceId")));
            return OrderedJson(nullptr);
        }));
        command("devices", on_worker([](const Invocation&, const CommandScope&) {
            OrderedJson list = OrderedJson::array();
            for (const auto& d : webrtc::list_devices()) {
                OrderedJson j;
                j["deviceId"] = d.id;
                j["kind"] = d.kind;
                j["label"] = d.label;
                list.push_back(std::move(j));
            }
            return list;
        }));
        command("stats", on_worker([this](const Invocation& call, const CommandScope&) {
            auto pc = find(call);
            // The counts and the state come from two separate calls, so the state can be slightly
            // newer than the counts.
            auto s = pc->stats();
            OrderedJson j;
            j["connectionState"] = pc->connection_state();
            j["audioReceived"] = s.audio_buffers_received;
            j["videoFramesReceived"] = s.video_frames_received;
            j["audioSent"] = s.audio_buffers_sent;
            j["videoFramesSent"] = s.video_frames_sent;
            return j;
        }));
        command("close", on_worker([this](const Invocation& call, const CommandScope&) {
            // An id that is not in the map is no error here, unlike in find: closing twice, or
            // after the sweep took the entry, still answers null.
            auto id = plugin_args::integer(call.args(), "id", 1, INT64_MAX);
            std::shared_ptr<Entry> entry;
            {
                std::lock_guard lock(mutex_);
                auto it = entries_.find(id);
                if (it != entries_.end()) {
                    entry = it->second;
                    entries_.erase(it);
                }
            }
            // Closing happens outside the lock because it blocks until the devices are released;
            // holding `mutex_` would make commands for other connections wait too.
            if (entry) entry->pc->close();
            return OrderedJson(nullptr);
        }));
    }

    ~WebRtcPlugin() override {
        // The timer goes first, as its callback holds a bare pointer to this object. 0 means setup
        // never started one.
        if (watch_) g_source_remove(watch_);
        std::lock_guard lock(mutex_);
        for (auto& [id, entry] : entries_) entry->pc->close();
    }

    std::string name() const override { return "webrtc"; }

    std::optional<std::string> setup(AppHandle& app, const AppContext&) override {
        app_ = &app;
        // The devices are let go when the window that holds a call goes away, however it went.
        watch_ = g_timeout_add(1000, &WebRtcPlugin::sweep_cb, this);
        return std::nullopt;
    }

private:
    struct Entry {
        std::unique_ptr<PeerConnection> pc;
        // Label of the window that created the connection; sweep_cb looks for it among the open
        // windows.
        std::string window;
    };

    // Turns the error text of a connection step into the exception that ends the command; nullopt
    // passes through.
    static void check(const webrtc::Error& e) {
        if (e) throw PluginArgError(*e);
    }

    std::shared_ptr<Entry> find_id(std::int64_t id) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) throw PluginArgError("no peer connection " + std::to_string(id));
        return it->second;
    }
    // Answers a pointer to the connection that shares ownership of the whole Entry (shared_ptr's
    // aliasing constructor). A concurrent `close` can thus erase the entry from the map without
    // freeing the connection under the caller.
    std::shared_ptr<PeerConnection> find(const Invocation& call) {
        auto entry = find_id(plugin_args::integer(call.args(), "id", 1, INT64_MAX));
        // The entry may be closed meanwhile; the connection then answers that it is closed.
        return std::shared_ptr<PeerConnection>(entry, entry->pc.get());
    }

    // Reads the arguments, builds the observer, starts the connection and only then registers it,
    // so a bad argument throws before capture starts. Events go out through the page's channel and
    // may arrive before the page has the number returned here.
    OrderedJson create(const Invocation& call) {
        const Json& args = call.args();
        auto channel_id = Channel::parse_id(plugin_args::string(args, "onEvent"));
        if (!channel_id) throw PluginArgError("invalid args `onEvent`: expected a channel");
        Channel channel = call.channel(*channel_id);
        // A missing config, or one that is not an object, counts as an empty object: no ICE
        // servers and no video.
        const Json& config = args.contains("config") && args["config"].is_object() ? args["config"] : Json::object();

        webrtc::PeerConfig pc_config;
        pc_config.ice_servers = ice_servers_arg(config);
        // The plugin's options supply the capture and playback elements, picture size and frame
        // rates; the page chooses only whether there is video. Audio is switched on whatever the
        // options say.
        pc_config.media = options_.media;
        pc_config.media.audio = true;
        pc_config.media.video = config.value("video", false);

        // Holds the channel by value, and each callback below copies `send`, so the callbacks
        // refer to nothing local to this method. They outlive it and run on the engine's threads.
        auto send = [channel](OrderedJson event) { channel.send(event); };
        webrtc::Observer observer;
        observer.on_ice_candidate = [send](const std::optional<webrtc::IceCandidate>& c) {
            OrderedJson e;
            e["type"] = "icecandidate";
            if (c) {
                OrderedJson j;
                j["candidate"] = c->candidate;
                j["sdpMLineIndex"] = c->mline_index;
                j["sdpMid"] = c->mid;
                e["candidate"] = std::move(j);
            } else {
                e["candidate"] = nullptr;
            }
            send(std::move(e));
        };
        // Makes one callback for each kind of state event. `type` is kept as a bare pointer, so it
        // must be a string literal, as in the three calls below.
        auto state_event = [send](const char* type) {
            return [send, type](const std::string& state) {
                OrderedJson e;
                e["type"] = type;
                e["state"] = state;
                send(std::move(e));
            };
        };
        observer.on_connection_state = state_event("connectionstatechange");
        observer.on_ice_connection_state = state_event("iceconnectionstatechange");
        observer.on_ice_gathering_state = state_event("icegatheringstatechange");
        observer.on_track = [send](const std::string& kind) {
            OrderedJson e;
            e["type"] = "track";
            e["kind"] = kind;
            send(std::move(e));
        };
        observer.on_frame = [send](bool remote, const std::vector<std::uint8_t>& jpeg, int width, int height) {
            OrderedJson e;
            e["type"] = "frame";
            e["source"] = remote ? "remote" : "local";
            e["width"] = width;
            e["height"] = height;
            e["data"] = bytes_answer(jpeg.data(), jpeg.size());
            send(std::move(e));
        };

        std::string error;
        auto pc = PeerConnection::create(std::move(pc_config), std::move(observer), error);
        if (!pc) throw PluginArgError(error);
        // Locked only now, since starting the connection may block. Numbers begin at 1, the lowest
        // id find accepts, and are not reused: after connection 1 is closed the next one is 2.
        std::lock_guard lock(mutex_);
        auto id = next_id_++;
        entries_[id] = std::make_shared<Entry>(Entry{std::move(pc), call.window_label()});
        return OrderedJson(id);
    }

    // Runs about once a second on the main loop. Entries whose window label is no longer listed
    // leave the map under the lock and are closed afterwards, so a connection can outlive its
    // window by about a second.
    static gboolean sweep_cb(gpointer self_ptr) {
        auto* self = static_cast<WebRtcPlugin*>(self_ptr);
        if (!self->app_) return G_SOURCE_CONTINUE;
        std::vector<std::shared_ptr<Entry>> orphans;
        {
            auto labels = self->app_->window_labels();
            std::lock_guard lock(self->mutex_);
            for (auto it = self->entries_.begin(); it != self->entries_.end();) {
                bool open = std::find(labels.begin(), labels.end(), it->second->window) != labels.end();
                if (open) {
                    ++it;
                } else {
                    orphans.push_back(it->second);
                    it = self->entries_.erase(it);
                }
            }
        }
        if (!orphans.empty()) {
            // Closing blocks, so it runs on the task pool instead of holding up the main loop. The
            // lambda owns copies of the shared pointers, which keep the connections alive until it
            // is done.
            runtime::spawn([orphans] {
                for (const auto& e : orphans) e->pc->close();
            });
        }
        return G_SOURCE_CONTINUE;
    }

    WebRtcOptions options_;
    AppHandle* app_ = nullptr;
    guint watch_ = 0;
    std::mutex mutex_;
    std::map<std::int64_t, std::shared_ptr<Entry>> entries_;
    std::int64_t next_id_ = 1;
};

}  // namespace

std::shared_ptr<Plugin> webrtc_plugin(WebRtcOptions options) {
    return std::make_shared<WebRtcPlugin>(std::move(options));
}

WebRtcOptions WebRtcOptions::from_environment() {
    WebRtcOptions options;
    // Unset, empty and "0" keep the default elements; another value, such as "1", switches all
    // three to generated media that needs no devices.
    if (const char* test = std::getenv("VEKO_CALL_TEST_MEDIA"); test && *test && std::string(test) != "0") {
        // is-live=true makes the test sources produce at real-time pace, as a device does;
        // sync=false lets the sink discard buffers without waiting for the clock.
        options.media.audio_source = "audiotestsrc is-live=true wave=sine volume=0.2";
        options.media.video_source = "videotestsrc is-live=true pattern=ball";
        options.media.audio_sink = "fakesink sync=false";
    }
    return options;
}

}  // namespace veko::fw::plugins
