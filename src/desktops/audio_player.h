#pragma once
// Plays a short sound from the application's "audio" folder: decoded by its content, sent to the
// default audio output, cut off after a fixed time. Failures are only logged.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "core/app_handle.h"

namespace veko::audio_player {

inline constexpr const char* kTarget = "veko_app_lib::desktops::common_cmd";

struct Output {
    std::string sink = "autoaudiosink";  // the GStreamer element that plays
    std::chrono::milliseconds play_for{3000};
};

// "audio/" + `filename` below the resource folder; a name that leaves the "audio" folder is refused.
Result<std::filesystem::path, std::string> resolve(const fw::AppHandle& app, const std::string& filename);

// The body of the playback thread: plays, or logs "Audio playback failed: " and the step's text.
void play_audio_thread(const Result<std::filesystem::path, std::string>& path, const Output& output = {});

}  // namespace veko::audio_player
