#pragma once
// The generic server request of the web application: any of the server's endpoints by name.

#include <optional>
#include <string>

#include "app_data.h"
#include "command/command_result.h"
#include "core/app_handle.h"

namespace veko {

// Sends the endpoint named `url` with `body` and query `params` (null means none) through the
// shared client and answers the envelope's data (null when none) or the error text. Stores a token
// pair the call renewed, and raises "relogin" when the server asks a signed-in user to sign in again.
CommandResult im_request_command(AppData& data, fw::AppHandle& app, const std::string& url, std::optional<Json> body,
                                 std::optional<Json> params);

}  // namespace veko
