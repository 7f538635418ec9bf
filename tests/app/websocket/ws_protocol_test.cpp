// The formats of the real-time connection: state names, health, window events, the texts sent to
// the server, the reading of heartbeat responses, the push routes, the back-off, the connection URL
// and what the log may show of a frame.

#include <gtest/gtest.h>

#include "websocket/protocol.h"
#include "websocket/url.h"

namespace veko::websocket {
namespace {

// The upper-case names go into window events and are what ws_get_state answers; the other form is
// for log lines.
TEST(WsProtocol, StateNamesForEventsAndForTheLog) {
    const std::vector<std::tuple<ConnectionState, std::string, std::string>> cases = {
        {ConnectionState::Disconnected, "DISCONNECTED", "Disconnected"},
        {ConnectionState::Connecting, "CONNECTING", "Connecting"},
        {ConnectionState::Connected, "CONNECTED", "Connected"},
        {ConnectionState::Reconnecting, "RECONNECTING", "Reconnecting"},
        {ConnectionState::Error, "ERROR", "Error"},
    };
    for (const auto& [state, name, log_name] : cases) {
        EXPECT_EQ(state_name(state), name);
        EXPECT_EQ(state_log_name(state), log_name);
    }
}

TEST(WsProtocol, HealthFollowsTheLastResponse) {
    // A fixed time is passed in, so the results do not depend on the real clock.
    const std::uint64_t now = 1'700'000'100'000;
    struct Case {
        const char* name;
        std::uint64_t pong;
        bool connected;
        bool healthy;
    };
    // A pong of 0 means that no response has come yet; health then equals being connected. After a
    // response only its age counts, so 29999 ms is healthy even when not connected, and 30000 ms
    // is not even when connected. A time ahead of the clock must not pass as fresh: unsigned, now
    // - (now + 5) wraps to a huge age.
    const Case cases[] = {
        {"no response, connected", 0, true, true},
        {"no response, not connected", 0, false, false},
        {"29999 ms old", now - 29999, false, true},
        {"30000 ms old", now - 30000, true, false},
        {"from the future", now + 5, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto health = health_at(c.pong, 2, c.connected, now);
        EXPECT_EQ(health.is_healthy, c.healthy);
        OrderedJson json = health.to_json();
        // Compares the dumped text, so the order of the keys is checked as well. The 0 for "no
        // response" must appear as null.
        EXPECT_EQ(json.dump(), std::string(R"({"isHealthy":)") + (c.healthy ? "true" : "false") + R"(,"lastPongTime":)" +
                                   (c.pong ? std::to_string(c.pong) : "null") +
                                   R"(,"consecutiveFailures":2,"roundTripTime":null})");
    }
}

TEST(WsProtocol, WindowEventsAndAnswers) {
    EXPECT_EQ(connection_state_changed_event(ConnectionState::Reconnecting, true),
              Json::parse(R"({"type":"connectionStateChanged","state":"RECONNECTING","is_reconnection":true})"));
    EXPECT_EQ(message_received_event(Json("hello")), Json::parse(R"({"type":"messageReceived","message":"hello"})"));
    EXPECT_EQ(error_event("Too many connection failures, stopping retry"),
              Json::parse(R"({"type":"error","message":"Too many connection failures, stopping retry","details":null})"));
    // The fields not set here keep their defaults, which the expected event shows: 0 failures and
    // a null round trip.
    ConnectionHealth health;
    health.is_healthy = true;
    health.last_pong_time = 5;
    EXPECT_EQ(heartbeat_status_event(health),
              Json::parse(R"({"type":"heartbeatStatusChanged","health":{"isHealthy":true,"lastPongTime":5,
                              "consecutiveFailures":0,"roundTripTime":null}})"));
    EXPECT_EQ(connection_lost_payload("boom", "test_heartbeat_failed", 7),
              Json::parse(R"({"error":"boom","reason":"test_heartbeat_failed","timestamp":7})"));
    // Compared as text, unlike the events above: parsed JSON objects are equal in any key order,
    // but here "success" has to come first.
    EXPECT_EQ(command_result().dump(), R"({"success":true,"message":null})");
    EXPECT_EQ(command_result("queued").dump(), R"({"success":true,"message":"queued"})");
}

TEST(WsProtocol, OutgoingTextsAreCompactWithKeysInByteOrder) {
    // The ready-made text and the built message must stay the same, as the server side tells
    // heartbeats by this form.
    EXPECT_EQ(heartbeat_text(), R"({"type":"2"})");
    EXPECT_EQ(compact_text(heartbeat_message()), R"({"type":"2"})");
    EXPECT_EQ(compact_text(ack_message("m-1", 1700000000123)),
              R"({"data":{"msgId":"m-1","timestamp":1700000000123},"type":"15"})");
    // Built "type" then "data", nested "b" then "a" and an upper-case and a multi-byte key.
    Json value = Json::parse(R"({"type":5,"data":{"b":1,"a":[{"z":1,"Z":2}],"é":3,"e":4}})");
    // Sorting reaches into nested objects and into objects inside arrays. It goes by bytes: "Z"
    // (0x5A) comes before "z" (0x7A), and "é", which starts with 0xC3, comes after "e" (0x65).
    EXPECT_EQ(compact_text(value), R"({"data":{"a":[{"Z":2,"z":1}],"b":1,"e":4,"é":3},"type":5})");
}

TEST(WsProtocol, OnlyATypeThreeWithAnUnsignedTimestampIsAHeartbeatResponse) {
    // The type must be the text "3" and the timestamp a whole number from 0 to
    // 18446744073709551615, the largest 64-bit value. One more no longer fits, and the parser
    // reads it as a floating-point number, which is refused like 1.5. Extra keys do no harm, and
    // an array is not searched for a matching object.
    const std::vector<std::pair<const char*, bool>> cases = {
        {R"({"type":"3","timestamp":1})", true},
        {R"({"type":"3","timestamp":18446744073709551615,"extra":true})", true},
        {R"({"type":"3"})", false},
        {R"({"type":"3","timestamp":-1})", false},
        {R"({"type":"3","timestamp":1.5})", false},
        {R"({"type":"3","timestamp":"1"})", false},
        {R"({"type":"3","timestamp":18446744073709551616})", false},
        {R"({"type":3,"timestamp":1})", false},
        {R"({"type":"2"})", false},
        {R"({"type":"Message","timestamp":1})", false},
        {R"([{"type":"3","timestamp":1}])", false},
    };
    for (const auto& [text, heartbeat] : cases) {
        EXPECT_EQ(is_heartbeat_response(Json::parse(text)), heartbeat) << text;
    }
}

TEST(WsProtocol, PushRoutesNameTheirEventAndWindows) {
    struct Case {
        const char* type;
        const char* event;
        bool home_only;
        const char* log_line;
        bool warn;
    };
    // A selection of the routes: "online" and "msgRecall", for example, are left out. It covers
    // both kinds of target, both log levels and an empty log line. Leading spaces and symbols are
    // part of the log text, so they must match exactly.
    const Case cases[] = {
        {"receiveMessage", "ws-receive-message", true, "Received message", false},
        {"notifyEvent", "ws-request-notify-event", true, "新的notifyEvent", false},
        {"newApply", "ws-request-new-apply", true, "New apply request", false},
        {"groupSetAdmin", "ws-group-set-admin-success", true, "", false},
        {"roomEditGroupNoticeMsg", "ws-room-edit-group-notice-msg", true, "✏️ Group notice edited", false},
        {"loginQrCode", "ws-login-qr-code", false, "Getting login QR code", false},
        {"CallRejected", "ws-call-rejected", false, " Call rejected", false},
        {"WEBRTC_SIGNAL", "ws-webrtc-signal", false, "Signaling message", false},
        {"tokenExpired", "ws-token-expired", false, "Token expired", true},
        {"deleteFriend", "ws-delete-friend", false, "Delete Friend", true},
        {"feedNotify", "ws-feed-notify", true, "Feed notification received (like/comment)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const PushRoute* route = find_push_route(c.type);
        // Stops the test here, since the pointer is dereferenced below; for an unknown type the
        // lookup returns null.
        ASSERT_NE(route, nullptr);
        EXPECT_EQ(route->event, c.event);
        EXPECT_EQ(route->home_only, c.home_only);
        EXPECT_EQ(route->log_line, c.log_line);
        EXPECT_EQ(route->warn, c.warn);
    }
    // Types match exactly: another case or a trailing space finds nothing. The heartbeat types "2"
    // and "3" are no pushes and have no route.
    for (const char* unknown : {"", "receivemessage", "2", "3", "Message", "ReceiveMessage "}) {
        EXPECT_EQ(find_push_route(unknown), nullptr) << unknown;
    }
}

// Only a text at message.id counts. The number 42, a missing id, an id at the wrong level or data
// that is no object gives no id, and must not throw.
TEST(WsProtocol, ReceivedMessagesAreAcknowledgedByATextId) {
    EXPECT_EQ(receive_message_id(Json::parse(R"({"message":{"id":"42"}})")), "42");
    for (const char* data : {R"({"message":{"id":42}})", R"({"message":{}})", R"({"message":"42"})", R"({"id":"42"})",
                             R"("42")", "null"}) {
        EXPECT_EQ(receive_message_id(Json::parse(data)), std::nullopt) << data;
    }
}

TEST(WsProtocol, BackOffDoublesUpToTenTimesAndStopsAtFifteenSeconds) {
    // The delay is base * 2^(failures - 1), with the exponent limited to 10 and the result to
    // 15000 ms. So 1000 with 5 failures would be 16000 and becomes 15000, while 10 with 12
    // failures stays at 10 * 1024 = 10240. The last case would be 2^70, which does not fit 64
    // bits: it must give the limit and not a wrapped value.
    const std::vector<std::tuple<std::uint64_t, std::uint32_t, std::uint64_t>> cases = {
        {1000, 1, 1000}, {1000, 2, 2000}, {1000, 4, 8000}, {1000, 5, 15000}, {1000, 100, 15000},
        {10, 1, 10},     {10, 11, 10240}, {10, 12, 10240}, {10, 4294967295u, 10240},
        {0, 3, 0},       {std::uint64_t{1} << 60, 11, 15000},
    };
    for (const auto& [base, failures, delay] : cases) {
        EXPECT_EQ(backoff_delay(base, failures), delay) << base << " x " << failures;
    }
}

// The content of a frame must not reach the log. Only its type and the length given by the caller
// are shown.
TEST(WsProtocol, TheLogShowsAFrameByTypeAndLength) {
    EXPECT_EQ(describe_frame("Text", Json::parse(R"({"data":{"content":"secret words"},"type":"15"})"), 47),
              R"(Text { type: "15", len: 47 })");
    EXPECT_EQ(describe_frame("Text", Json::parse(R"({"type":5})"), 10), R"(Text { type: "5", len: 10 })");
    EXPECT_EQ(describe_frame("Text", Json::parse("[1]"), 3), R"(Text { type: "?", len: 3 })");
    // Parsing without exceptions yields a discarded value for text that is not JSON. It has to be
    // accepted here and shown with "?", like a frame without a type.
    EXPECT_EQ(describe_frame("Text", Json::parse("hello", nullptr, false), 5), R"(Text { type: "?", len: 5 })");
    // Every occurrence is replaced, not just the first.
    EXPECT_EQ(redact("a tok-123 b tok-123", std::string("tok-123")), "a *** b ***");
    EXPECT_EQ(redact("unchanged", std::nullopt), "unchanged");
    // An empty token must be treated like none, because an empty search text matches at every
    // position.
    EXPECT_EQ(redact("unchanged", std::string()), "unchanged");
}

TEST(WsUrl, QueryParametersFollowTheConfiguredQuery) {
    // The same URL is built twice: full goes to the server, and shown leaves the token out so that
    // it can be logged.
    struct Case {
        const char* name;
        std::string url;
        std::string client_id;
        std::optional<std::string> token;
        std::string full;
        std::string shown;
    };
    // Values are form-encoded: a space becomes "+", so a real "+" has to become "%2B", and "x&y=z"
    // becomes "x%26y%3Dz" so that it cannot start a parameter of its own. A missing token adds no
    // parameter, while an empty one adds "Token=". An existing query is continued with "&", and
    // the path is left as configured, even when empty.
    const Case cases[] = {
        {"plain", "ws://127.0.0.1:18760/websocket", "pc-1", std::string("t0k"),
         "ws://127.0.0.1:18760/websocket?clientId=pc-1&Token=t0k", "ws://127.0.0.1:18760/websocket?clientId=pc-1"},
        {"existing query", "wss://chat.example/ws?v=2", "a b", std::string("x&y=z"),
         "wss://chat.example/ws?v=2&clientId=a+b&Token=x%26y%3Dz", "wss://chat.example/ws?v=2&clientId=a+b"},
        {"no token", "ws://h/ws", "", std::nullopt, "ws://h/ws?clientId=", "ws://h/ws?clientId="},
        {"empty token", "ws://h/ws", "c", std::string(), "ws://h/ws?clientId=c&Token=", "ws://h/ws?clientId=c"},
        {"reserved and multi-byte", "ws://h", "é/?", std::string("+"), "ws://h?clientId=%C3%A9%2F%3F&Token=%2B",
         "ws://h?clientId=%C3%A9%2F%3F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = build_connect_url(c.url, c.client_id, c.token);
        ASSERT_TRUE(built.ok()) << built.error();
        EXPECT_EQ(built->full, c.full);
        EXPECT_EQ(built->shown, c.shown);
    }
}

TEST(WsUrl, RelativeOrMalformedUrlsAreRefused) {
    for (const char* url : {"", "127.0.0.1:18760/websocket", "/websocket"}) {
        auto built = build_connect_url(url, "c", std::nullopt);
        ASSERT_FALSE(built.ok()) << url;
        EXPECT_EQ(built.error(), "relative URL without a base") << url;
    }
    // Only the failure is checked, not its text. The port is far above 65535.
    EXPECT_FALSE(build_connect_url("ws://h:99999999999/x y", "c", std::nullopt).ok());
}

TEST(WsUrl, EndpointsOfWsAndWss) {
    auto plain = endpoint_of("ws://127.0.0.1:18760/websocket?clientId=a");
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_FALSE(plain->tls);
    EXPECT_TRUE(plain->host_is_ip);
    EXPECT_EQ(plain->host, "127.0.0.1");
    EXPECT_EQ(plain->port, "18760");
    // The header names the port only when it is not the scheme's default: 18760 appears here, but
    // neither 443 for wss nor 80 for ws does below.
    EXPECT_EQ(plain->host_header, "127.0.0.1:18760");
    EXPECT_EQ(plain->target, "/websocket?clientId=a");

    auto secure = endpoint_of("wss://chat.example?clientId=a");
    ASSERT_TRUE(secure.ok()) << secure.error();
    EXPECT_TRUE(secure->tls);
    EXPECT_FALSE(secure->host_is_ip);
    EXPECT_EQ(secure->port, "443");
    EXPECT_EQ(secure->host_header, "chat.example");
    // A request target has to start with "/", so one is put before the query when the URL has no
    // path.
    EXPECT_EQ(secure->target, "/?clientId=a");

    auto ipv6 = endpoint_of("ws://[::1]:80/x");
    ASSERT_TRUE(ipv6.ok()) << ipv6.error();
    // The host loses its brackets, but the header keeps them, as the colons of the address could
    // otherwise be taken for a port separator.
    EXPECT_EQ(ipv6->host, "::1");
    EXPECT_EQ(ipv6->host_header, "[::1]");
    EXPECT_TRUE(ipv6->host_is_ip);

    // The URL itself is well formed; it is refused for its scheme alone, since only ws and wss are
    // accepted.
    auto http = endpoint_of("http://chat.example/ws");
    ASSERT_FALSE(http.ok());
    EXPECT_EQ(http.error(), "URL error: URL scheme not supported");
}

}  // namespace
}  // namespace veko::websocket
