#pragma once
// Where the application's directories are on Linux, shared by the window backend and the fakes.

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

// The resource folder: $VEKO_RESOURCE_DIR when set (tests, runs from the build tree); else the
// executable's folder when it holds "configuration" (a development build); else
// ../lib/<product> beside the executable when it exists; else $APPDIR/usr/lib/<product>;
// else /usr/lib/<product>. Fails only when the executable's path cannot be determined.
PathResult resource_dir(const std::string& product_name);

}  // namespace veko::fw::paths
