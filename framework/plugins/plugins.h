#pragma once
// Framework modules and integrations that need no window system.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/events.h"
#include "bridge/plugin.h"
#include "log/log.h"
#include "plugins/webrtc/peer_connection.h"

namespace veko::fw::plugins {

// "app": the application's name, version and identifier. `set_theme` applies a theme ("light",
// "dark", or nullopt for the system's).
std::shared_ptr<Plugin> make_app_plugin(std::function<void(std::optional<std::string>)> set_theme = {});

// "event": listen, unlisten, emit and emit_to from pages.
std::shared_ptr<Plugin> make_event_plugin(EventHub& hub, AppHandle& app);

// "path": the application's and the user's directories, and path arithmetic.
std::shared_ptr<Plugin> make_path_plugin();

// "os": facts about the operating system.
std::shared_ptr<Plugin> os();

// "process": exit and restart.
std::shared_ptr<Plugin> process();

// "resources": closes resources that pages hold by number.
std::shared_ptr<Plugin> make_resources_plugin();

// "fs": files and folders within the scope, open files as resources. Setup registers the run-time
// scope (FsScope, plugins/fs/fs_scope.h) as managed state, for the program to widen.
std::shared_ptr<Plugin> fs();

// "http": fetch for pages, streamed and cancellable, within the call's URL scope.
struct HttpOptions {
    // Header names pages may not send (the program's own credentials); compared without case.
    std::vector<std::string> reserved_headers;
    // The most one response body may hold, counted as it arrives.
    std::size_t max_body_bytes = std::size_t{256} << 20;
};
std::shared_ptr<Plugin> http(HttpOptions options = {});

// "upload": file upload and download with progress.
std::shared_ptr<Plugin> upload();

// "sql": SQLite databases for pages, only as files below the application's data folder.
std::shared_ptr<Plugin> sql();

// "autostart": an XDG autostart entry that starts the program at login with `args`.
std::shared_ptr<Plugin> autostart(std::vector<std::string> args);

// "notification": desktop notifications through the session bus's notification server.
std::shared_ptr<Plugin> notification();

// "shell": opens addresses and local files with the desktop's handlers; runs no program.
std::shared_ptr<Plugin> shell();

// "opener": opens addresses and local files with the desktop's handlers, reveals files in their
// folder.
std::shared_ptr<Plugin> opener();

// "mic-recorder": records the microphone to a WAV file. `source` is the GStreamer source element
// (with its properties) that records.
struct MicRecorderOptions {
    std::string source = "autoaudiosrc";
    // Whether a capture device exists, asked before recording from "autoaudiosrc": with none, that
    // element records silence from a stand-in instead of failing. Empty: ask GStreamer's device monitor.
    std::function<bool()> has_microphone;
};
std::shared_ptr<Plugin> mic_recorder(MicRecorderOptions options = {});

// "webrtc": peer connections for calls, with the microphone and camera captured natively, remote
// audio played natively and pictures (remote and the camera's preview) sent to the page as JPEG.
struct WebRtcOptions {
    // Capture and playback elements, sizes and rates; the page chooses audio only or audio and video.
    webrtc::MediaOptions media;
    // Test sources in place of camera, microphone and speaker when VEKO_CALL_TEST_MEDIA is set.
    static WebRtcOptions from_environment();
};
std::shared_ptr<Plugin> webrtc_plugin(WebRtcOptions options = WebRtcOptions::from_environment());

// "updater": checks the configured endpoints for a newer release, downloads its package with
// progress, checks its minisign signature and puts it in place of the installed program.
struct UpdaterOptions {
    // What the program adds to the context's "updater" object ("endpoints", "pubkey", ...), asked
    // at every check; null when it has nothing (the check then fails clearly).
    std::function<Json(AppHandle& app)> configuration;
    // The file an update replaces; empty: the installed program.
    std::filesystem::path install_path;
    // The platform of release descriptions; empty: "linux" and this machine's processor.
    std::string target;
    std::string arch;
    // Plain http from this machine as well as https: only for test builds with a local feed.
    bool allow_loopback_http = false;
};
std::shared_ptr<Plugin> updater(UpdaterOptions options = {});

// "log": installs the logging configuration when the application is built, sends every record
// to the windows as "log://log", and lets pages write records.
std::shared_ptr<Plugin> log(veko::log::Config config);

}  // namespace veko::fw::plugins
