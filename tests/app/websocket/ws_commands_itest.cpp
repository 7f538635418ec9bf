// The ten ws_ commands against the real stand-in server: starting, inspecting, sending, receiving
// pushes, acknowledging, disconnecting, configuring, foreground and background.

#include <algorithm>
#include <atomic>

#include "command/message_command.h"
#include "websocket/commands.h"
#include "websocket/ws_fixture.h"

namespace veko {
namespace {

using testsupport::eventually;
using namespace std::chrono_literals;
using Level = log::Level;

class WsCommands : public testsupport::WsFixture {};

// The test starts no client, so it shows which commands answer from defaults and which need one.
// State, connected, background and disconnect succeed; health, send, reconnect and configure are
// rejected.
TEST_F(WsCommands, WithoutAClientTheCommandsAnswerAsBeforeAnyConnection) {
    struct Case {
        const char* command;
        Json args;
        bool ok;
        std::string value;  // the answer's JSON text, or the rejection text
    };
    // Arguments are checked before the client is looked up: ws_send_message without data names the
    // missing field, not the missing client. 4294967296 is 2^32, one more than a u32 can hold. The
    // background flag is read ahead of the row that sets it, so the expected false does not depend
    // on that row.
    const Case cases[] = {
        {"ws_get_state", Json::object(), true, R"("DISCONNECTED")"},
        {"ws_is_connected", Json::object(), true, "false"},
        {"ws_get_app_background_state", Json::object(), true, "false"},
        {"ws_set_app_background_state", {{"isBackground", true}}, true, R"({"success":true,"message":null})"},
        {"ws_disconnect", Json::object(), true, R"({"success":true,"message":null})"},
        {"ws_get_health", Json::object(), false, "WebSocket 未初始化"},
        {"ws_send_message", {{"params", {{"data", {{"type", 1}}}}}}, false, "WebSocket 未初始化"},
        {"ws_force_reconnect", Json::object(), false, "WebSocket 未初始化"},
        {"ws_update_config", {{"params", Json::object()}}, false, "WebSocket 未初始化"},
        {"ws_init_connection", {{"params", Json::object()}}, false,
         "invalid args `params` for command `ws_init_connection`: missing field `clientId`"},
        {"ws_send_message", {{"params", Json::object()}}, false,
         "invalid args `params` for command `ws_send_message`: missing field `data`"},
        {"ws_update_config", {{"params", {{"heartbeatTimeout", -1}}}}, false,
         "invalid args `params` for command `ws_update_config`: invalid value: integer `-1`, expected u64"},
        {"ws_update_config", {{"params", {{"maxReconnectAttempts", 4294967296}}}}, false,
         "invalid args `params` for command `ws_update_config`: invalid value: integer `4294967296`, expected u32"},
        {"ws_set_app_background_state", Json::object(), false,
         "invalid args `isBackground` for command `ws_set_app_background_state`: command ws_set_app_background_state "
         "missing required key isBackground"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        auto answer = call(c.command, c.args);
        EXPECT_EQ(answer.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(answer.value.dump(), c.value);
        } else {
            EXPECT_EQ(answer.value, OrderedJson(c.value));
        }
    }
    // The text is matched whole: as a mere part it would also be found in the next two messages
    // and count 3. It is written once although health is rejected with the same answer as sending.
    EXPECT_EQ(count(Level::Error, kCommands, " WebSocket not initialized"), 1);
    EXPECT_EQ(count(Level::Error, kCommands, " WebSocket not initialized, cannot reconnect"), 1);
    EXPECT_EQ(count(Level::Error, kCommands, " WebSocket not initialized, cannot update configuration"), 1);
    EXPECT_EQ(info("收到应用状态变更请求: 后台", kCommands), 1);
    EXPECT_EQ(info("WebSocket connection disconnected", kCommands), 1);
}

TEST_F(WsCommands, ConnectsWithTheClientIdAndTokenAndAnswersHeartbeats) {
    // The blank in the id shows the encoding: it travels as desk+1 in the URL and the server reads
    // it back as "desk 1".
    auto before = call("ws_init_connection", {{"params", {{"clientId", "desk 1"}}}});
    ASSERT_TRUE(before.ok);
    ASSERT_TRUE(wait_for_state("CONNECTED"));
    // The client's state and the server's list change on separate sides, so the list is polled too
    // before its first entry is read.
    ASSERT_TRUE(eventually([&] { return connections().size() == 1; }));
    EXPECT_EQ(connections()[0]["clientId"], "desk 1");
    EXPECT_EQ(connections()[0]["uid"], kAlice);
    EXPECT_EQ(info("Creating new WebSocket client instance", kCommands), 1);
    // The logged address carries the client id but not the token.
    EXPECT_EQ(info("Connecting to WebSocket: ws://127.0.0.1:" + std::to_string(server->port()) +
                   "/websocket?clientId=desk+1"),
              1);
    EXPECT_EQ(state_events(), (std::vector<std::string>{"CONNECTING", "CONNECTED"}));
    EXPECT_EQ(call("ws_is_connected").value, OrderedJson(true));

    // The first heartbeat goes out at once; its answer makes the connection healthy.
    ASSERT_TRUE(eventually([&] { return !call("ws_get_health").value["lastPongTime"].is_null(); }));
    auto health = call("ws_get_health").value;
    EXPECT_EQ(health["isHealthy"], true);
    EXPECT_EQ(health["consecutiveFailures"], 0);
    // An answered heartbeat sets lastPongTime, yet the round trip stays null.
    EXPECT_TRUE(health["roundTripTime"].is_null());
    EXPECT_EQ(received_texts().front(), R"({"type":"2"})");
    auto statuses = events("websocket-event");
    auto heartbeat = std::find_if(statuses.begin(), statuses.end(),
                                  [](const auto& e) { return e.payload["type"] == "heartbeatStatusChanged"; });
    ASSERT_NE(heartbeat, statuses.end());
    EXPECT_EQ(heartbeat->payload["health"]["isHealthy"], true);
    EXPECT_EQ(info("Received heartbeat response"), 1);
    // Length 38 is the compact answer {"type":"3","timestamp":...}: 24 characters up to the
    // number, 13 digits of milliseconds and the closing brace.
    EXPECT_EQ(lines_starting(R"(Received message: Text { type: "3", len: 38 })").size(), 1u);

    // A second initialisation while connected changes nothing.
    init("desk-2");
    EXPECT_EQ(info("WebSocket already connected, skipping duplicate connection", kCommands), 1);
    // That nothing happens cannot be polled for. The pause gives a wrongly opened second
    // connection time to show up at the server.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(connections().size(), 1u);
    EXPECT_EQ(connections()[0]["clientId"], "desk 1");
}

TEST_F(WsCommands, HealthBeforeAnyHeartbeatAnswerFollowsTheState) {
    // With "stall" the client does not get past CONNECTING, so the state holds still while health
    // is read.
    control("mode", {{"newConnections", "stall"}});
    init();
    ASSERT_TRUE(wait_for_state("CONNECTING"));
    EXPECT_EQ(call("ws_get_health").value.dump(),
              R"({"isHealthy":false,"lastPongTime":null,"consecutiveFailures":0,"roundTripTime":null})");
    EXPECT_EQ(call("ws_is_connected").value, OrderedJson(false));
}

TEST_F(WsCommands, SentMessagesAreCompactJsonWithSortedKeysAndLoggedByLengthOnly) {
    connect();
    // The input has its keys out of order on both levels, type before data and secret before a, to
    // show the sorting. The array [2,1] must keep its order.
    auto answer = call("ws_send_message",
                       {{"params", {{"data", Json::parse(R"({"type":5,"data":{"secret":"plain words","a":[2,1]}})")}}}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value.dump(), R"({"success":true,"message":null})");
    const std::string text = R"({"data":{"a":[2,1],"secret":"plain words"},"type":5})";
    ASSERT_TRUE(eventually([&] {
        auto got = received_texts();
        return std::find(got.begin(), got.end(), text) != got.end();
    }));
    // The text is 52 characters long, so the line reads len: 52. The type is shown in quotes
    // although the message holds the number 5.
    EXPECT_EQ(info(R"(Message sent Text { type: "5", len: )" + std::to_string(text.size()) + " }"), 1);
    EXPECT_EQ(count(Level::Debug, kClient, "Message sent body: " + text), 1);
    for (const auto& line : logs->lines()) {
        // The body may appear in the log at debug level alone; any line at another level that
        // contains it fails here.
        if (line.find("plain words") == std::string::npos) continue;
        EXPECT_NE(line.find("DEBUG"), std::string::npos) << line;
    }
}

TEST_F(WsCommands, PushesReachTheirWindowsWithTheirData) {
    connect();
    // One row is one frame as the server sends it and the event it must become. A target of "home"
    // is that one window and "*" is all of them. A known type passes on just its data, or null
    // without any; an unknown one passes on the whole frame.
    struct Case {
        const char* name;
        Json frame;
        std::string event;
        std::string target;
        Json payload;
        Level level;
        std::string log_line;  // empty: none
    };
    const Case cases[] = {
        {"home only, no data", {{"type", "online"}}, "ws-online", "home", nullptr, Level::Info, "User online"},
        {"all windows", {{"type", "tokenExpired"}, {"data", {{"uid", kAlice}}}}, "ws-token-expired", "*",
         {{"uid", kAlice}}, Level::Warn, "Token expired"},
        {"renamed event", {{"type", "newApply"}, {"data", {{"unReadCount4Friend", 2}}}}, "ws-request-new-apply", "home",
         {{"unReadCount4Friend", 2}}, Level::Info, "New apply request"},
        {"no log line", {{"type", "groupSetAdmin"}, {"data", {{"roomId", "30001"}}}}, "ws-group-set-admin-success",
         "home", {{"roomId", "30001"}}, Level::Info, ""},
        {"leading blank", {{"type", "CallRejected"}, {"data", 3}}, "ws-call-rejected", "*", 3, Level::Info,
         " Call rejected"},
        {"a type-3 frame without timestamp", {{"type", "3"}}, "ws-unknown-message", "*", {{"type", "3"}}, Level::Warn,
         "Received unhandled message type: 3"},
        {"the heartbeat type from the server", {{"type", "2"}, {"data", 1}}, "ws-unknown-message", "*",
         {{"type", "2"}, {"data", 1}}, Level::Warn, "Received unhandled message type: 2"},
        {"array", Json::array({1, 2}), "ws-unknown-message", "*", Json::array({1, 2}), Level::Warn,
         "Received unhandled message type: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Three rows share ws-unknown-message and the rows add to one event list, so the counts
        // are taken before sending. Otherwise an event of an earlier row could satisfy the wait.
        const auto seen = events(c.event).size();
        const auto seen_status = events("websocket-event").size();
        control("raw", {{"uid", kAlice}, {"payload", c.frame.dump()}});
        // messageReceived comes last for a frame; a heartbeat status may still arrive after it.
        const Json reported = {{"type", "messageReceived"}, {"message", c.frame}};
        // Both halves are needed: the report of this very frame after the old ones, and a new
        // event under the expected name. After that, back() below is the event of this row.
        ASSERT_TRUE(eventually([&] {
            auto all = events("websocket-event");
            // std::min keeps the start within the list, since an iterator moved past end() would
            // be undefined.
            const bool reported_now = std::any_of(all.begin() + std::min(seen_status, all.size()), all.end(),
                                                  [&](const auto& e) { return e.payload == reported; });
            return reported_now && events(c.event).size() > seen;
        }));
        auto got = events(c.event);
        EXPECT_EQ(got.back().target, c.target);
        EXPECT_EQ(got.back().payload, c.payload);
        if (!c.log_line.empty()) {
            EXPECT_GE(count(c.level, kClient, c.log_line), 1);
        }
    }

    // Frames that dispatch nothing: not JSON, a heartbeat answer, a binary frame that is not UTF-8.
    const auto before_unknown = events("ws-unknown-message").size();
    // Text that is not JSON raises no event of its own but is still reported as messageReceived,
    // with the plain string as its message.
    control("raw", {{"uid", kAlice}, {"payload", "hello"}});
    // The timestamp makes this a heartbeat answer. The type-3 row of the table had none and was
    // treated as unknown.
    control("raw", {{"uid", kAlice}, {"payload", R"({"type":"3","timestamp":1})"}});
    ASSERT_EQ(control_client->post("devserver/ws/raw", {{"uid", kAlice}, {"payloadHex", "fffe"}, {"binary", true}}).code(),
              200);
    // A binary frame holding valid UTF-8 is handled like text. It also marks the end: frames of
    // one connection arrive in order, so once it is reported the three before it have been dealt
    // with.
    control("raw", {{"uid", kAlice}, {"payload", R"({"type":"offline","data":"as binary"})"}, {"binary", true}});
    const Json offline = {{"type", "offline"}, {"data", "as binary"}};
    std::vector<Json> received_messages;
    // messageReceived comes last for a frame.
    ASSERT_TRUE(eventually([&] {
        // Each poll reads the full event list again, so the collected messages must be emptied
        // first or they would pile up twice.
        received_messages.clear();
        for (const auto& e : events("websocket-event")) {
            if (e.payload["type"] == "messageReceived") received_messages.push_back(e.payload["message"]);
        }
        return !received_messages.empty() && received_messages.back() == offline;
    }));
    EXPECT_EQ(events("ws-offline").back().payload, "as binary");
    EXPECT_EQ(events("ws-unknown-message").size(), before_unknown);
    // Guards the index size() - 2 below, which would wrap around with fewer than two entries.
    ASSERT_GE(received_messages.size(), 2u);
    // "hello" standing directly before the last frame shows that neither the heartbeat answer nor
    // the fffe frame was reported.
    EXPECT_EQ(received_messages[received_messages.size() - 2], "hello");
}

TEST_F(WsCommands, ReceivedChatMessagesAreAcknowledgedBeforeTheirEvents) {
    connect();
    // When messageReceived is raised, the acknowledgement and "ws-receive-message" have happened.
    std::atomic<bool> acked_first{false};
    state->app.listen("websocket-event", [&](const Json& payload) {
        // The order of the two conditions matters. The message is looked up once the type says it
        // is there, because operator[] on a const Json requires the key to exist.
        if (payload.value("type", "") != "messageReceived" || payload["message"].value("type", "") != "receiveMessage")
            return;
        // Records the order from inside the listener. Checked later from the test thread, both
        // facts would be true whichever had come first.
        acked_first = !state->app.events_named("ws-receive-message").empty() &&
                      lines_starting("ACK sent successfully for message ").size() == 1;
    });

    servertest::Client bob(server->base_url());
    bob.sign_in("bob", "Bob@123");
    auto sent = bob.post("im/chat/msg", {{"roomId", "20001"}, {"msgType", 1}, {"body", {{"content", "hi alice"}}}});
    ASSERT_EQ(sent.code(), 200) << sent.body;
    const std::string id = sent.data()["message"]["id"].get<std::string>();

    ASSERT_TRUE(eventually([&] { return !events("ws-receive-message").empty(); }));
    auto pushed = events("ws-receive-message").back();
    EXPECT_EQ(pushed.target, "home");
    // The push carries the same record that the sender got as its reply. Going through text turns
    // the reply into a plain Json for the comparison.
    EXPECT_EQ(pushed.payload, Json::parse(sent.data().dump()));
    ASSERT_TRUE(eventually([&] { return acked_first.load(); }));
    // Type "15" is the acknowledgement frame. Its arrival at the server is awaited separately from
    // the client's own log line about sending it.
    ASSERT_TRUE(eventually([&] {
        for (const auto& frame : received()) {
            if (frame.value("type", "") == "15") return true;
        }
        return false;
    }));
    Json ack;
    for (const auto& frame : received()) {
        if (frame.value("type", "") == "15") ack = frame;
    }
    EXPECT_EQ(ack["data"]["msgId"], id);
    // The message id goes back as the string it came as, while the time is a number.
    EXPECT_TRUE(ack["data"]["timestamp"].is_number_integer());
    EXPECT_EQ(info("回执 ACK: " + id), 1);
    EXPECT_EQ(info("Sent ACK for message " + id + " (attempt: 1)"), 1);
    EXPECT_EQ(info("Received message"), 1);

    // An id given as a number is not acknowledged, but the event is raised all the same.
    control("push", {{"uid", kAlice}, {"type", "receiveMessage"}, {"data", {{"message", {{"id", 7}}}}}});
    ASSERT_TRUE(eventually([&] { return events("ws-receive-message").size() == 2; }));
    // Still one, the line for bob's message: the frame with id 7 went out as an event without an
    // acknowledgement being tried.
    EXPECT_EQ(lines_starting("回执 ACK: ").size(), 1u);
}

TEST_F(WsCommands, AnAcknowledgementWhileConnectingIsQueuedOnce) {
    control("mode", {{"newConnections", "stall"}});
    init();
    ASSERT_TRUE(wait_for_state("CONNECTING"));
    // A stalled connection cannot deliver a push, so the frame is handed to the client directly.
    // The call runs on the test thread, and what it did can be checked without polling.
    websocket::process_business_message(client(), Json::parse(R"({"type":"receiveMessage","data":{"message":{"id":"m1"}}})"));
    // Being queued ends the matter for the retry loop. If it counted as a failure, the later
    // attempts could queue the same acknowledgement again.
    EXPECT_EQ(client().s().pending_messages.read()->size(), 1u);
    EXPECT_EQ(info("ACK for message m1 queued: WebSocket is connecting, message queued"), 1);
    EXPECT_TRUE(lines_starting("Failed to send ACK").empty());
    // The window gets its message even though the acknowledgement is still waiting.
    EXPECT_EQ(events("ws-receive-message").size(), 1u);
}

TEST_F(WsCommands, AnAcknowledgementThatCannotBeSentIsTriedThreeTimes) {
    // The test relies on nothing listening on port 1, so that attempts to connect fail at once.
    set_ws_url("ws://127.0.0.1:1/websocket");
    init();
    // The limit can be set once init has created the client. With a limit of 1 the retries end in
    // ERROR instead of going on.
    configure({{"maxReconnectAttempts", 1}});
    ASSERT_TRUE(wait_for_state("ERROR"));
    const auto start = std::chrono::steady_clock::now();
    websocket::process_business_message(client(), Json::parse(R"({"type":"receiveMessage","data":{"message":{"id":"m2"}}})"));
    // The call blocks through its retries: the two pauses between three attempts add up to at
    // least 600 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
    const std::string refused = "WebSocket not connected (state: Error)";
    EXPECT_EQ(count(Level::Warn, kClient, "Failed to send ACK for message m2 (attempt 1), retrying...: " + refused), 1);
    EXPECT_EQ(count(Level::Warn, kClient, "Failed to send ACK for message m2 (attempt 2), retrying...: " + refused), 1);
    EXPECT_EQ(count(Level::Error, kClient, " Failed to send ACK for message m2 after 3 attempts: " + refused), 1);
    // The last failure gives two error lines, one with the number of attempts and one without.
    // Since lines are matched whole, each counts once.
    EXPECT_EQ(count(Level::Error, kClient, " Failed to send ACK for message m2: " + refused), 1);
    EXPECT_EQ(events("ws-receive-message").size(), 1u);
    // In the Error state an acknowledgement is dropped after its attempts, unlike while
    // connecting, where it is queued.
    EXPECT_TRUE(client().s().pending_messages.read()->empty());
}

TEST_F(WsCommands, DisconnectClosesTheConnectionAndEmptiesTheSlot) {
    connect();
    auto answer = call("ws_disconnect");
    EXPECT_EQ(answer.value.dump(), R"({"success":true,"message":null})");
    EXPECT_TRUE(eventually([&] { return connections().empty(); }));
    EXPECT_EQ(ws_state(), "DISCONNECTED");
    EXPECT_EQ(call("ws_is_connected").value, OrderedJson(false));
    // The same answer as before any connection: the client is gone from its slot, not merely
    // disconnected.
    EXPECT_EQ(call("ws_get_health").value, OrderedJson("WebSocket 未初始化"));
    // The closing lines come from background tasks, so these must end before the lines are
    // counted.
    EXPECT_TRUE(websocket::wait_for_tasks_to_end(10s));
    EXPECT_EQ(info("Cancelled 2 async tasks"), 1);
    EXPECT_EQ(info("WebSocket close signal sent"), 1);
    EXPECT_EQ(info("Received close signal, actively closing WebSocket connection"), 1);
    EXPECT_EQ(info("WebSocket connection actively closed"), 1);
    EXPECT_EQ(info("WebSocket connection completely disconnected"), 1);
    EXPECT_EQ(info("WebSocket connection initialized successfully", kCommands), 1);
    // The stop is not announced as a reconnection.
    EXPECT_EQ(state_events().back(), "DISCONNECTED");
    EXPECT_EQ(info("Connection disconnected, preparing to reconnect..."), 0);
    // Disconnecting with an empty slot succeeds as well, so callers may repeat it.
    EXPECT_EQ(call("ws_disconnect").value.dump(), R"({"success":true,"message":null})");
}

TEST_F(WsCommands, ALostConnectionIsRetriedAtOnceAndDownloadsOnce) {
    connect();
    // The first connection asks for no download; the count starts at zero and can only rise
    // through the reconnection.
    EXPECT_EQ(info("Post-reconnect message sync completed"), 0);
    control("drop", {{"uid", kAlice}});
    ASSERT_TRUE(eventually([&] { return state_events().size() == 5; }));
    // The list holds the first connection and one full reconnection. The suffix /r stands on
    // RECONNECTING and on the CONNECTED after it, but not on the CONNECTING between them.
    EXPECT_EQ(state_events(),
              (std::vector<std::string>{"CONNECTING", "CONNECTED", "RECONNECTING/r", "CONNECTING", "CONNECTED/r"}));
    EXPECT_EQ(info("Connection disconnected, preparing to reconnect..."), 1);
    EXPECT_EQ(info("Connection state cleaned up"), 1);
    // The first retry after a lost connection has no delay, hence no line announcing one.
    EXPECT_TRUE(lines_starting("Retrying connection in").empty());
    ASSERT_TRUE(eventually([&] { return info("Post-reconnect message sync completed") == 1; }));
    auto conn = state->data.db_conn->read();
    auto stored = (*conn)->fetch_one("SELECT count(*) AS n FROM im_message WHERE login_uid = ?", {kAlice});
    ASSERT_TRUE(stored.ok());
    EXPECT_GT(stored->get_i64("n").value(), 0);
    // Leaves time for a second download to appear; the count after it must still be one.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(info("Post-reconnect message sync completed"), 1);
    EXPECT_EQ(connections().size(), 1u);
}

// A message sent during a short outage that begins right after a download is stored all the
// same: the download the reconnection asks for waits out the cooldown instead of being dropped.
TEST_F(WsCommands, AMessageSentDuringAShortOutageIsDownloadedAfterTheReconnection) {
    // A failed ASSERT leaves the test before the clock is put back. The two lambdas therefore
    // share ownership of the counter, so they do not refer to a dead local.
    auto clock_ms = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
    set_message_sync_clock({[clock_ms] { return clock_ms->load(); }, [clock_ms] { return clock_ms->load(); }});
    // Clears what an earlier test may have left, so that the cooldown is started by the download
    // requested below.
    reset_message_sync_cooldown();
    connect();
    ASSERT_TRUE(call("sync_messages", {{"param", {{"asyncData", true}}}}).ok);
    // The connection guard lives just for one call, so polling does not hold it between two looks.
    // A failed query counts as not stored.
    auto stored = [&](const std::string& content) {
        auto conn = state->data.db_conn->read();
        auto row = (*conn)->fetch_one("SELECT count(*) AS n FROM im_message WHERE login_uid = ? AND body LIKE ?",
                                      {kAlice, "%" + content + "%"});
        return row.ok() && row->get_i64("n").value() > 0;
    };

    // New connections are stalled before the drop. As a lost connection is retried at once, the
    // other order could let the client back in before bob has sent.
    control("mode", {{"newConnections", "stall"}});
    control("drop", {{"uid", kAlice}});
    servertest::Client bob(server->base_url());
    bob.sign_in("bob", "Bob@123");
    auto sent = bob.post("im/chat/msg", {{"id", "b-1"}, {"roomId", "20001"}, {"msgType", 1},
                                         {"body", {{"content", "while you were away"}}}});
    ASSERT_EQ(sent.code(), 200) << sent.body;
    // The clock goes from 1,000,000 to 1,001,500, still inside the cooldown that the download
    // above began. The request made on reconnecting must therefore be held back.
    clock_ms->fetch_add(1500);
    control("mode", {{"newConnections", "accept"}});
    // The length test keeps the wait from ending on states of the first connection, and "at least"
    // allows for extra attempts during the stall.
    ASSERT_TRUE(eventually([&] { return state_events().size() >= 5 && state_events().back() == "CONNECTED/r"; }, 15s));
    ASSERT_TRUE(eventually([&] {
        return !lines_starting("Skip message sync due to cooldown", "veko_app_lib::command::message_command").empty();
    }));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(stored("while you were away")) << "held back until the cooldown ends";

    // The clock reaches 1,011,500, past the cooldown. The test asks for no further download, so
    // the stored message must come from the request that was held back.
    clock_ms->fetch_add(10'000);
    EXPECT_TRUE(eventually([&] { return stored("while you were away"); }));
    set_message_sync_clock({});
    reset_message_sync_cooldown();
}

TEST_F(WsCommands, AServerCloseIsReportedAndReconnected) {
    connect();
    control("close", {{"uid", kAlice}});
    ASSERT_TRUE(eventually([&] { return state_events().size() == 5; }));
    // A close by the server leaves its own log line, then follows the same five states as a
    // dropped connection.
    EXPECT_EQ(info("WebSocket connection closed"), 1);
    EXPECT_EQ(state_events().back(), "CONNECTED/r");
}

TEST_F(WsCommands, UpdateConfigSetsTheFourNumbersAndRefusesPeriodsOutOfRange) {
    connect();
    struct Refused {
        Json params;
        const char* text;
    };
    // The two large values are 2^63 and 2^64 - 1. Both fit a u64, so they pass the argument
    // parsing that stops -1 and have to be caught by the range check. The delay may be 0, the
    // heartbeat periods not less than 100.
    const Refused refused[] = {
        {{{"heartbeatInterval", 0}}, "heartbeatInterval must be between 100 and 3600000 ms"},
        {{{"heartbeatInterval", 1}}, "heartbeatInterval must be between 100 and 3600000 ms"},
        {{{"heartbeatInterval", 9223372036854775808ull}}, "heartbeatInterval must be between 100 and 3600000 ms"},
        {{{"heartbeatTimeout", 18446744073709551615ull}}, "heartbeatTimeout must be between 100 and 3600000 ms"},
        {{{"reconnectDelayMs", 3600001}}, "reconnectDelayMs must be between 0 and 3600000 ms"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.params.dump());
        auto answer = call("ws_update_config", {{"params", r.params}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, OrderedJson(r.text));
    }
    // A refused update changes nothing.
    EXPECT_EQ(client().s().config.read()->heartbeat_interval, 9900u);
    // Both ends of the range are allowed values.
    configure({{"heartbeatInterval", 100}, {"heartbeatTimeout", 3600000}});

    configure({{"heartbeatInterval", 500}, {"maxReconnectAttempts", 7}});
    configure({{"heartbeatTimeout", 20000}});
    auto config = *client().s().config.read();
    // An update replaces all four numbers. The last one named just heartbeatTimeout, so the 500
    // and the 7 set before it are back at their defaults of 9900 and 0. To change one number and
    // keep the rest, a caller must send them all.
    EXPECT_EQ(config.heartbeat_interval, 9900u);
    EXPECT_EQ(config.heartbeat_timeout, 20000u);
    EXPECT_EQ(config.max_reconnect_attempts, 0u);
    EXPECT_EQ(config.reconnect_delay_ms, 1000u);
    // The address, the client id and the token are outside the reach of an update.
    EXPECT_EQ(config.url, ws_url_of(server->port()));
    EXPECT_EQ(config.client_id, "desk-1");
    EXPECT_EQ(config.token, token());
    // Three updates were accepted; the five refused ones do not log success.
    EXPECT_EQ(info("WebSocket configuration updated successfully", kCommands), 3);
}

TEST_F(WsCommands, FailedAttemptsBackOffAndGiveUpAtTheLimit) {
    control("mode", {{"newConnections", "refuse"}});
    init();
    // Waiting for the first retry line makes sure that its delay was worked out from the default
    // of 1000 ms before the configuration changes.
    ASSERT_TRUE(eventually([&] { return !lines_starting("Retrying connection in").empty(); }));
    configure({{"reconnectDelayMs", 20}, {"maxReconnectAttempts", 4}});
    ASSERT_TRUE(wait_for_state("ERROR"));

    // The delay doubles with each failure and uses the settings of that moment: 1000 at first,
    // then 20 * 2 = 40 and 20 * 4 = 80. The fourth failure reaches the limit, so no fourth delay
    // follows.
    EXPECT_EQ(lines_starting("Retrying connection in"),
              (std::vector<std::string>{"Retrying connection in 1000ms...", "Retrying connection in 40ms...",
                                        "Retrying connection in 80ms..."}));
    const std::string shown = ws_url_of(server->port()) + "?clientId=desk-1";
    // The default limit of 0 means no limit and is shown as ∞. The last failure already shows the
    // new limit as 4/4.
    EXPECT_EQ(count(Level::Error, kClient,
                    " WebSocket connection failed (attempt 1/∞) : Failed to connect to WebSocket '" + shown +
                        "': HTTP error: 503 Service Unavailable"),
              1);
    EXPECT_EQ(count(Level::Error, kClient,
                    " WebSocket connection failed (attempt 4/4) : Failed to connect to WebSocket '" + shown +
                        "': HTTP error: 503 Service Unavailable"),
              1);
    // The message is polled because it may be written after the state has turned to ERROR.
    ASSERT_TRUE(eventually(
        [&] { return count(Level::Error, kCommands, " WebSocket connection initialization failed: Max reconnection attempts reached") == 1; }));
    auto errors = events("websocket-event");
    auto error = std::find_if(errors.begin(), errors.end(), [](const auto& e) { return e.payload["type"] == "error"; });
    ASSERT_NE(error, errors.end());
    EXPECT_EQ(error->payload,
              Json::parse(R"({"type":"error","message":"Too many connection failures, stopping retry","details":null})"));
    // Four attempts with three waits between them; the last failure goes straight to ERROR.
    EXPECT_EQ(state_events(), (std::vector<std::string>{"CONNECTING", "RECONNECTING/r", "CONNECTING", "RECONNECTING/r",
                                                        "CONNECTING", "RECONNECTING/r", "CONNECTING", "ERROR"}));

    auto refused = call("ws_send_message", {{"params", {{"data", {{"type", 1}}}}}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, OrderedJson("发送失败: WebSocket not connected (state: Error)"));
    EXPECT_EQ(count(Level::Warn, kClient, "WebSocket 未连接 (状态: Error)，无法发送消息"), 1);
    EXPECT_EQ(count(Level::Error, kCommands, " Failed to send message: WebSocket not connected (state: Error)"), 1);

    // Back in the foreground, a client that gave up connects again.
    control("mode", {{"newConnections", "accept"}});
    // The foreground check hangs on the change from background to foreground, so the background
    // has to be entered first.
    call("ws_set_app_background_state", {{"isBackground", true}});
    call("ws_set_app_background_state", {{"isBackground", false}});
    ASSERT_TRUE(wait_for_state("CONNECTED"));
    // No connection has been open so far, so there is no heartbeat to count from and the age is
    // given as 0ms.
    EXPECT_EQ(info("Checking connection state: Error, last heartbeat: 0ms ago"), 1);
    EXPECT_EQ(info("Connection disconnected, attempting to reconnect"), 1);
    EXPECT_EQ(state_events().back(), "CONNECTED/r");
}

TEST_F(WsCommands, BackgroundAndForegroundSwitchTheHeartbeatRules) {
    connect();
    // The first heartbeat must be over before frames are counted below, or it could be taken for
    // the test heartbeat.
    ASSERT_TRUE(eventually([&] { return !call("ws_get_health").value["lastPongTime"].is_null(); }));
    auto set = [&](bool background) {
        auto answer = call("ws_set_app_background_state", {{"isBackground", background}});
        EXPECT_EQ(answer.value.dump(), R"({"success":true,"message":null})");
    };
    set(true);
    set(true);
    EXPECT_EQ(call("ws_get_app_background_state").value, OrderedJson(true));
    // Two requests but one change: the command logs each call, while the client acts and logs when
    // the value really changes.
    EXPECT_EQ(info("收到应用状态变更请求: 后台", kCommands), 2);
    EXPECT_EQ(info("App entered background mode"), 1);

    const auto heartbeats = received_texts().size();
    set(false);
    ASSERT_TRUE(eventually([&] { return info("Test heartbeat sent successfully") == 1; }));
    EXPECT_EQ(info("App resumed from background to foreground"), 1);
    EXPECT_EQ(lines_starting("Checking connection state: Connected, last heartbeat: ").size(), 1u);
    // Returning to the foreground on a live connection sends exactly one extra frame, the test
    // heartbeat, and keeps the connection.
    EXPECT_TRUE(eventually([&] { return received_texts().size() == heartbeats + 1; }));
    set(false);
    // Gives the repeated foreground call time to start a second check, which must not appear.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(lines_starting("Checking connection state:").size(), 1u);
    EXPECT_EQ(call("ws_get_app_background_state").value, OrderedJson(false));
}

// Global because the clock hook is given a plain function, which cannot capture a local. Atomic
// because client threads may read the clock while the test shifts it.
std::atomic<std::int64_t> g_clock_shift{0};
std::uint64_t shifted_clock() {
    return static_cast<std::uint64_t>(
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count()) +
           static_cast<std::uint64_t>(g_clock_shift.load());
}

TEST_F(WsCommands, AStaleConnectionIsReplacedOnReturningToTheForeground) {
    connect();
    ASSERT_TRUE(eventually([&] { return !call("ws_get_health").value["lastPongTime"].is_null(); }));
    // The heartbeat was answered under the real clock. Moving the clock on by 61000 ms makes that
    // answer look at least 61 seconds old without any waiting, enough for an open connection to
    // count as unhealthy.
    g_clock_shift = 61000;
    websocket::set_clock_for_tests(&shifted_clock);
    EXPECT_EQ(call("ws_get_health").value["isHealthy"], false);
    call("ws_set_app_background_state", {{"isBackground", true}});
    call("ws_set_app_background_state", {{"isBackground", false}});
    ASSERT_TRUE(eventually([&] { return state_events().back() == "CONNECTED/r"; }));
    EXPECT_EQ(count(Level::Warn, kClient, "Connection may be lost, forcing reconnection"), 1);
    // The old connection has to go away as well; one that stayed open beside its replacement would
    // make two.
    EXPECT_TRUE(eventually([&] { return connections().size() == 1; }));
}

TEST_F(WsCommands, ANewUrlAndTokenTakeEffectAtTheNextAttempt) {
    set_ws_url("ws://127.0.0.1:1/websocket");
    // Copied now because signing in again below replaces the value that token() returns.
    const std::string old_token = token();
    init();
    ASSERT_TRUE(eventually([&] { return !lines_starting("Retrying connection in").empty(); }));

    // Signed in again; the old token no longer opens a connection.
    sign_in("alice", "Alice@123", kAlice);
    servertest::Client old_session(server->base_url());
    // Logging the old token out makes the final connection a proof: it can succeed with the new
    // token alone.
    ASSERT_EQ(old_session.send("POST", "oauth/anyUser/logout", "{}", {"token: " + old_token}).code(), 200);
    set_ws_url(ws_url_of(server->port()));
    // The client is still retrying the dead address. A second init hands the new address and token
    // to that same client instead of creating another.
    init();
    EXPECT_EQ(info("Reconnecting using existing WebSocket client instance", kCommands), 1);
    // The longer limit leaves room for a retry delay that is already running.
    ASSERT_TRUE(wait_for_state("CONNECTED", 20s));
    EXPECT_EQ(connections().size(), 1u);
    EXPECT_EQ(client().s().config.read()->token, token());
}

TEST_F(WsCommands, AnEmptyUrlFailsEveryAttemptBeforeConnecting) {
    set_ws_url("");
    init();
    ASSERT_TRUE(eventually([&] { return !lines_starting("Retrying connection in").empty(); }));
    EXPECT_EQ(count(Level::Error, kClient,
                    " WebSocket connection failed (attempt 1/∞) : Invalid WebSocket URL '': relative URL without a base"),
              1);
    // CONNECTING is missing because the address is refused before that state is announced. The
    // failure still counts as an attempt and is retried.
    EXPECT_EQ(state_events(), std::vector<std::string>{"RECONNECTING/r"});
    EXPECT_TRUE(lines_starting("Connecting to WebSocket").empty());
}

TEST_F(WsCommands, TheTokenNeverReachesTheLog) {
    // Puts the token into the address itself, so that the connection lines have something to hide.
    set_ws_url("ws://127.0.0.1:1/websocket?t=" + token());
    init();
    ASSERT_TRUE(eventually([&] { return !lines_starting("Retrying connection in").empty(); }));
    set_ws_url(ws_url_of(server->port()));
    // Removes the client that is still retrying the address with the token, so connect() starts
    // with an empty slot.
    call("ws_disconnect");
    connect();
    // The token also travels inside a message, whose body is logged at debug level.
    call("ws_send_message", {{"params", {{"data", {{"type", 3}, {"data", {{"token", token()}}}}}}}});
    ASSERT_TRUE(eventually([&] { return received().size() == 1; }));
    bool seen_url = false;
    for (const auto& line : logs->lines()) {
        EXPECT_EQ(line.find(token()), std::string::npos) << line;
        // Finding ?t=*** proves that the address was logged and masked. Without it the test would
        // also pass if no such line had been written.
        seen_url = seen_url || line.find("?t=***") != std::string::npos;
    }
    EXPECT_TRUE(seen_url);
}

}  // namespace
}  // namespace veko
