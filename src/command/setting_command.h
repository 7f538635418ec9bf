#pragma once
// Serving the loaded settings to the page and pointing the client at another server for the rest
// of the run (in memory only; nothing is written back to the settings files).

#include <string>

#include "app_data.h"
#include "command/command_result.h"
#include "common/result.h"
#include "core/json.h"

namespace veko {

struct UpdateSettingsParams {
    std::string base_url;  // "baseUrl"
    std::string ws_url;    // "wsUrl"
};

// Reads the value passed under "settings"; other keys are ignored.
Result<UpdateSettingsParams, std::string> parse_update_settings_params(const Json& value);

// The reply of get_settings in its key order: database, backend (base_url, ws_url), youdao,
// tencent, minio, ice_server; the client credential is left out and absent sections are null.
OrderedJson settings_reply(const Settings& settings);

// The settings as snake_case JSON, without the client credential; absent sections are null.
CommandResult get_settings(AppData& data);

// Replaces backend.base_url and backend.ws_url in memory and the request client's base URL.
CommandResult update_settings(AppData& data, const UpdateSettingsParams& params);

}  // namespace veko
