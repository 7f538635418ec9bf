/*
 * Turns connection facts into the JSON and log texts that others send, emit or print, and reads a
 * few facts back out of received JSON. The functions keep no connection state: callers pass in
 * states, times and counters and get a value back. Received values are checked for shape before a
 * member is read, so a malformed one ends as false, nullopt or a placeholder and not as an
 * exception. What the functions share is the constant route table and the clock pointer behind
 * now_ms(), which can be exchanged while the program runs.
 */
#include "websocket/protocol.h"

#include <array>
#include <atomic>
#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace veko::websocket {

std::string_view state_name(ConnectionState state) {
    switch (state) {
        case ConnectionState::Disconnected: return "DISCONNECTED";
        case ConnectionState::Connecting: return "CONNECTING";
        case ConnectionState::Connected: return "CONNECTED";
        case ConnectionState::Reconnecting: return "RECONNECTING";
        case ConnectionState::Error: return "ERROR";
    }
    // Reached only by a value outside the enum. As the switch has no default, compilers can warn
    // when a new state lacks a case.
    return "DISCONNECTED";
}

std::string_view state_log_name(ConnectionState state) {
    switch (state) {
        case ConnectionState::Disconnected: return "Disconnected";
        case ConnectionState::Connecting: return "Connecting";
        case ConnectionState::Connected: return "Connected";
        case ConnectionState::Reconnecting: return "Reconnecting";
        case ConnectionState::Error: return "Error";
    }
    return "Disconnected";
}

// An absent time is written as null, so the reader finds all four keys in every case. Members keep
// the order of insertion here.
OrderedJson ConnectionHealth::to_json() const {
    OrderedJson out;
    out["isHealthy"] = is_healthy;
    out["lastPongTime"] = last_pong_time ? OrderedJson(*last_pong_time) : OrderedJson(nullptr);
    out["consecutiveFailures"] = consecutive_failures;
    out["roundTripTime"] = round_trip_time ? OrderedJson(*round_trip_time) : OrderedJson(nullptr);
    return out;
}

ConnectionHealth health_at(std::uint64_t last_pong_time, std::uint32_t consecutive_failures, bool connected_state,
                           std::uint64_t now) {
    ConnectionHealth health;
    health.consecutive_failures = consecutive_failures;
    // Zero stands for "no response so far": health then follows the connection state alone and
    // last_pong_time stays empty. Otherwise only the age counts: with the last response at 70001
    // and now at 100000 the age is 29999 and healthy, at 70000 it is 30000 and not.
    if (last_pong_time == 0) {
        health.is_healthy = connected_state;
    } else {
        health.last_pong_time = last_pong_time;
        // Unsigned on purpose: a response "from the future" (clock set back) is not healthy.
        health.is_healthy = now - last_pong_time < kHealthyPongAgeMs;
    }
    return health;
}

Json connection_state_changed_event(ConnectionState state, bool is_reconnection) {
    return Json{{"type", "connectionStateChanged"}, {"state", state_name(state)}, {"is_reconnection", is_reconnection}};
}

Json message_received_event(Json message) {
    return Json{{"type", "messageReceived"}, {"message", std::move(message)}};
}

Json heartbeat_status_event(const ConnectionHealth& health) {
    // The conversion from OrderedJson to Json sorts the members, so the health object starts with
    // consecutiveFailures here, not with isHealthy.
    return Json{{"type", "heartbeatStatusChanged"}, {"health", Json(health.to_json())}};
}

Json error_event(std::string_view message) {
    return Json{{"type", "error"}, {"message", message}, {"details", nullptr}};
}

OrderedJson command_result(std::optional<std::string> message) {
    OrderedJson out;
    out["success"] = true;
    out["message"] = message ? OrderedJson(std::move(*message)) : OrderedJson(nullptr);
    return out;
}

