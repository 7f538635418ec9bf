#pragma once
// Small desktop services the windows call on the main thread: a capture of a screen area, a short
// sound, the main window's height and the default window icon.

#include <cstdint>
#include <string>

#include "command/command_result.h"
#include "core/app_handle.h"

namespace veko::common_cmd {

// The RGBA pixels of the rectangle of the monitor holding (100, 100), as Base64 without "=" fill.
CommandResult screenshot(const std::string& x, const std::string& y, const std::string& width, const std::string& height);

// Starts playing "audio/" + filename on a thread of its own and answers null at once.
CommandResult audio(const std::string& filename, const fw::AppHandle& app);

// Makes "home" at least `height` logical pixels high, keeping its width.
CommandResult set_height(std::uint32_t height, fw::AppHandle& app);

// A new image resource of the calling window holding the default window icon; null without one.
CommandResult default_window_icon(fw::AppHandle& app, const std::string& calling_window);

}  // namespace veko::common_cmd
