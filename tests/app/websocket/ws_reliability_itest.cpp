// The connection when things go wrong: a server that restarts, a connection that stops answering,
// messages queued while connecting, forced reconnections and disconnections at awkward moments.

#include <algorithm>
#include <future>
#include <numeric>

#include "support/temp_dir.h"
#include "websocket/transport.h"
#include "websocket/url.h"
#include "websocket/ws_fixture.h"

namespace veko {
namespace {

using testsupport::eventually;
using namespace std::chrono_literals;
using Level = log::Level;

// Drives the client through commands and steers a real server process through control messages,
// then judges the outcome by log lines, state events and the frames the server received. Tests
// that need a stuck or refused attempt set the server's mode before init(), since the first
// attempt starts there. The helpers number the messages, so that loss, duplication and reordering
// show as a wrong list of integers. Checks that something happens poll with eventually; checks
// that nothing more happens sleep first and then count.
class WsReliability : public testsupport::WsFixture {
protected:
    Json queued(int n) { return {{"type", "q"}, {"data", {{"n", n}}}}; }

    // Usable only while the client is not connected: the exact answer is checked, so a message
    // sent straight away would fail here. Call it after the state is known to be CONNECTING or a
    // retry has been logged.
    void send_queued(int n) {
        auto answer = call("ws_send_message", {{"params", {{"data", queued(n)}}}});
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        EXPECT_EQ(answer.value.dump(), R"({"success":true,"message":"WebSocket is connecting, message queued"})");
    }

    // The queued messages the server got, in arrival order.
    std::vector<int> queued_received() {
        std::vector<int> out;
        for (const auto& frame : received()) {
            // Frames of other types, such as heartbeats, are skipped; the default of value() keeps
            // a frame without a type from throwing.
            if (frame.value("type", "") == "q") out.push_back(frame["data"]["n"].get<int>());
        }
        return out;
    }