Json connection_lost_payload(std::string_view error, std::string_view reason, std::int64_t timestamp) {
    return Json{{"error", error}, {"reason", reason}, {"timestamp", timestamp}};
}

// The arguments ask for one line without spaces and leave non-ASCII characters unescaped. Invalid
// UTF-8 becomes the replacement character; the default handler would throw instead.
std::string compact_text(const Json& value) {
    // Json keeps object members in a std::map, so they come out in ascending byte order.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Built once and handed out by reference. It must stay equal to compact_text(heartbeat_message()),
// so a change to one needs the same change in the other.
const std::string& heartbeat_text() {
    static const std::string text = R"({"type":"2"})";
    return text;
}

Json heartbeat_message() { return Json{{"type", "2"}}; }

Json ack_message(const std::string& msg_id, std::int64_t timestamp) {
    // The JSON library reads a brace list of pairs that start with a string as an object, which
    // makes "data" a nested object and not an array.
    return Json{{"data", {{"msgId", msg_id}, {"timestamp", timestamp}}}, {"type", "15"}};
}

bool is_heartbeat_response(const Json& value) {
    if (!value.is_object()) return false;
    auto type = value.find("type");
    // The order of the tests matters: get_ref throws when the value is not a string, so
    // is_string() has to come first.
    if (type == value.end() || !type->is_string() || type->get_ref<const std::string&>() != "3") return false;
    auto timestamp = value.find("timestamp");
    // The parser stores an integer without a minus sign as unsigned. A timestamp of 5 passes,
    // while -5, 5.0 and "5" do not.
    return timestamp != value.end() && timestamp->is_number_unsigned();
}

namespace {

// The size is written out, so a new row needs a new count. Too many rows fail to compile; too few
// leave blank routes at the end, and an empty type would then match one of them.
constexpr std::array<PushRoute, 34> kRoutes = {{
    {"receiveMessage", "ws-receive-message", true, "Received message", false},
    {"msgRecall", "ws-msg-recall", true, "Message recalled", false},
    {"msgMarkItem", "ws-msg-mark-item", true, "Message liked/disliked", false},
    {"loginQrCode", "ws-login-qr-code", false, "Getting login QR code", false},
    {"waitingAuthorize", "ws-waiting-authorize", false, "Waiting for authorization", false},
    {"loginSuccess", "ws-login-success", true, "Login successful", false},
    {"online", "ws-online", true, "User online", false},
    {"offline", "ws-offline", true, "User offline", false},
    {"userStateChange", "ws-user-state-change", true, "User state changed", false},
    {"notifyEvent", "ws-request-notify-event", true, "新的notifyEvent", false},
    {"newApply", "ws-request-new-apply", true, "New apply request", false},
    {"requestApprovalFriend", "ws-request-approval-friend", true, "Friend request approved", false},
    {"memberChange", "ws-member-change", true, "Member change", false},
    {"roomInfoChange", "ws-room-info-change", true, "Room info changed", false},
    {"myRoomInfoChange", "ws-my-room-info-change", true, "My room info changed", false},
    {"roomGroupNoticeMsg", "ws-room-group-notice-msg", true, "Group notice published", false},
    {"roomEditGroupNoticeMsg", "ws-room-edit-group-notice-msg", true, "✏️ Group notice edited", false},
    {"roomDissolution", "ws-room-dissolution", true, "Room dissolved", false},
    {"groupSetAdmin", "ws-group-set-admin-success", true, "", false},
    {"VideoCallRequest", "ws-video-call-request", false, "Received call request", false},
    {"CallAccepted", "ws-call-accepted", false, "Call accepted", false},
    {"CallRejected", "ws-call-rejected", false, " Call rejected", false},
    {"RoomClosed", "ws-room-closed", false, "Room closed", false},
    {"JoinVideo", "ws-join-video", false, "User joined video", false},
    {"LeaveVideo", "ws-leave-video", false, "User left video", false},
    {"WEBRTC_SIGNAL", "ws-webrtc-signal", false, "Signaling message", false},
    {"DROPPED", "ws-dropped", false, "Call dropped", false},
    {"CANCEL", "ws-cancel", false, "Call cancelled", false},
    {"TIMEOUT", "ws-timeout", false, "Call timeout", false},
    {"tokenExpired", "ws-token-expired", false, "Token expired", true},
    {"invalidUser", "ws-invalid-user", false, "Invalid user", true},
    {"deleteFriend", "ws-delete-friend", false, "Delete Friend", true},
    {"feedSendMsg", "ws-feed-send-msg", true, "Feed message received", false},
    {"feedNotify", "ws-feed-notify", true, "Feed notification received (like/comment)", false},
}};

}  // namespace

// Scans from the top, so the first of two equal types would win. The pointer leads into the
// constant table and stays valid for the life of the program.
const PushRoute* find_push_route(std::string_view type) {
    for (const auto& route : kRoutes) {
        if (route.type == type) return &route;
    }
    return nullptr;
}

// Each level is tested before the next is opened. {"message":{"id":"7"}} gives "7", whereas a
// numeric id gives nullopt.
std::optional<std::string> receive_message_id(const Json& data) {
    if (!data.is_object()) return std::nullopt;
    auto message = data.find("message");
    if (message == data.end() || !message->is_object()) return std::nullopt;
    auto id = message->find("id");
    if (id == message->end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

std::uint64_t backoff_delay(std::uint64_t base_ms, std::uint32_t failures) {
    // Zero failures are treated like one, since failures - 1 would wrap around. With a base of
    // 1000, failures 1, 2 and 4 give 1000, 2000 and 8000; failure 5 gives 16000, which is cut to
    // 15000.
    const std::uint32_t exponent = failures == 0 ? 0 : std::min<std::uint32_t>(failures - 1, 10);
    const std::uint64_t factor = std::uint64_t{1} << exponent;
    // Tested by division before multiplying, because an overflowing product would wrap and could
    // come out as a very short delay.
    if (base_ms > std::numeric_limits<std::uint64_t>::max() / factor) return kMaxBackoffMs;
    return std::min(base_ms * factor, kMaxBackoffMs);
}

std::string describe_frame(std::string_view kind, const Json& value, std::size_t length) {
    std::string type = "?";
    if (value.is_object()) {
        auto it = value.find("type");
        if (it != value.end() && it->is_string()) type = it->get<std::string>();
        else if (it != value.end() && it->is_number()) type = it->dump();
    }
    // The cut counts bytes and may split a UTF-8 character. The dump below replaces the broken
    // rest instead of throwing, and also quotes and escapes the type, so a line break in it cannot
    // split the log line.
    if (type.size() > 64) type = type.substr(0, 64) + "…";
    return fmt::format("{} {{ type: {}, len: {} }}", kind, Json(type).dump(-1, ' ', false, Json::error_handler_t::replace),
                       length);
}

std::string redact(std::string text, const std::optional<std::string>& secret) {
    // An empty secret is found at every position, so the loop below would insert stars without
    // end.
    if (!secret || secret->empty()) return text;
    std::size_t at = 0;
    while ((at = text.find(*secret, at)) != std::string::npos) {
        text.replace(at, secret->size(), "***");
        // Continues behind the inserted stars. Searching them again would never finish for a
        // secret such as "*".
        at += 3;
    }
    return text;
}

namespace {

std::uint64_t system_now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Atomic, so the clock can be exchanged while other threads call now_ms(). A null clock passed to
// the setter brings the system clock back.
std::atomic<std::uint64_t (*)()> g_clock{&system_now_ms};

}  // namespace

std::uint64_t now_ms() { return g_clock.load()(); }

void set_clock_for_tests(std::uint64_t (*clock)()) { g_clock.store(clock ? clock : &system_now_ms); }

}  // namespace veko::websocket
