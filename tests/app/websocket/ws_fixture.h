/*
 * Lets a test watch the connection from three sides: the events recorded by the application
 * handle, the captured log lines, and what the devserver's control endpoint reports. SetUp signs
 * in but does not connect; a test does that with connect(), or with init() when the handshake is
 * meant to fail. call() blocks until a command is answered, while the effects of the connection
 * come later from its own tasks and are polled for with eventually(). TearDown ends those tasks
 * before the members they may use are destroyed.
 */
#pragma once
// The real-time connection against the real stand-in server: a devserver with its WebSocket test
// control, the application state signed in as alice (uid 10001) with the settings' ws_url pointing
// at that server, and the commands called through the command table. Every test ends with
// ws_disconnect and waits until no task of the connection runs any more.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command_table.h"
#include "log/log.h"
#include "server/server_client.h"
#include "signin/app_state_fixture.h"
#include "support/demo_sign_in.h"
#include "support/devserver_process.h"
#include "support/log_capture.h"
#include "testing/recording_app_handle.h"
#include "websocket/client.h"
#include "websocket/protocol.h"
#include "websocket/registry.h"

namespace veko::testsupport {

using namespace std::chrono_literals;

// Polls every 5 ms on the calling thread. The condition may run many times, so it must be
// repeatable and should not change what it looks at.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, so that a condition that came true during the final sleep
    // still counts.
    return done();
}

class WsFixture : public ::testing::Test {
protected:
    static constexpr const char* kClient = websocket::kClientTarget;
    static constexpr const char* kCommands = websocket::kCommandsTarget;
    static constexpr const char* kAlice = "10001";

    // The hook for suites that need other server options. An override replaces the whole list, so
    // it has to repeat "--ws-control" for control() to work.
    virtual std::vector<std::string> server_args() { return {"--demo", "--ws-control"}; }

    void SetUp() override {
        // Capturing starts first, so the lines logged during the sign-in are also searched for the
        // token in TearDown.
        logs = std::make_unique<LogCapture>();
        server = std::make_unique<DevServerProcess>(server_args());
        state = std::make_unique<AppState>(server->base_url());
        set_ws_url(ws_url_of(server->port()));
        sign_in("alice", "Alice@123", kAlice);
        // The managed object is a copy of state->data, yet a later set_ws_url() must still reach
        // the commands: tests change the URL between two connections.
        state->app.state().manage(std::make_shared<AppData>(state->data));
        state->app.add_window("home");
        control_client = std::make_unique<servertest::Client>(server->base_url());
    }

    void TearDown() override {
        // Applies to each test of the fixture: no line captured so far may contain the access
        // token, which the connection URL carries as a query parameter. The token must still be
        // present here, as token() dereferences it.
        for (const auto& line : logs->lines()) EXPECT_EQ(line.find(token()), std::string::npos) << line;
        call("ws_disconnect");
        EXPECT_TRUE(websocket::wait_for_tasks_to_end(15s)) << websocket::running_task_count() << " tasks still run";
        // The clock is set through a free function and would outlast this test. It is reset only
        // after the wait, when the connection's tasks should have ended.
        websocket::set_clock_for_tests(nullptr);
    }

    static std::string ws_url_of(std::uint16_t port) {
        return "ws://127.0.0.1:" + std::to_string(port) + "/websocket";
    }

    void set_ws_url(const std::string& url) { state->data.settings->lock()->backend.ws_url = url; }

    // Copies the tokens from the request client into the session, as both hold them. The request
    // client stays locked until the method returns, so nothing in here may call token(), which
    // takes the same lock. A failed ASSERT leaves only this method; the caller goes on.
    void sign_in(const std::string& account, const std::string& password, const std::string& uid) {
        auto client = state->data.request_client->lock();
        auto signed_in = sign_in_demo_account(*client, account, password);
        ASSERT_TRUE(signed_in.ok()) << signed_in.error();
        auto session = state->data.session->lock();
        session->uid = uid;
        session->token = *client->token;
        session->refresh_token = *client->refresh_token;
        auto conn = state->data.db_conn->read();
        // Replacing the row lets the same user sign in twice in one test.
        ASSERT_TRUE((*conn)->execute("INSERT OR REPLACE INTO im_user (id, is_init) VALUES (?, 1)", {uid}).ok());
    }

    std::string token() { return *state->data.request_client->lock()->token; }

    // A command through the command table, answered within 30 s.
    fw::InvokeResponse call(const std::string& name, Json args = Json::object()) {
        // Shared ownership lets the invocation keep the answer alive if it comes after the wait
        // below has given up.
        auto answer = std::make_shared<fw::testing::CapturedAnswer>();
        EXPECT_TRUE(invoke_handler(state->app, fw::testing::make_invocation(name, std::move(args), answer))) << name;
        auto response = answer->wait(30s);
        EXPECT_TRUE(response) << name << " was not answered";
        // A timeout becomes an ordinary failed response, so callers need no case of their own:
        // ws_state(), for example, then returns "no answer".
        return response ? *response : fw::InvokeResponse{false, OrderedJson("no answer")};
    }

