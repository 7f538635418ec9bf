#pragma once
// Where the application's directories are on Linux, shared by the window backend and the fakes.

#include <filesystem>
#include <optional>
#include <string>

#include "core/app_handle.h"

namespace veko::fw::paths {

// $XDG_DATA_HOME when absolute, else ~/.local/share; then the identifier.
PathResult app_data_dir(const std::string& identifier);
// app_data_dir/logs
PathResult app_log_dir(const std::string& identifier);
// $XDG_CACHE_HOME when absolute, else ~/.cache; then the identifier.
PathResult app_cache_dir(const std::string& identifier);
// $XDG_CONFIG_HOME when absolute, else ~/.config; then the identifier.
PathResult app_config_dir(const std::string& identifier);

// Creates `dir` and its missing parents owner-only (0700), and narrows `dir` itself to 0700 when
// an earlier run made it wider: the cache holds the user's pictures and recordings. An error text.
std::optional<std::string> make_private_dir(const std::filesystem::path& dir);

// $XDG_CONFIG_HOME when absolute, else ~/.config (autostart entries live below it).
PathResult user_config_dir();

// The base directories pages name by number or by name (1 audio, 2 cache, 3 config, 4 data,
// 5 localData, 6 document, 7 download, 8 picture, 9 public, 10 video, 11 resource, 12 temp,
// 13 appConfig, 14 appData, 15 appLocalData, 16 appCache, 17 appLog, 18 desktop, 19 executable,
// 20 font, 21 home, 22 runtime, 23 template). Names compare without regard to case.
std::optional<int> base_directory_number(const Json& value);
PathResult base_directory(int number, const AppHandle& app);

// The resource folder: $VEKO_RESOURCE_DIR when set (tests, runs from the build tree); else the
// executable's folder when it holds "configuration" (a development build); else
// ../lib/<product> beside the executable when it exists; else $APPDIR/usr/lib/<product>;
// else /usr/lib/<product>. Fails only when the executable's path cannot be determined.
PathResult resource_dir(const std::string& product_name);

}  // namespace veko::fw::paths
