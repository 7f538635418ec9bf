#pragma once
// What the program gives the updater: its endpoints and public key, with the access key from the
// loaded settings.

#include "context/generate_context.h"
#include "core/app_handle.h"
#include "core/json.h"

namespace veko::desktops {

// {"active", "endpoints", "pubkey", "windows"} for `where`, with the settings' access key; null
// before setup has loaded the settings, or when they have no "updater" section.
Json updater_configuration(fw::AppHandle& app, const context::UpdaterEndpoints& where);

}  // namespace veko::desktops
