/*
 * Turns page requests about the WebSocket into calls on the one client kept in the shared client
 * slot. Parameters are first read from JSON into plain structs, with the reader's error returned
 * when a field doesn't fit. Initialization fills the slot and disconnecting empties it, both under
 * the write lock, while the other commands look at it under a read lock. A client copied out of
 * the slot shares its state with the slot's own, so the slow work of connecting can run after the
 * lock is released. An empty slot is an error for sending, reconnecting, configuring and health,
 * but a normal answer for the state and background queries.
 */
#include "websocket/commands.h"

#include <fmt/format.h>

#include "common/json_read.h"
#include "log/log.h"
#include "websocket/client.h"
#include "websocket/protocol.h"
#include "websocket/registry.h"

namespace veko::websocket {
namespace {

constexpr const char* T = kCommandsTarget;
// Heartbeats and their time-outs from a tenth of a second to an hour.
constexpr std::uint64_t kMinHeartbeatMs = 100;
constexpr std::uint64_t kMaxPeriodMs = 3'600'000;

// Copies the handle while the read lock is held; the lock ends with this statement, yet the copy
// keeps the client state alive even if the slot is emptied afterwards.
std::optional<WebSocketClient> registered_client() { return *client_slot().read(); }

}  // namespace

Result<InitWsParams, std::string> InitWsParams::from_json(const Json& value) {
    json_read::ObjectReader reader(value, "struct InitWsParams");
    InitWsParams params;
    params.client_id = reader.required<std::string>("clientId");
    if (!reader.ok()) return unexpected(reader.error());
    return params;
}

Result<SendMessageParams, std::string> SendMessageParams::from_json(const Json& value) {
    json_read::ObjectReader reader(value, "struct SendMessageParams");
    SendMessageParams params;
    params.data = reader.required<Json>("data");
    if (!reader.ok()) return unexpected(reader.error());
    return params;
}

// All four fields are optional here, and ranges are not checked until ws_update_config.
Result<UpdateConfigParams, std::string> UpdateConfigParams::from_json(const Json& value) {
    json_read::ObjectReader reader(value, "struct UpdateConfigParams");
    UpdateConfigParams params;
    params.heartbeat_interval = reader.optional<std::uint64_t>("heartbeatInterval");
    params.heartbeat_timeout = reader.optional<std::uint64_t>("heartbeatTimeout");
    params.max_reconnect_attempts = reader.optional<std::uint32_t>("maxReconnectAttempts");
    params.reconnect_delay_ms = reader.optional<std::uint64_t>("reconnectDelayMs");
    if (!reader.ok()) return unexpected(reader.error());
    return params;
}

CommandResult ws_init_connection(const InitWsParams& params, AppData& app_data, fw::AppHandle& app) {
    VK_INFO(T, "Received WebSocket initialization request");
    // Starts from the default periods and limits. Since init_connection replaces the configuration
    // as a whole, values set earlier through ws_update_config don't carry over.
    WsClientConfig config;
    config.client_id = params.client_id;
    // settings before request_client; the request client stays held until the answer.
    std::optional<fw::Mutex<Settings>::Guard> settings(app_data.settings->lock());
    auto request_client = app_data.request_client->lock();
    config.url = (*settings)->backend.ws_url;
    config.token = request_client->token;
    // Settings are needed only for the URL, so they are released before the slot is locked and the
    // loop started.
    settings.reset();

    // Lookup and creation share one write lock, so two simultaneous requests can't each create a
    // client. The lambda returns a copy and drops the lock before the connection is started.
    WebSocketClient client = [&] {
        auto slot = client_slot().write();
        if (*slot) {
            if (!(*slot)->is_connected()) VK_INFO(T, "Reconnecting using existing WebSocket client instance");
            return **slot;
        }
        VK_INFO(T, "Creating new WebSocket client instance");
        slot->emplace(app);
        return **slot;
    }();
    // On an open connection the configuration just built is discarded, so a different client id or
    // token has no effect until the connection is down.
    if (client.is_connected()) {
        VK_INFO(T, "WebSocket already connected, skipping duplicate connection");
        return command_result();
    }
    init_connection(client, std::move(config));
    return command_result();
}

CommandResult ws_send_message(const SendMessageParams& params) {
    auto slot = client_slot().read();
    if (!*slot) {
        VK_ERROR(T, " WebSocket not initialized");
        return unexpected(std::string(kNotInitializedText));
    }
    auto sent = send_or_queue_message(**slot, params.data);
    if (!sent) {
        VK_ERROR(T, " Failed to send message: {}", sent.error());
        return unexpected("发送失败: " + sent.error());
    }
    // Queued is not failed: the message goes out with the next connection, and answering an
    // error would invite the page to send it a second time.
    if (sent->queued) return command_result(sent->message);
    return command_result();
}

CommandResult ws_disconnect() {
    VK_INFO(T, "Received WebSocket disconnect request");
    {
        auto slot = client_slot().write();
        if (*slot) {
            // The copy keeps the state alive past the reset, so the client can still be retired.
            // Doing both under the write lock means no other command finds a retired client in the
            // slot.
            WebSocketClient client = **slot;
            slot->reset();
            retire_client(client);
        }
        VK_INFO(T, "WebSocket connection disconnected");
    }
    return command_result();
}

CommandResult ws_force_reconnect() {
    VK_INFO(T, "Received force reconnect request");
    auto client = registered_client();
    if (!client) {
        VK_ERROR(T, " WebSocket not initialized, cannot reconnect");
        return unexpected(std::string(kNotInitializedText));
    }
    // Waits for the new connection's first attempt without holding the slot.
    auto done = force_reconnect_client(*client);
    if (!done) {
        VK_ERROR(T, " WebSocket reconnection failed: {}", done.error());
        return unexpected("重连失败: " + done.error());
    }
    VK_INFO(T, "WebSocket reconnected successfully");
    return command_result();
}

CommandResult ws_update_config(const UpdateConfigParams& params) {
    VK_INFO(T, "Updating WebSocket configuration");
    auto slot = client_slot().read();
    if (!*slot) {
        VK_ERROR(T, " WebSocket not initialized, cannot update configuration");
        return unexpected(std::string(kNotInitializedText));
    }
    // Outside these, a period floods the server, or overflows the clock into a negative one.
    struct Range {
        const char* name;
        // Refers into params, which outlives the loop.
        const std::optional<std::uint64_t>& value;
        std::uint64_t min;
    };
    // Everything is checked before anything is written, so a refused request leaves the
    // configuration untouched. Both bounds are inclusive: a heartbeatInterval of 100 passes, 50 is
    // refused, and a reconnectDelayMs of 0 is allowed. An absent value skips the check.
    for (const Range& r : {Range{"heartbeatInterval", params.heartbeat_interval, kMinHeartbeatMs},
                           Range{"heartbeatTimeout", params.heartbeat_timeout, kMinHeartbeatMs},
                           Range{"reconnectDelayMs", params.reconnect_delay_ms, 0}}) {
        if (!r.value || (*r.value >= r.min && *r.value <= kMaxPeriodMs)) continue;
        auto text = fmt::format("{} must be between {} and {} ms", r.name, r.min, kMaxPeriodMs);
        VK_ERROR(T, " Invalid WebSocket configuration: {}", text);
        return unexpected(text);
    }
    const WsClientConfig defaults;
    {
        auto config = (*slot)->s().config.write();
        // An absent field goes back to its default rather than keeping its current value: a
        // request with only heartbeatInterval 5000 also resets the timeout, the attempt limit and
        // the delay.
        config->heartbeat_interval = params.heartbeat_interval.value_or(defaults.heartbeat_interval);
        config->heartbeat_timeout = params.heartbeat_timeout.value_or(defaults.heartbeat_timeout);
        config->max_reconnect_attempts = params.max_reconnect_attempts.value_or(defaults.max_reconnect_attempts);
        config->reconnect_delay_ms = params.reconnect_delay_ms.value_or(defaults.reconnect_delay_ms);
    }
    VK_INFO(T, "WebSocket configuration updated successfully");
    return command_result();
}

CommandResult ws_get_state() {
    auto slot = client_slot().read();
    if (!*slot) return OrderedJson(state_name(ConnectionState::Disconnected));
    return OrderedJson(state_name(current_state(**slot)));
}

CommandResult ws_get_health() {
    auto slot = client_slot().read();
    if (!*slot) return unexpected(std::string(kNotInitializedText));
    return client_health(**slot).to_json();
}

CommandResult ws_is_connected() {
    auto slot = client_slot().read();
    return OrderedJson(*slot && (*slot)->is_connected());
}

CommandResult ws_set_app_background_state(bool is_background) {
    VK_INFO(T, "收到应用状态变更请求: {}", is_background ? "后台" : "前台");
    auto slot = client_slot().read();
    // Without a client the request still succeeds, but nothing is remembered: a client created
    // later starts with is_background false.
    if (*slot) set_app_background(**slot, is_background);
    return command_result();
}

CommandResult ws_get_app_background_state() {
    auto slot = client_slot().read();
    return OrderedJson(*slot && (*slot)->s().is_background.load());
}

}  // namespace veko::websocket
