#pragma once
// What the real-time connection exchanges with its two peers: the JSON texts that travel to and from
// the messaging server (heartbeat, heartbeat response, acknowledgement, pushes) and the events and
// answers it gives the windows. Plain values and functions, no networking.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace veko::websocket {

inline constexpr const char* kClientTarget = "veko_app_lib::websocket::client";
inline constexpr const char* kCommandsTarget = "veko_app_lib::websocket::commands";

enum class ConnectionState { Disconnected, Connecting, Connected, Reconnecting, Error };

// "DISCONNECTED", … (events and ws_get_state).
std::string_view state_name(ConnectionState state);
// "Disconnected", … (log lines and the send path's refusal text).
std::string_view state_log_name(ConnectionState state);

struct WsClientConfig {
    std::string url;
    std::string client_id;
    std::optional<std::string> token;
    std::uint64_t heartbeat_interval = 9900;
    std::uint64_t heartbeat_timeout = 15000;
    std::uint64_t reconnect_delay_ms = 1000;
    std::uint32_t max_reconnect_attempts = 0;  // 0: unlimited
};

struct ConnectionHealth {
    bool is_healthy = false;
    std::optional<std::uint64_t> last_pong_time;
    std::uint32_t consecutive_failures = 0;
    std::optional<std::uint64_t> round_trip_time;

    OrderedJson to_json() const;
};

// Fixed limits of the heartbeat bookkeeping.
inline constexpr std::uint64_t kHealthyPongAgeMs = 30000;
inline constexpr std::uint64_t kBackgroundTimeoutMs = 120000;
inline constexpr std::uint32_t kForegroundTimeoutLimit = 3;
inline constexpr std::uint32_t kBackgroundTimeoutLimit = 5;
inline constexpr std::uint64_t kForegroundCheckStaleMs = 60000;
inline constexpr std::size_t kPendingLimit = 100;
inline constexpr std::uint64_t kMaxBackoffMs = 15000;

// Health from the client's bookkeeping at `now_ms`.
ConnectionHealth health_at(std::uint64_t last_pong_time, std::uint32_t consecutive_failures, bool connected_state,
                           std::uint64_t now_ms);

// The payloads of "websocket-event". The framework's emit takes key-ordered JSON, so the pages see
// the members in key order.
Json connection_state_changed_event(ConnectionState state, bool is_reconnection);
Json message_received_event(Json message);
Json heartbeat_status_event(const ConnectionHealth& health);
Json error_event(std::string_view message);

// {"success": true, "message": …}
OrderedJson command_result(std::optional<std::string> message = std::nullopt);

// The payload of "ws-connection-lost".
Json connection_lost_payload(std::string_view error, std::string_view reason, std::int64_t timestamp);

// Every JSON text the client sends: compact, object members in ascending byte order of their keys
// at every level.
std::string compact_text(const Json& value);

// {"type":"2"}
const std::string& heartbeat_text();
Json heartbeat_message();

// {"data":{"msgId":…,"timestamp":…},"type":"15"}
Json ack_message(const std::string& msg_id, std::int64_t timestamp);

// A received text read as the control envelope: true only for a heartbeat response, an object whose
// "type" is "3" and whose "timestamp" is an integer that fits 64 unsigned bits.
bool is_heartbeat_response(const Json& value);

// Where a server push goes.
struct PushRoute {
    std::string_view type;
    std::string_view event;
    bool home_only;
    std::string_view log_line;  // empty: none
    bool warn;
};

// The route of a push type (exact, case-sensitive); nullptr for types without one, which go to
// "ws-unknown-message".
const PushRoute* find_push_route(std::string_view type);
inline constexpr const char* kUnknownMessageEvent = "ws-unknown-message";

// The id a "receiveMessage" push is acknowledged with: data.message.id when it is a text.
std::optional<std::string> receive_message_id(const Json& data);

// The back-off before the next attempt after `failures` failed attempts in a row (at least 1):
// base × 2^min(failures − 1, 10), capped at 15000 ms.
std::uint64_t backoff_delay(std::uint64_t base_ms, std::uint32_t failures);

// How a frame shows in the log at info level: its kind, the "type" of its JSON value (discarded
// when the frame is not JSON) and its length in bytes, never its body.
std::string describe_frame(std::string_view kind, const Json& value, std::size_t length);

// `text` with every occurrence of `secret` replaced (for debug lines that show bodies or URLs).
std::string redact(std::string text, const std::optional<std::string>& secret);

// The current wall-clock time in ms since the Unix epoch. Tests may put another clock in.
std::uint64_t now_ms();
void set_clock_for_tests(std::uint64_t (*clock)());

}  // namespace veko::websocket
