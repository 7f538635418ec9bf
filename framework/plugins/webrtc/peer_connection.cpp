/*
 * Runs one WebRTC call on a GStreamer pipeline built around webrtcbin, and lists the capture
 * devices it can use. Each outgoing medium is a source bin linked to a process bin that encodes it
 * and feeds webrtcbin; incoming pads pass through decodebin to an audio sink, a JPEG appsink or a
 * fakesink. GStreamer's callbacks turn states, candidates, tracks and pictures into observer
 * calls, often on media threads. A connection must be built before use, and closing it is final:
 * the closed flag turns away later calls and callbacks, while a mutex guards the descriptions and
 * media ids.
 */
#include "plugins/webrtc/peer_connection.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

namespace veko::fw::webrtc {
namespace {

// The allocator setting has to come before gst_init and the media threads, since it does not take
// back arenas that already exist. call_once also makes a second caller wait until the first has
// finished.
void ensure_gst() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Every call starts a few dozen media threads, and glibc gives new threads arenas of their
        // own (up to eight per core) that keep their pages: the resident size then grows call after
        // call though nothing leaks. A few shared arenas keep it flat; MALLOC_ARENA_MAX still rules.
        if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 2);
        gst_init(nullptr, nullptr);
    });
}

// Takes ownership of the error and frees it, so a caller must not touch it afterwards. The
// fallback is used when there is no error or it has no message.
std::string error_text(GError* error, const char* fallback) {
    std::string out = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return out;
}

// The table follows the order of GstWebRTCPeerConnectionState, so the enum value is the index: 2
// gives "connected". Values outside it read as "new".
const char* connection_state_name(int state) {
    static const char* names[] = {"new", "connecting", "connected", "disconnected", "failed", "closed"};
    return state >= 0 && state < 6 ? names[state] : "new";
}

// The ICE enum has its own order, with "failed" before "disconnected", so this table cannot be
// shared with the one above.
const char* ice_state_name(int state) {
    static const char* names[] = {"new", "checking", "connected", "completed", "failed", "disconnected", "closed"};
    return state >= 0 && state < 7 ? names[state] : "new";
}

const char* gathering_state_name(int state) {
    static const char* names[] = {"new", "gathering", "complete"};
    return state >= 0 && state < 3 ? names[state] : "new";
}

// "stun:host:port" as webrtcbin wants it: "stun://host:port"; TURN with its credentials in the
// address, escaped.
std::string ice_uri(const std::string& url, const IceServer& server) {
    auto colon = url.find(':');
    if (colon == std::string::npos) return {};
    std::string scheme = url.substr(0, colon);
    std::string rest = url.substr(colon + 1);
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    if (scheme == "stun" || scheme == "stuns") return scheme + "://" + rest;
    if (scheme == "turn" || scheme == "turns") {
        auto escape = [](const std::string& s) {
            char* e = g_uri_escape_string(s.c_str(), nullptr, FALSE);
            std::string out = e;
            g_free(e);
            return out;
        };
        return scheme + "://" + escape(server.username) + ":" + escape(server.credential) + "@" + rest;
    }
    return {};
}

// Collects the media ids in the order of their sections, so a position in the result serves as the
// media line index: sections "audio" and "video" give 0 and 1. SDP lines end in CRLF, hence the
// stripped '\r'.
std::vector<std::string> mids_of(const std::string& sdp) {
    std::vector<std::string> mids;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("a=mid:", 0) == 0) mids.push_back(line.substr(6));
    }
    return mids;
}

// The first error a promise's reply carries, if any.
Error reply_error(GstPromise* promise, const char* what) {
    // Blocks until webrtcbin has answered or dropped the promise. The promise stays the caller's
    // to unref.
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return std::string(what) + " was interrupted";
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply && gst_structure_has_field(reply, "error")) {
        GError* error = nullptr;
        // gst_structure_get hands out a copy of the error, which error_text then frees.
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        return std::string(what) + " failed: " + error_text(error, "unknown error");
    }
    // A missing reply, or one without an error field, counts as success.
    return std::nullopt;
}

