#pragma once
// The ten commands through which the web application starts, stops, configures and inspects the
// real-time connection. All work on the one client of the client slot.

#include <cstdint>
#include <optional>
#include <string>

#include "app_data.h"
#include "command/command_result.h"
#include "core/app_handle.h"
#include "core/json.h"

namespace veko::websocket {

struct InitWsParams {
    std::string client_id;  // "clientId"
    static Result<InitWsParams, std::string> from_json(const Json& value);
};

struct SendMessageParams {
    Json data;  // any JSON value
    static Result<SendMessageParams, std::string> from_json(const Json& value);
};

// Absent or null keys take their defaults: 9900, 15000, 0 and 1000.
struct UpdateConfigParams {
    std::optional<std::uint64_t> heartbeat_interval;
    std::optional<std::uint64_t> heartbeat_timeout;
    std::optional<std::uint32_t> max_reconnect_attempts;
    std::optional<std::uint64_t> reconnect_delay_ms;
    static Result<UpdateConfigParams, std::string> from_json(const Json& value);
};

inline constexpr const char* kNotInitializedText = "WebSocket 未初始化";

CommandResult ws_init_connection(const InitWsParams& params, AppData& app_data, fw::AppHandle& app);
CommandResult ws_send_message(const SendMessageParams& params);
CommandResult ws_disconnect();
CommandResult ws_force_reconnect();
CommandResult ws_update_config(const UpdateConfigParams& params);
CommandResult ws_get_state();
CommandResult ws_get_health();
CommandResult ws_is_connected();
CommandResult ws_set_app_background_state(bool is_background);
CommandResult ws_get_app_background_state();

}  // namespace veko::websocket
