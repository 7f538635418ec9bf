#pragma once
// A peer connection for calls: offer and answer, ICE candidates both ways, the microphone and the
// camera captured natively, remote audio played natively and remote video handed over as JPEG
// frames. GStreamer stays behind this interface.
//
// The methods block until the media engine has done the step, so call them from worker threads,
// never from an observer callback. Observer callbacks come from the engine's own threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veko::fw::webrtc {

struct IceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
};

struct MediaOptions {
    bool audio = true;
    bool video = false;
    // GStreamer elements (with their properties) for capture and playback.
    std::string audio_source = "autoaudiosrc";
    std::string video_source = "autovideosrc";
    std::string audio_sink = "autoaudiosink";
    int width = 640;
    int height = 480;
    int framerate = 30;
    // Frames handed to the observer (remote and local preview), per second; 0: none.
    int frame_rate_out = 15;
};

struct PeerConfig {
    std::vector<IceServer> ice_servers;
    MediaOptions media;
};

struct IceCandidate {
    std::string candidate;
    int mline_index = 0;
    std::string mid;
};

struct Observer {
    // nullopt: gathering is complete.
    std::function<void(const std::optional<IceCandidate>&)> on_ice_candidate;
    std::function<void(const std::string& state)> on_connection_state;
    std::function<void(const std::string& state)> on_ice_connection_state;
    std::function<void(const std::string& state)> on_ice_gathering_state;
    // "audio" or "video": remote media of that kind started to arrive.
    std::function<void(const std::string& kind)> on_track;
    // One JPEG picture; `remote` false for the local camera's preview.
    std::function<void(bool remote, const std::vector<std::uint8_t>& jpeg, int width, int height)> on_frame;
};

struct SessionDescription {
    std::string type;  // "offer" or "answer"
    std::string sdp;
};

struct MediaStats {
    std::uint64_t audio_buffers_received = 0;
    std::uint64_t video_frames_received = 0;
    std::uint64_t audio_buffers_sent = 0;
    std::uint64_t video_frames_sent = 0;
};

struct Device {
    std::string id;
    std::string kind;  // "audioinput" or "videoinput"
    std::string label;
};

// Each fallible step answers an error text, or nothing on success.
using Error = std::optional<std::string>;

class PeerConnection {
public:
    virtual ~PeerConnection() = default;

    // Builds the connection and starts capture. Error text in `error` on failure.
    static std::unique_ptr<PeerConnection> create(PeerConfig config, Observer observer, std::string& error);

    virtual Error create_offer(SessionDescription& out) = 0;
    virtual Error create_answer(SessionDescription& out) = 0;
    virtual Error set_local_description(const SessionDescription& description) = 0;
    virtual Error set_remote_description(const SessionDescription& description) = 0;
    // nullopt marks the end of the peer's candidates.
    virtual Error add_ice_candidate(const std::optional<IceCandidate>& candidate) = 0;

    virtual Error set_muted(const std::string& kind, bool muted) = 0;
    virtual Error set_device(const std::string& kind, const std::string& device_id) = 0;

    virtual std::optional<SessionDescription> local_description() const = 0;
    virtual std::optional<SessionDescription> remote_description() const = 0;
    virtual std::string connection_state() const = 0;
    virtual MediaStats stats() const = 0;

    // Stops capture and playback and releases the devices; the state becomes "closed". Idempotent.
    virtual void close() = 0;
};

// The capture devices present now.
std::vector<Device> list_devices();

}  // namespace veko::fw::webrtc