// The first property found in this order becomes the id, with the display name as the last resort.
// list_devices and set_device both go through here, so an id from the list can be matched again
// later; changing the order changes the ids.
std::string device_id(GstDevice* device) {
    std::string id;
    if (GstStructure* props = gst_device_get_properties(device)) {
        for (const char* key : {"object.path", "device.path", "api.v4l2.path", "node.name", "device.string"}) {
            if (const char* v = gst_structure_get_string(props, key)) {
                // The string belongs to the structure, so it is copied before the structure is
                // freed.
                id = v;
                break;
            }
        }
        gst_structure_free(props);
    }
    if (id.empty()) {
        gchar* name = gst_device_get_display_name(device);
        id = name ? name : "";
        g_free(name);
    }
    return id;
}

// Calls fn once for each audio or video source found. The device is borrowed: the list drops its
// references after the loop, so fn must take its own to keep one.
template <typename Fn>
void each_device(Fn fn) {
    ensure_gst();
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
    gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
    GList* devices = gst_device_monitor_get_devices(monitor);
    for (GList* l = devices; l; l = l->next) {
        auto* device = GST_DEVICE(l->data);
        std::string kind = gst_device_has_classes(device, "Video") ? "videoinput" : "audioinput";
        fn(device, kind);
    }
    g_list_free_full(devices, gst_object_unref);
    gst_object_unref(monitor);
}

// Owns the pipeline and, through it, the elements. GStreamer gets the raw `this` for its
// callbacks, so the pipeline has to be stopped before the object goes away; the destructor does
// that through close().
class GstPeerConnection final : public PeerConnection {
public:
    GstPeerConnection(PeerConfig config, Observer observer) : config_(std::move(config)), observer_(std::move(observer)) {}

    ~GstPeerConnection() override { close(); }