    // The name and arguments are copied into the task, but the fixture is captured by pointer. A
    // future from std::async blocks in its destructor until the call returns, so a test that
    // leaves early still waits for the command to finish.
    std::future<fw::InvokeResponse> call_async(const std::string& name, Json args = Json::object()) {
        return std::async(std::launch::async, [this, name, args] { return call(name, args); });
    }
};

// The state file outlives the server, so that a restarted one knows alice's token.
class WsServerRestart : public WsReliability {
protected:
    std::vector<std::string> server_args() override {
        return {"--demo", "--ws-control", "--data", (dir / "state.sqlite").string()};
    }
    testsupport::TempDir dir;
};

TEST_F(WsServerRestart, TheClientBacksOffReconnectsDownloadsOnceAndSendsWhatWasQueuedInOrder) {
    connect();
    configure({{"reconnectDelayMs", 50}});
    // Read before the stop, because the client goes on trying the old address and the new process
    // must listen on the same port.
    const auto port = server->port();
    server->stop();
    // Four retry lines mean that waits of 50, 100 and 200 ms have passed and the client is firmly
    // in its retry loop, which is the state send_queued needs.
    ASSERT_TRUE(eventually([&] { return lines_starting("Retrying connection in").size() >= 4; }));
    for (int n = 0; n < 3; ++n) send_queued(n);

    auto args = server_args();
    args.insert(args.end(), {"--port", std::to_string(port)});
    server = std::make_unique<testsupport::DevServerProcess>(args);
    // The wait is long because the back-off keeps growing while the server starts: the ninth delay
    // is already 12800 ms.
    ASSERT_TRUE(eventually([&] { return state_events().back() == "CONNECTED/r"; }, 20s));

    // The back-off doubles from the configured base.
    auto retries = lines_starting("Retrying connection in");
    for (std::size_t i = 0; i < retries.size(); ++i) {
        // With a base of 50, i = 0 gives 50, i = 3 gives 400, i = 8 gives 12800, and i = 9 would
        // give 25600 but is capped at 15000. Limiting the shift to 10 changes no result, as 51200
        // is past the cap, and keeps a long run of retries from overflowing the shift.
        const auto delay = std::min<std::uint64_t>(50u << std::min<std::size_t>(i, 10), 15000);
        EXPECT_EQ(retries[i], "Retrying connection in " + std::to_string(delay) + "ms...") << i;
    }
    // The loss is logged once for the whole outage, not once for each failed attempt.
    EXPECT_EQ(info("Connection disconnected, preparing to reconnect..."), 1);
    // The queued messages are the first frames of the new connection, in order.
    ASSERT_TRUE(eventually([&] { return queued_received().size() == 3; }));
    EXPECT_EQ(queued_received(), (std::vector<int>{0, 1, 2}));
    auto texts = received_texts();
    ASSERT_GE(texts.size(), 3u);
    for (int n = 0; n < 3; ++n) EXPECT_EQ(Json::parse(texts[n]), queued(n));
    ASSERT_TRUE(eventually([&] { return info("Post-reconnect message sync completed") == 1; }));
    // The wait above ends at the first sync, so this pause gives a second one time to appear
    // before the count is checked again.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(info("Post-reconnect message sync completed"), 1);
    EXPECT_EQ(connections().size(), 1u);
}

TEST_F(WsReliability, AHalfOpenConnectionIsDetectedAndTheNextOneLives) {
    connect();
    configure({{"heartbeatInterval", 100}, {"heartbeatTimeout", 400}});
    // The heartbeat takes its timing from the configuration when a connection opens.
    ASSERT_TRUE(call("ws_force_reconnect").ok);
    ASSERT_TRUE(eventually([&] { return connections().size() == 1; }));
    // A first pong must have been recorded before the stall; otherwise the measured time would not
    // start from an answered heartbeat.
    ASSERT_TRUE(eventually([&] { return !call("ws_get_health").value["lastPongTime"].is_null(); }));
    std::this_thread::sleep_for(200ms);

    const auto stalled_at = std::chrono::steady_clock::now();
    control("stall", {{"uid", kAlice}});
    ASSERT_TRUE(eventually([&] { return lines_starting("Consecutive heartbeat timeouts").size() == 1; }));
    const auto detected = std::chrono::steady_clock::now() - stalled_at;
    // The answer of at most one interval before the stall, then 400 ms and three timed-out ticks.
    EXPECT_GE(detected, 300ms);
    // The upper limit is loose for slow machines: 400 ms of silence and three ticks of 100 ms come
    // to about 700 ms.
    EXPECT_LE(detected, 2000ms);
    for (int n = 1; n <= 3; ++n) {
        // The comma closes the number in the prefix, so that 1 does not also match 10. Each count
        // appears once, which shows that the failures were consecutive and were not restarted.
        EXPECT_EQ(lines_starting("Heartbeat timeout (foreground mode, consecutive failures: " + std::to_string(n) + ",")
                      .size(),
                  1u);
    }

    // The replacement lives on: its heartbeats are answered and nothing of the old one counts.
    ASSERT_TRUE(eventually([&] { return state_events().back() == "CONNECTED/r"; }));
    // Twice as long as the roughly 700 ms a dead connection takes to be noticed, so a replacement
    // with unanswered heartbeats, or one charged with the old failures, would be caught here.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(lines_starting("Consecutive heartbeat timeouts").size(), 1u);
    EXPECT_EQ(state_events().back(), "CONNECTED/r");
    EXPECT_EQ(call("ws_get_health").value["isHealthy"], true);
    ASSERT_TRUE(eventually([&] { return connections().size() == 1; }));
    EXPECT_EQ(connections()[0]["stalled"], false);
}

TEST_F(WsReliability, HundredAndTwoMessagesQueuedWhileConnectingLeaveTheNewestHundredInOrder) {
    // Stalled attempts hold the client in CONNECTING for as long as the test needs to fill the
    // queue.
    control("mode", {{"newConnections", "stall"}});
    init();
    ASSERT_TRUE(wait_for_state("CONNECTING"));
    for (int n = 0; n < 102; ++n) send_queued(n);
    // The length is logged after the push and before the drop. Message 100 makes the queue 101
    // long and pushes out 0; message 101 makes it 101 again and pushes out 1. Hence two lines with
    // the same length and two drops.
    EXPECT_EQ(count(Level::Warn, kClient, "正在连接中，消息已加入待发队列 (队列长度: 101)"), 2);
    EXPECT_EQ(count(Level::Warn, kClient, "Pending queue full, dropping oldest message"), 2);
    EXPECT_EQ(client().s().pending_messages.read()->size(), 100u);

    control("mode", {{"newConnections", "accept"}});
    ASSERT_TRUE(wait_for_state("CONNECTED"));
    ASSERT_TRUE(eventually([&] { return queued_received().size() == 100; }));
    std::vector<int> expected(100);
    // Messages 0 and 1 were dropped, so the list runs from 2 to 101.
    std::iota(expected.begin(), expected.end(), 2);
    EXPECT_EQ(queued_received(), expected);
    // All of them before the connection's first heartbeat.
    auto texts = received_texts();
    EXPECT_EQ(Json::parse(texts[99]), queued(101));
    EXPECT_EQ(info("Preparing to send 100 pending messages"), 1);
    EXPECT_EQ(info("All pending messages sent"), 1);
}

TEST_F(WsReliability, AForcedReconnectWhileConnectedOpensOneNewConnectionAndDownloads) {
    connect();
    auto answer = call("ws_force_reconnect");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value.dump(), R"({"success":true,"message":null})");
    EXPECT_EQ(info("WebSocket reconnected successfully", kCommands), 1);
    // Read without waiting, since the command answers only after the new connection is open. The
    // order also shows that the old connection was ended before the new attempt began.
    EXPECT_EQ(state_events(), (std::vector<std::string>{"CONNECTING", "CONNECTED", "DISCONNECTED", "CONNECTING",
                                                        "CONNECTED/r"}));
    ASSERT_TRUE(eventually([&] { return info("Post-reconnect message sync completed") == 1; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(connections().size(), 1u);
    // One start belongs to connect() and one to the forced reconnection; a third would mean a
    // second loop.
    EXPECT_EQ(info("WebSocket connection and background tasks started"), 2);
}

TEST_F(WsReliability, ForcedReconnectsWhileAnAttemptHangsLeaveExactlyOneLoop) {
    control("mode", {{"newConnections", "stall"}});
    init();
    ASSERT_TRUE(wait_for_state("CONNECTING"));
    // The two forced reconnections and the init overlap on purpose, competing to replace the same
    // hanging attempt.
    auto first = call_async("ws_force_reconnect");
    auto second = call_async("ws_force_reconnect");
    auto again = call_async("ws_init_connection", {{"params", {{"clientId", "desk-1"}}}});
    // The init command answers while the attempt still hangs, so it does not wait for the
    // connection to open.
    EXPECT_TRUE(again.get().ok);
    std::this_thread::sleep_for(300ms);
    // Neither answers while the new attempt hangs, and neither holds the slot meanwhile.
    EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(ws_state(), "CONNECTING");

    const auto released = std::chrono::steady_clock::now();
    control("mode", {{"newConnections", "accept"}});
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - released, 5s);
    // Both calls report a failed attempt although the client ends up connected, as checked below.
    // Only the start of the text is compared, because the address that follows holds a port that
    // varies.
    for (auto* answer : {&first, &second}) {
        auto response = answer->get();
        EXPECT_FALSE(response.ok);
        EXPECT_EQ(response.value.get<std::string>().rfind("重连失败: Failed to connect to WebSocket '", 0), 0u)
            << response.value.dump();
    }
    ASSERT_TRUE(wait_for_state("CONNECTED"));
    // Time for a surplus loop to open its own connection or log its own start before both are
    // counted.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(connections().size(), 1u);
    EXPECT_EQ(info("WebSocket connection and background tasks started"), 1);
}

TEST_F(WsReliability, DisconnectDuringBackOffLeavesNoLoop) {
    control("mode", {{"newConnections", "refuse"}});
    init();
    ASSERT_TRUE(eventually([&] { return lines_starting("Retrying connection in").size() == 1; }));
    // Changed during the first wait, so it takes effect from the next delay. That delay is the
    // second in the row and is doubled once: 5000 becomes 10000, which shows that the base is read
    // anew while the count of failures is kept.
    configure({{"reconnectDelayMs", 5000}});
    ASSERT_TRUE(eventually([&] { return lines_starting("Retrying connection in").size() == 2; }));
    EXPECT_EQ(lines_starting("Retrying connection in").back(), "Retrying connection in 10000ms...");

    const auto stopped_at = std::chrono::steady_clock::now();
    call("ws_disconnect");
    EXPECT_TRUE(websocket::wait_for_tasks_to_end(3s));
    // A 10 s wait is in progress, so ending within a second proves that the disconnection
    // interrupts it.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1s);
    // Counted after the tasks have ended and before the server accepts again, so that any later
    // attempt would raise the number.
    const auto attempts = lines_starting("Connecting to WebSocket").size();
    control("mode", {{"newConnections", "accept"}});
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(connections().empty());
    EXPECT_EQ(lines_starting("Connecting to WebSocket").size(), attempts);
    EXPECT_EQ(state_events().back(), "DISCONNECTED");
}

TEST_F(WsReliability, DisconnectWhileAForcedReconnectWaitsLeavesNoLoop) {
    control("mode", {{"newConnections", "stall"}});
    init();
    ASSERT_TRUE(wait_for_state("CONNECTING"));
    auto forced = call_async("ws_force_reconnect");
    // Nothing signals that the forced call has begun to wait, so it is given time to get there
    // before the disconnection.
    std::this_thread::sleep_for(300ms);
    call("ws_disconnect");
    ASSERT_EQ(forced.wait_for(5s), std::future_status::ready);
    auto answer = forced.get();
    EXPECT_FALSE(answer.ok);
    // The text names the stop as the cause, unlike the connection error that a failed attempt
    // gives.
    EXPECT_EQ(answer.value, OrderedJson("重连失败: the connection was stopped before it opened"));
    EXPECT_TRUE(websocket::wait_for_tasks_to_end(3s));
    control("mode", {{"newConnections", "accept"}});
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(connections().empty());
    EXPECT_EQ(ws_state(), "DISCONNECTED");
    // A disconnection that was asked for is not reported as a lost connection.
    EXPECT_TRUE(events("ws-connection-lost").empty());
}

TEST_F(WsReliability, AFailedFlushLeavesTheStateDisconnectedAndKeepsTheMessages) {
    control("mode", {{"newConnections", "stall"}});
    init();
    ASSERT_TRUE(wait_for_state("CONNECTING"));
    send_queued(0);
    send_queued(1);
    // Set while the attempt is still stalled, because the queue is flushed as soon as the
    // connection opens.
    websocket::testing::fail_next_flush();
    control("mode", {{"newConnections", "accept"}});
    // The first flush fails, so these two arrive over a later connection. CONNECTED is emitted
    // before the flush, so once both are here the state events read below are complete.
    ASSERT_TRUE(eventually([&] { return queued_received().size() == 2; }));
    EXPECT_EQ(queued_received(), (std::vector<int>{0, 1}));
    auto events = state_events();
    // Never left looking connected after the failed flush.
    auto failed = std::find(events.begin(), events.end(), "CONNECTED");
    ASSERT_NE(failed, events.end());
    EXPECT_EQ(std::vector<std::string>(failed, events.end()),
              (std::vector<std::string>{"CONNECTED", "DISCONNECTED", "RECONNECTING/r", "CONNECTING", "CONNECTED"}));
    // The first attempt may or may not have reached the server before it stopped stalling.
    auto failures = lines_starting(" WebSocket connection failed (attempt ");
    // Accepts one or two failures: any other number, zero included, is compared with 2 and fails.
    // This also makes the back() below valid.
    ASSERT_EQ(failures.size(), failures.size() == 1 ? 1u : 2u);
    // Cutting at the first closing bracket removes the attempt number, which depends on how many
    // attempts failed.
    EXPECT_EQ(failures.back().substr(failures.back().find(')')), ") : Some pending messages failed to send");
    EXPECT_EQ(count(Level::Error, kClient, " Failed to send pending message: channel closed"), 2);
    EXPECT_EQ(connections().size(), 1u);
}

}  // namespace
}  // namespace veko

namespace veko {
namespace {

// A server that takes the connection and never answers the opening handshake is given up on in
// time, with a text that says so.
TEST_F(WsReliability, AnUnansweredOpeningHandshakeTimesOut) {
    control("mode", {{"newConnections", "stall"}});
    auto endpoint = websocket::endpoint_of(ws_url_of(server->port()) + "?clientId=x");
    ASSERT_TRUE(endpoint.ok()) << endpoint.error();
    const auto started = std::chrono::steady_clock::now();
    // Called directly, without the client and its retry loop, so the error and the time are those
    // of a single attempt.
    auto link = websocket::connect(*endpoint, {}, 400ms);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error(), "connection timed out: no answer to the opening handshake within 400 ms");
    // The lower limit shows that the time ran out, rather than that the connection was refused at
    // once.
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace veko