    // Success here means that the command was accepted, not that a connection exists; a handshake
    // that is refused later gets the same answer.
    void init(const std::string& client_id = "desk-1") {
        auto answer = call("ws_init_connection", {{"params", {{"clientId", client_id}}}});
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        ASSERT_EQ(answer.value.dump(), R"({"success":true,"message":null})");
    }

    std::string ws_state() { return call("ws_get_state").value.get<std::string>(); }

    // Samples the state, so one that lasts less than a poll interval can be missed. Passing states
    // are better read from state_events().
    bool wait_for_state(const std::string& name, std::chrono::milliseconds timeout = 10s) {
        return eventually([&] { return ws_state() == name; }, timeout);
    }

    // Waits for both ends: first the client's own state, then the server's list, so that a test
    // may push from the server at once. The list must hold exactly one connection.
    void connect(const std::string& client_id = "desk-1") {
        init(client_id);
        ASSERT_TRUE(wait_for_state("CONNECTED")) << ws_state();
        ASSERT_TRUE(eventually([&] { return connections().size() == 1; }));
    }

    // Shorter heartbeats and back-off: applied to the configuration, and to the heartbeat by the next
    // connection.
    void configure(Json params) {
        auto answer = call("ws_update_config", {{"params", std::move(params)}});
        ASSERT_TRUE(answer.ok) << answer.value.dump();
    }

    // Needs an earlier init(), so that the slot holds a client. Returns a copy, which the caller
    // can use after the read lock is released.
    websocket::WebSocketClient client() {
        auto slot = websocket::client_slot().read();
        EXPECT_TRUE(slot->has_value());
        return **slot;
    }

    // The devserver's test control; answers the envelope's data.
    servertest::OrderedJson control(const std::string& what, const Json& body = Json::object()) {
        auto reply = control_client->post("devserver/ws/" + what, body);
        EXPECT_EQ(reply.code(), 200) << reply.body;
        return reply.data();
    }
    servertest::OrderedJson connections() { return control("connections"); }
    // What alice's connections sent, heartbeats left out unless asked for.
    std::vector<Json> received(bool with_heartbeats = false) {
        std::vector<Json> out;
        for (const auto& text : control("received", {{"uid", kAlice}})) {
            Json frame = Json::parse(text.get<std::string>());
            // Only a frame equal to {"type":"2"} is left out; one with a further key is kept.
            if (!with_heartbeats && frame == Json{{"type", "2"}}) continue;
            out.push_back(std::move(frame));
        }
        return out;
    }
    // The raw texts, heartbeats included, for checks of key order and spacing, which parsing would
    // lose.
    std::vector<std::string> received_texts() {
        std::vector<std::string> out;
        for (const auto& text : control("received", {{"uid", kAlice}})) out.push_back(text.get<std::string>());
        return out;
    }

    // The connectionStateChanged events so far, as "STATE/is_reconnection".
    std::vector<std::string> state_events() {
        std::vector<std::string> out;
        for (const auto& e : state->app.events_named("websocket-event")) {
            if (e.payload.value("type", "") != "connectionStateChanged") continue;
            // A reconnection gives "CONNECTED/r", a first connection plain "CONNECTED".
            out.push_back(e.payload["state"].get<std::string>() + (e.payload["is_reconnection"].get<bool>() ? "/r" : ""));
        }
        return out;
    }
    std::vector<fw::testing::RecordedEvent> events(const std::string& name) { return state->app.events_named(name); }

    int count(log::Level level, const char* target, const std::string& message) {
        return logs->count(level, target, message);
    }
    int info(const std::string& message, const char* target = kClient) {
        return count(log::Level::Info, target, message);
    }
    // Lines of the client's log that start with `prefix` (after the target).
    std::vector<std::string> lines_starting(const std::string& prefix, const char* target = kClient) {
        std::vector<std::string> out;
        const std::string marker = std::string("[") + target + "] " + prefix;
        for (const auto& line : logs->lines()) {
            auto at = line.find(marker);
            // Skips the target and the three characters "[", "]" and space around it, so the
            // result begins with the prefix. Some messages start with a space, which then belongs
            // in the prefix too.
            if (at != std::string::npos) out.push_back(line.substr(at + std::string(target).size() + 3));
        }
        return out;
    }

    // Members are destroyed in reverse order: the control client and the state go before the
    // server they talk to, and the log capture goes last.
    std::unique_ptr<LogCapture> logs;
    std::unique_ptr<DevServerProcess> server;
    std::unique_ptr<AppState> state;
    std::unique_ptr<servertest::Client> control_client;
};

}  // namespace veko::testsupport