    // Leaves a half-built pipeline behind when it returns an error; create() then calls close() to
    // take it down.
    Error build() {
        ensure_gst();
        pipeline_ = gst_pipeline_new(nullptr);
        webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
        if (!webrtc_) return std::string("the WebRTC media engine is not installed (webrtcbin)");
        gst_bin_add(GST_BIN(pipeline_), webrtc_);
        // All media share one transport, so audio and video need only one set of ICE candidates.
        g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        bool stun_set = false;
        for (const auto& server : config_.ice_servers) {
            for (const auto& url : server.urls) {
                auto uri = ice_uri(url, server);
                if (uri.empty()) continue;
                if (uri.rfind("stun", 0) == 0) {
                    // webrtcbin has a single "stun-server" property, so the first STUN address is
                    // kept and later ones are ignored. TURN servers are added one by one through
                    // the signal below.
                    if (!stun_set) g_object_set(webrtc_, "stun-server", uri.c_str(), nullptr);
                    stun_set = true;
                } else {
                    gboolean added = FALSE;
                    g_signal_emit_by_name(webrtc_, "add-turn-server", uri.c_str(), &added);
                }
            }
        }
        // The handlers are connected before the branches are linked and the pipeline starts, so
        // early changes are seen too. As a result on_pad_added_cb also hears of the sink pads made
        // for the send branches.
        g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&GstPeerConnection::on_ice_candidate_cb), this);
        g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(&GstPeerConnection::on_state_cb), this);
        g_signal_connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(&GstPeerConnection::on_state_cb), this);
        g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(&GstPeerConnection::on_state_cb), this);
        g_signal_connect(webrtc_, "pad-added", G_CALLBACK(&GstPeerConnection::on_pad_added_cb), this);

        const auto& m = config_.media;
        if (m.audio) {
            // The names "mic" here and "cam" in the video branch are what set_muted looks up. The
            // closing capsfilter tells webrtcbin the codec and payload type to put into its offer.
            std::string process =
                "audioconvert ! audioresample ! volume name=mic ! audioconvert ! queue ! opusenc ! rtpopuspay pt=111 ! "
                "capsfilter caps=application/x-rtp,media=audio,encoding-name=OPUS,payload=111";
            if (auto e = add_send_branch("audio", m.audio_source, process, audio_source_, audio_process_)) return e;
        }
        if (m.video) {
            // The valve sits before the tee, so muting the camera stops the local preview as well
            // as the sent video.
            std::string process = "videoconvert ! videoscale ! videorate ! video/x-raw,width=" + std::to_string(m.width) +
                                  ",height=" + std::to_string(m.height) + ",framerate=" + std::to_string(m.framerate) +
                                  "/1 ! valve name=cam ! tee name=t ! queue ! vp8enc deadline=1 cpu-used=8 "
                                  "keyframe-max-dist=60 target-bitrate=1000000 ! rtpvp8pay pt=96 ! "
                                  "capsfilter caps=application/x-rtp,media=video,encoding-name=VP8,payload=96";
            // The preview branch drops pictures at its leaky queue and at the appsink, so a slow
            // observer does not hold back the encoder on the other side of the tee.
            if (m.frame_rate_out > 0) {
                process += " t. ! queue leaky=downstream max-size-buffers=2 ! videorate drop-only=true ! "
                           "video/x-raw,framerate=" + std::to_string(m.frame_rate_out) +
                           "/1 ! videoscale ! video/x-raw,width=320,height=240 ! jpegenc quality=70 ! "
                           "appsink name=preview emit-signals=true sync=false max-buffers=1 drop=true";
            }
            if (auto e = add_send_branch("video", m.video_source, process, video_source_, video_process_)) return e;
            // Without a preview branch the lookup gives null and no handler is connected. When
            // found, the element comes with a reference that has to be released.
            if (GstElement* preview = gst_bin_get_by_name(GST_BIN(video_process_), "preview")) {
                g_signal_connect(preview, "new-sample", G_CALLBACK(&GstPeerConnection::on_local_sample_cb), this);
                gst_object_unref(preview);
            }
        }

        if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            return "the call's media could not start: " + bus_error().value_or("a capture device could not be opened");
        }
        // An element can post an error although the state change itself did not report failure, so
        // the bus is checked once more.
        if (auto e = bus_error()) return "the call's media could not start: " + *e;
        GstBus* bus = gst_element_get_bus(pipeline_);
        // Installed only after bus_error() has looked at the queue: on_bus_cb drops each message,
        // so with the handler in place earlier there would be no start-up error left to find.
        gst_bus_set_sync_handler(bus, &GstPeerConnection::on_bus_cb, this, nullptr);
        // Queued messages hold references to the pipeline, which would then never be freed.
        while (GstMessage* queued = gst_bus_pop(bus)) gst_message_unref(queued);
        gst_object_unref(bus);
        return std::nullopt;
    }

    Error create_offer(SessionDescription& out) override { return create_description("create-offer", "offer", out); }
    Error create_answer(SessionDescription& out) override { return create_description("create-answer", "answer", out); }

    Error set_local_description(const SessionDescription& d) override {
        if (auto e = set_description("set-local-description", d)) return e;
        // The lock is taken only after webrtcbin has answered. Setting a description can lead to
        // candidates, whose callback needs the same mutex, so holding it during the wait could
        // block both sides.
        std::lock_guard lock(mutex_);
        local_ = d;
        // Once a remote description is set, its media ids are the ones in use and a new local
        // description leaves them alone.
        if (!remote_) mids_ = mids_of(d.sdp);
        return std::nullopt;
    }

    Error set_remote_description(const SessionDescription& d) override {
        if (auto e = set_description("set-remote-description", d)) return e;
        std::lock_guard lock(mutex_);
        remote_ = d;
        mids_ = mids_of(d.sdp);
        return std::nullopt;
    }

    Error add_ice_candidate(const std::optional<IceCandidate>& candidate) override {
        if (closed_) return std::string("the connection is closed");
        // An absent or empty candidate marks the end of the other side's candidates; it is
        // accepted and not passed on.
        if (!candidate || candidate->candidate.empty()) return std::nullopt;
        int mline = candidate->mline_index;
        // The media id is used only when no index was given. With ids "audio" and "video", a
        // candidate for "video" gets index 1; an id that is not found leaves -1 and is refused
        // below.
        if (mline < 0 && !candidate->mid.empty()) {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < mids_.size(); ++i) {
                if (mids_[i] == candidate->mid) mline = static_cast<int>(i);
            }
        }
        if (mline < 0) return std::string("the candidate names no media line");
        {
            std::lock_guard lock(mutex_);
            if (!remote_) return std::string("the remote description is not set yet");
        }
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(mline), candidate->candidate.c_str());
        return std::nullopt;
    }

    Error set_muted(const std::string& kind, bool muted) override {
        if (closed_) return std::string("the connection is closed");
        GstElement* bin = kind == "audio" ? audio_process_ : kind == "video" ? video_process_ : nullptr;
        // The kind is checked before the bin, so a misspelt kind and a call without that medium
        // give different errors.
        if (kind != "audio" && kind != "video") return "unknown media kind `" + kind + "`";
        if (!bin) return "the call has no " + kind;
        GstElement* element = gst_bin_get_by_name(GST_BIN(bin), kind == "audio" ? "mic" : "cam");
        // A muted microphone still sends, but silence; a muted camera lets no buffers through its
        // valve. Neither needs a new offer.
        if (kind == "audio") g_object_set(element, "mute", muted ? TRUE : FALSE, nullptr);
        else g_object_set(element, "drop", muted ? TRUE : FALSE, nullptr);
        gst_object_unref(element);
        return std::nullopt;
    }

    // Swaps only the source bin. The process bin and its link to webrtcbin stay, so the call goes
    // on without a new offer and a mute setting survives the change.
    Error set_device(const std::string& kind, const std::string& id) override {
        if (closed_) return std::string("the connection is closed");
        if (kind != "audio" && kind != "video") return "unknown media kind `" + kind + "`";
        GstElement*& source = kind == "audio" ? audio_source_ : video_source_;
        GstElement* process = kind == "audio" ? audio_process_ : video_process_;
        if (!source) return "the call has no " + kind;
        GstElement* replacement = nullptr;
        each_device([&](GstDevice* device, const std::string& device_kind) {
            // The first match wins. The search ends before the old source is touched, so an
            // unknown id leaves the current device running.
            if (replacement || device_kind != (kind == "audio" ? "audioinput" : "videoinput")) return;
            if (device_id(device) == id) replacement = gst_device_create_element(device, nullptr);
        });
        if (!replacement) return "no such " + std::string(kind == "audio" ? "microphone" : "camera") + ": `" + id + "`";
        std::lock_guard lock(mutex_);
        // The old source must be stopped before it leaves the pipeline, as an element may not be
        // freed while running. This also releases its device before the new one is opened.
        gst_element_set_state(source, GST_STATE_NULL);
        gst_element_unlink(source, process);
        gst_bin_remove(GST_BIN(pipeline_), source);
        gst_bin_add(GST_BIN(pipeline_), replacement);
        if (!gst_element_link(replacement, process) || !gst_element_sync_state_with_parent(replacement)) {
            // Removing the old source dropped the pipeline's reference to it, so the member must
            // point at the replacement even when starting it failed.
            source = replacement;
            return std::string("the device could not be started");
        }
        source = replacement;
        return std::nullopt;
    }

    std::optional<SessionDescription> local_description() const override {
        std::lock_guard lock(mutex_);
        return local_;
    }
    std::optional<SessionDescription> remote_description() const override {
        std::lock_guard lock(mutex_);
        return remote_;
    }
    std::string connection_state() const override {
        // Checked first because close() sets webrtc_ to null.
        if (closed_) return "closed";
        int state = 0;
        g_object_get(webrtc_, "connection-state", &state, nullptr);
        return connection_state_name(state);
    }

    // Sent buffers are counted behind the payloader, so they are RTP packets rather than captured
    // pictures; received ones are counted after decoding. The four values are read one after
    // another, not as one snapshot.
    MediaStats stats() const override {
        MediaStats s;
        s.audio_buffers_received = audio_received_;
        s.video_frames_received = video_received_;
        s.audio_buffers_sent = audio_sent_;
        s.video_frames_sent = video_sent_;
        return s;
    }

    // The exchange lets the first caller do the work and makes later calls, such as the
    // destructor's, return at once. It must not be called from a media thread, because stopping
    // the pipeline waits for those threads.
    void close() override {
        if (closed_.exchange(true)) return;
        if (pipeline_) {
            // Stopping joins the streaming threads, so no callback runs after this.
            gst_element_set_state(pipeline_, GST_STATE_NULL);
            if (webrtc_) g_signal_handlers_disconnect_by_data(webrtc_, this);
            GstBus* bus = gst_element_get_bus(pipeline_);
            // The bus can outlive the pipeline if someone else holds it, so its pointer to this
            // object is removed. Flushing then discards queued messages together with their
            // references.
            gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
            gst_bus_set_flushing(bus, TRUE);
            gst_object_unref(bus);
            // This releases the child elements too, so webrtc_ is only cleared and not
            // unreferenced.
            gst_object_unref(pipeline_);
            pipeline_ = nullptr;
            webrtc_ = nullptr;
            // The call's encoders and buffers are gone; their pages go back to the system now
            // rather than staying with the allocator until some later call reuses them.
            malloc_trim(0);
        }
        if (observer_.on_ice_connection_state) observer_.on_ice_connection_state("closed");
        if (observer_.on_connection_state) observer_.on_connection_state("closed");
    }

