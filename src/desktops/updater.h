#pragma once
// What the program gives the updater: its endpoints and public key, from the loaded settings.

#include "core/app_handle.h"
#include "core/json.h"

namespace veko::desktops {

// {"active", "endpoints", "pubkey", "windows"} from the settings' "updater" section; null before
// setup has loaded the settings, or when they have no such section.
Json updater_configuration(fw::AppHandle& app);

}  // namespace veko::desktops
