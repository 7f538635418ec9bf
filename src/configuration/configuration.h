#pragma once
// Loading the layered settings (base.yaml, the file its active_config names, APP_ variables).

#include <string>

#include "common/result.h"
#include "configuration/settings.h"
#include "core/app_handle.h"

namespace veko {

// Reads both files and the environment anew; the error is the loader's display text (callers put
// "Failed to load configuration: " in front). Prints "active_config: <name>" on standard output.
Result<Settings, std::string> get_configuration(fw::AppHandle& app);

}  // namespace veko