private:
    // Builds source and process bins, links them to webrtcbin and counts what leaves. The two
    // references become members that set_muted and set_device use later.
    Error add_send_branch(const char* kind, const std::string& source_description, const std::string& process_description,
                          GstElement*& source, GstElement*& process) {
        GError* error = nullptr;
        // TRUE gives the bin ghost pads for its unlinked ends, which is what lets the two bins be
        // linked like plain elements.
        source = gst_parse_bin_from_description(source_description.c_str(), TRUE, &error);
        // The parser can return a bin and an error together; that counts as failure too, and the
        // bin is released.
        if (!source || error) {
            if (source) gst_object_unref(source);
            source = nullptr;
            return std::string("the ") + kind + " capture could not be made: " + error_text(error, "unknown element");
        }
        process = gst_parse_bin_from_description(process_description.c_str(), TRUE, &error);
        if (!process || error) {
            if (process) gst_object_unref(process);
            process = nullptr;
            return std::string("the ") + kind + " encoder could not be made: " + error_text(error, "unknown element");
        }
        gst_bin_add_many(GST_BIN(pipeline_), source, process, nullptr);
        // Linking to webrtcbin requests a sink pad from it, which adds a media section to the
        // call. build() adds audio first, so audio comes before video.
        if (!gst_element_link(source, process) || !gst_element_link(process, webrtc_)) {
            return std::string("the ") + kind + " capture could not be linked";
        }
        GstPad* out = gst_element_get_static_pad(process, "src");
        // The probe holds a plain pointer to a counter in this object, valid because close() stops
        // the pipeline before the members are destroyed.
        gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, &GstPeerConnection::count_cb,
                          kind[0] == 'a' ? &audio_sent_ : &video_sent_, nullptr);
        gst_object_unref(out);
        return std::nullopt;
    }

    std::optional<std::string> bus_error() {
        GstBus* bus = gst_element_get_bus(pipeline_);
        // Messages ahead of the first error are discarded while searching.
        GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        gst_object_unref(bus);
        if (!msg) return std::nullopt;
        GError* error = nullptr;
        gst_message_parse_error(msg, &error, nullptr);
        gst_message_unref(msg);
        return error_text(error, "unknown error");
    }

    // Only creates the description; it takes effect when the caller passes it to
    // set_local_description. The signal picks the action, and `type` is both the field name in the
    // reply and the type handed back.
    Error create_description(const char* signal, const char* type, SessionDescription& out) {
        if (closed_) return std::string("the connection is closed");
        GstPromise* promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, signal, nullptr, promise);
        std::string what = std::string("creating the ") + type;
        if (auto e = reply_error(promise, what.c_str())) {
            gst_promise_unref(promise);
            return e;
        }
        GstWebRTCSessionDescription* description = nullptr;
        const GstStructure* reply = gst_promise_get_reply(promise);
        // The reply belongs to the promise, but the description taken from it is a copy, so the
        // promise can be released first and the copy has to be freed here.
        if (reply) gst_structure_get(reply, type, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
        gst_promise_unref(promise);
        if (!description) return what + " failed";
        gchar* text = gst_sdp_message_as_text(description->sdp);
        out.type = type;
        out.sdp = text;
        g_free(text);
        gst_webrtc_session_description_free(description);
        return std::nullopt;
    }

    Error set_description(const char* signal, const SessionDescription& d) {
        if (closed_) return std::string("the connection is closed");
        GstWebRTCSDPType type;
        if (d.type == "offer") type = GST_WEBRTC_SDP_TYPE_OFFER;
        else if (d.type == "answer") type = GST_WEBRTC_SDP_TYPE_ANSWER;
        else return "unsupported description type `" + d.type + "`";
        GstSDPMessage* sdp = nullptr;
        // Text without a media section is refused even when it parses.
        if (d.sdp.empty() || gst_sdp_message_new_from_text(d.sdp.c_str(), &sdp) != GST_SDP_OK || !sdp ||
            gst_sdp_message_medias_len(sdp) == 0) {
            if (sdp) gst_sdp_message_free(sdp);
            return std::string("the session description is not valid SDP");
        }
        // The description takes over the parsed message, so from here on freeing the description
        // frees both.
        GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(type, sdp);
        GstPromise* promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, signal, description, promise);
        auto e = reply_error(promise, std::strstr(signal, "local") ? "setting the local description"
                                                                  : "setting the remote description");
        gst_promise_unref(promise);
        gst_webrtc_session_description_free(description);
        return e;
    }

    static GstPadProbeReturn count_cb(GstPad*, GstPadProbeInfo*, gpointer counter) {
        // Runs on media threads while stats() may be reading, hence the atomic counter.
        ++*static_cast<std::atomic<std::uint64_t>*>(counter);
        return GST_PAD_PROBE_OK;
    }

    // State of one throttle probe: the shortest gap between two pictures, and when the last one
    // was let through.
    struct Throttle {
        std::chrono::milliseconds every;
        std::chrono::steady_clock::time_point last;
    };

    static GstPadProbeReturn throttle_cb(GstPad*, GstPadProbeInfo*, gpointer state) {
        auto* t = static_cast<Throttle*>(state);
        auto now = std::chrono::steady_clock::now();
        // Only a picture that passes moves `last`. With a gap of 66 ms and pictures every 33 ms,
        // those at 0 and 66 pass and the one at 33 is dropped.
        if (now - t->last < t->every) return GST_PAD_PROBE_DROP;
        t->last = now;
        return GST_PAD_PROBE_OK;
    }

    static void on_ice_candidate_cb(GstElement*, guint mline, gchar* candidate, gpointer self_ptr) {
        auto* self = static_cast<GstPeerConnection*>(self_ptr);
        if (self->closed_ || !self->observer_.on_ice_candidate) return;
        IceCandidate c;
        c.candidate = candidate ? candidate : "";
        c.mline_index = static_cast<int>(mline);
        {
            // The lock ends before the observer is called, so the observer can call methods that
            // take it. If no id is known for the line, its number serves as the id.
            std::lock_guard lock(self->mutex_);
            if (mline < self->mids_.size()) c.mid = self->mids_[mline];
            else c.mid = std::to_string(mline);
        }
        self->observer_.on_ice_candidate(c);
    }

    // One handler serves three properties, and the name in the spec tells which one changed. The
    // new value is read back from webrtcbin, since a notify signal does not carry it.
    static void on_state_cb(GstElement* webrtc, GParamSpec* spec, gpointer self_ptr) {
        auto* self = static_cast<GstPeerConnection*>(self_ptr);
        if (self->closed_) return;
        int state = 0;
        std::string name = spec->name;
        g_object_get(webrtc, spec->name, &state, nullptr);
        if (name == "connection-state") {
            if (self->observer_.on_connection_state) self->observer_.on_connection_state(connection_state_name(state));
        } else if (name == "ice-connection-state") {
            if (self->observer_.on_ice_connection_state) self->observer_.on_ice_connection_state(ice_state_name(state));
        } else {
            std::string gathering = gathering_state_name(state);
            if (self->observer_.on_ice_gathering_state) self->observer_.on_ice_gathering_state(gathering);
            // The end of gathering is also passed on as an empty candidate, the same form
            // add_ice_candidate accepts from the other side.
            if (gathering == "complete" && self->observer_.on_ice_candidate) self->observer_.on_ice_candidate(std::nullopt);
        }
    }

    static void on_pad_added_cb(GstElement*, GstPad* pad, gpointer self_ptr) {
        auto* self = static_cast<GstPeerConnection*>(self_ptr);
        // webrtcbin also adds sink pads for the send branches; only source pads carry received
        // media.
        if (self->closed_ || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        GstElement* decode = gst_element_factory_make("decodebin", nullptr);
        g_signal_connect(decode, "pad-added", G_CALLBACK(&GstPeerConnection::on_decoded_pad_cb), self);
        gst_bin_add(GST_BIN(self->pipeline_), decode);
        // A pipeline that is already running does not start elements added to it, so the decoder
        // is brought to its state before data is linked in.
        gst_element_sync_state_with_parent(decode);
        GstPad* sink = gst_element_get_static_pad(decode, "sink");
        gst_pad_link(pad, sink);
        gst_object_unref(sink);
    }

    static void on_decoded_pad_cb(GstElement*, GstPad* pad, gpointer self_ptr) {
        auto* self = static_cast<GstPeerConnection*>(self_ptr);
        if (self->closed_) return;
        GstCaps* caps = gst_pad_get_current_caps(pad);
        // Caps may not be fixed yet on a new pad; the query then gives what the pad could produce,
        // which is enough to tell audio from video.
        if (!caps) caps = gst_pad_query_caps(pad, nullptr);
        std::string media = gst_structure_get_name(gst_caps_get_structure(caps, 0));
        gst_caps_unref(caps);
        bool audio = media.rfind("audio/", 0) == 0;
        bool video = media.rfind("video/", 0) == 0;
        if (!audio && !video) return;
        const auto& m = self->config_.media;
        std::string description;
        if (audio) {
            description = "queue ! audioconvert ! audioresample ! " + m.audio_sink;
        } else if (m.frame_rate_out > 0) {
            // Received video has no fixed rate; pictures beyond the wanted rate are dropped before encoding.
            description = "queue leaky=downstream max-size-buffers=3 ! videoconvert name=throttle ! jpegenc quality=80 ! appsink name=frames emit-signals=true sync=false max-buffers=2 drop=true";
        } else {
            // Nobody wants the pictures, but the stream still needs an end to flow into, and the
            // frames are still counted.
            description = "queue ! fakesink sync=false";
        }
        GError* error = nullptr;
        GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
        if (!bin || error) {
            if (error) g_error_free(error);
            if (bin) gst_object_unref(bin);
            return;
        }
        gst_bin_add(GST_BIN(self->pipeline_), bin);
        if (GstElement* throttle = gst_bin_get_by_name(GST_BIN(bin), "throttle")) {
            GstPad* in = gst_element_get_static_pad(throttle, "sink");
            // The gap is in whole milliseconds: 15 pictures a second give 1000 / 15 = 66. The pad
            // owns the state through the destroy function, which deletes it together with the
            // probe.
            auto* last = new Throttle{std::chrono::milliseconds(1000 / std::max(1, m.frame_rate_out)), {}};
            gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, &GstPeerConnection::throttle_cb, last,
                              [](gpointer p) { delete static_cast<Throttle*>(p); });
            gst_object_unref(in);
            gst_object_unref(throttle);
        }
        if (GstElement* frames = gst_bin_get_by_name(GST_BIN(bin), "frames")) {
            g_signal_connect(frames, "new-sample", G_CALLBACK(&GstPeerConnection::on_remote_sample_cb), self);
            gst_object_unref(frames);
        }
        // As in on_pad_added_cb, the bin is started before the pad is linked, so it can take the
        // first buffer.
        gst_element_sync_state_with_parent(bin);
        GstPad* sink = gst_element_get_static_pad(bin, "sink");
        gst_pad_link(pad, sink);
        gst_object_unref(sink);
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &GstPeerConnection::count_cb,
                          audio ? &self->audio_received_ : &self->video_received_, nullptr);
        // Reported last, when the branch is in place; if the branch could not be made, the track
        // is not announced.
        if (self->observer_.on_track) self->observer_.on_track(audio ? "audio" : "video");
    }

    static GstFlowReturn on_remote_sample_cb(GstElement* sink, gpointer self_ptr) {
        return static_cast<GstPeerConnection*>(self_ptr)->hand_over(sink, true);
    }
    static GstFlowReturn on_local_sample_cb(GstElement* sink, gpointer self_ptr) {
        return static_cast<GstPeerConnection*>(self_ptr)->hand_over(sink, false);
    }

    // Shared end of both appsinks, running on their streaming threads, so a slow on_frame delays
    // that branch. `remote` tells received pictures from the local preview.
    GstFlowReturn hand_over(GstElement* sink, bool remote) {
        GstSample* sample = nullptr;
        g_signal_emit_by_name(sink, "pull-sample", &sample);
        // A null sample means the stream has ended or the sink has stopped, which is not an error
        // here.
        if (!sample) return GST_FLOW_OK;
        if (!closed_ && observer_.on_frame) {
            int width = 0, height = 0;
            if (GstCaps* caps = gst_sample_get_caps(sample)) {
                const GstStructure* s = gst_caps_get_structure(caps, 0);
                gst_structure_get_int(s, "width", &width);
                gst_structure_get_int(s, "height", &height);
            }
            GstMapInfo map;
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                // The mapped bytes are valid only until the unmap, so the picture is copied first
                // and the observer works on the copy. Width and height stay 0 if the caps do not
                // name them.
                std::vector<std::uint8_t> jpeg(map.data, map.data + map.size);
                gst_buffer_unmap(buffer, &map);
                observer_.on_frame(remote, jpeg, width, height);
            }
        }
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }

    // Runs on the thread that posted the message. Only the first error is reported as "failed";
    // the exchange stops the errors that tend to follow it from being reported again.
    static GstBusSyncReply on_bus_cb(GstBus*, GstMessage* msg, gpointer self_ptr) {
        auto* self = static_cast<GstPeerConnection*>(self_ptr);
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR && !self->closed_ && !self->failed_.exchange(true)) {
            if (self->observer_.on_connection_state) self->observer_.on_connection_state("failed");
        }
        // A dropped message is the handler's to free; each one left holds its element, and with it
        // the whole pipeline, for good.
        gst_message_unref(msg);
        return GST_BUS_DROP;
    }

    PeerConfig config_;
    // Each callback may be empty, so it is tested before it is called.
    Observer observer_;
    // The one reference this object owns; the element pointers below are borrowed from the
    // pipeline and must not be used after close() has released it.
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    GstElement* audio_source_ = nullptr;
    GstElement* audio_process_ = nullptr;
    GstElement* video_source_ = nullptr;
    GstElement* video_process_ = nullptr;
    // Guards the descriptions and media ids, and keeps two device changes from overlapping.
    mutable std::mutex mutex_;
    std::optional<SessionDescription> local_;
    std::optional<SessionDescription> remote_;
    // The position is the media line index; add_ice_candidate searches by id and
    // on_ice_candidate_cb by index.
    std::vector<std::string> mids_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> failed_{false};
    std::atomic<std::uint64_t> audio_received_{0};
    std::atomic<std::uint64_t> video_received_{0};
    std::atomic<std::uint64_t> audio_sent_{0};
    std::atomic<std::uint64_t> video_sent_{0};
};

}  // namespace

// On failure the observer still hears "closed" from close() before this returns null, and `error`
// holds the reason. On success `error` is left as it was.
std::unique_ptr<PeerConnection> PeerConnection::create(PeerConfig config, Observer observer, std::string& error) {
    auto pc = std::make_unique<GstPeerConnection>(std::move(config), std::move(observer));
    if (auto e = pc->build()) {
        error = *e;
        pc->close();
        return nullptr;
    }
    return pc;
}

std::vector<Device> list_devices() {
    std::vector<Device> out;
    each_device([&](GstDevice* device, const std::string& kind) {
        gchar* name = gst_device_get_display_name(device);
        // The id comes from device_id and can be passed to set_device as it is, together with the
        // matching kind of medium.
        out.push_back({device_id(device), kind, name ? name : ""});
        g_free(name);
    });
    return out;
}

}  // namespace veko::fw::webrtc
