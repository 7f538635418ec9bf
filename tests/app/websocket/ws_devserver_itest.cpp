// The devserver's WebSocket endpoint as the client meets it: who may connect, which pushes the
// server raises by itself (new messages, sign-ins elsewhere, an expired token), and its refusals.

#include <algorithm>

#include "websocket/ws_fixture.h"

namespace veko {
namespace {

using testsupport::eventually;
using namespace std::chrono_literals;
using Level = log::Level;

// Adds nothing to the fixture: the subclass gives these tests a suite name of their own and keeps
// the default server arguments.
class WsDevServer : public testsupport::WsFixture {};

TEST_F(WsDevServer, ANewMessageReachesTheRoomsOtherOnlineMembersOnly) {
    connect();
    servertest::Client bob(server->base_url());
    bob.sign_in("bob", "Bob@123");
    // Room 30001 is alice's, bob's, carol's and dave's; alice is the one connected.
    auto sent = bob.post("im/chat/msg", {{"roomId", "30001"}, {"msgType", 1}, {"body", {{"content", "hello group"}}}});
    ASSERT_EQ(sent.code(), 200) << sent.body;
    // The push comes over the WebSocket, apart from the HTTP answer, so it is polled for. The
    // count must be exactly 1.
    ASSERT_TRUE(eventually([&] { return events("ws-receive-message").size() == 1; }));
    EXPECT_EQ(events("ws-receive-message")[0].payload["message"]["body"]["content"], "hello group");

    // Her own message and a room she is not in reach nobody here.
    servertest::Client alice(server->base_url());
    // Borrows the connected session's token instead of signing in. A sign-in from another client
    // instance would itself raise a push, as the sign-in test below shows.
    alice.set_token(token());
    ASSERT_EQ(alice.post("im/chat/msg", {{"roomId", "20001"}, {"msgType", 1}, {"body", {{"content", "mine"}}}}).code(), 200);
    ASSERT_EQ(bob.post("im/chat/msg", {{"roomId", "20003"}, {"msgType", 1}, {"body", {{"content", "to carol"}}}}).code(),
              200);
    // An absence cannot be polled for, so a wrong push gets 300 ms to arrive. The count must then
    // still be 1, from bob's first message, and not 2 or 3.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events("ws-receive-message").size(), 1u);
}

TEST_F(WsDevServer, RecallsAndMarksReachTheRoomsOtherMembers) {
    connect();
    servertest::Client bob(server->base_url());
    bob.sign_in("bob", "Bob@123");
    auto sent = bob.post("im/chat/msg", {{"roomId", "20001"}, {"msgType", 1}, {"body", {{"content", "oops"}}}});
    ASSERT_EQ(sent.code(), 200) << sent.body;
    const std::string id = sent.data()["message"]["id"].get<std::string>();

    // Bob marks and later recalls his own message; alice, the other member of room 20001, is the
    // one who must hear of both.
    ASSERT_EQ(bob.send("PUT", "im/chat/msg/mark", Json{{"msgId", id}, {"markType", 1}, {"actType", 1}}.dump()).code(), 200);
    ASSERT_TRUE(eventually([&] { return events("ws-msg-mark-item").size() == 1; }));
    EXPECT_EQ(events("ws-msg-mark-item")[0].target, "home");
    // The single mark arrives wrapped in a list. The uid 10002 is bob's, the one who set the mark,
    // and markCount is 1 because the message had no mark before.
    EXPECT_EQ(events("ws-msg-mark-item")[0].payload,
              Json::parse(R"({"markList":[{"msgId":")" + id + R"(","markType":1,"markCount":1,"actType":1,"uid":"10002"}]})"));

    ASSERT_EQ(bob.send("PUT", "im/chat/msg/recall", Json{{"msgId", id}, {"roomId", "20001"}}.dump()).code(), 200);
    ASSERT_TRUE(eventually([&] { return events("ws-msg-recall").size() == 1; }));
    EXPECT_EQ(events("ws-msg-recall")[0].target, "home");
    EXPECT_EQ(events("ws-msg-recall")[0].payload, Json({{"msgId", id}, {"roomId", "20001"}, {"recallUid", "10002"}}));
    EXPECT_EQ(info("Message recalled"), 1);
    EXPECT_EQ(info("Message liked/disliked"), 1);
}

TEST_F(WsDevServer, ASignInElsewhereIsPushedToTheOtherSessionsOfThatDevice) {
    connect("desk-1");
    // A sign-in that names no client instance cannot be told apart from this one: no push.
    sign_in("alice", "Alice@123", kAlice);
    // Names the same client instance as the open connection, "desk-1", so this counts as the same
    // place signing in again.
    servertest::Client same_instance(server->base_url());
    ASSERT_EQ(same_instance
                  .post("oauth/anyTenant/login",
                        {{"account", "alice"}, {"password", "Alice@123"}, {"deviceType", "PC"}, {"clientId", "desk-1"}})
                  .code(),
              200);
    // Covers both sign-ins above with one wait, since neither may raise a push.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(events("ws-token-expired").empty());

    servertest::Client elsewhere(server->base_url());
    elsewhere.sign_in("alice", "Alice@123");  // client instance "test-device"
    ASSERT_TRUE(eventually([&] { return events("ws-token-expired").size() == 1; }));
    // The target is "*" and not "home" because the tokenExpired route is not limited to the home
    // window.
    EXPECT_EQ(events("ws-token-expired")[0].target, "*");
    EXPECT_EQ(events("ws-token-expired")[0].payload, Json({{"uid", kAlice}, {"client", "PC"}, {"ip", "127.0.0.1"}}));
    EXPECT_EQ(count(Level::Warn, kClient, "Token expired"), 1);
}

TEST_F(WsDevServer, RefusedTokensAndWrongPathsFailTheHandshake) {
    // The cause is the text the log must show for the refusal; prepare runs once the previous
    // connection has ended and before the new one starts.
    struct Case {
        const char* name;
        std::string url;
        std::function<void()> prepare;
        std::string cause;
    };
    const std::string base = ws_url_of(server->port());
    const Case cases[] = {
        {"revoked token", base,
         [&] {
             // Logs out with the very token the application state still holds, so the next
             // handshake presents a token the server has revoked.
             servertest::Client session(server->base_url());
             ASSERT_EQ(session.send("POST", "oauth/anyUser/logout", "{}", {"token: " + token()}).code(), 200);
         },
         "HTTP error: 401 Unauthorized"},
        {"other path", "ws://127.0.0.1:" + std::to_string(server->port()) + "/elsewhere", [] {},
         "HTTP error: 404 Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ends the retries left over from the previous case, and the wait makes sure they log
        // nothing more. In the first case there is no connection yet.
        call("ws_disconnect");
        ASSERT_TRUE(websocket::wait_for_tasks_to_end(10s));
        c.prepare();
        set_ws_url(c.url);
        init();
        ASSERT_TRUE(eventually([&] {
            // The log keeps the lines of earlier cases, so only the newest first-attempt failure
            // is compared with the cause.
            auto failures = lines_starting(" WebSocket connection failed (attempt 1/∞) : ");
            return !failures.empty() && failures.back().find(c.cause) != std::string::npos;
        })) << ::testing::PrintToString(lines_starting(" WebSocket connection failed"));
    }
}

class WsDevServerShortTokens : public testsupport::WsFixture {
protected:
    // SetUp asks for the arguments when it starts the server, after construction, so this override
    // takes effect there.
    std::vector<std::string> server_args() override {
        return {"--demo", "--ws-control", "--access-token-ttl-ms", "300"};
    }
};

TEST_F(WsDevServerShortTokens, AnExpiredTokenIsToldSoOnceConnected) {
    // The token lives 300 ms from the sign-in in SetUp, so after 400 ms it has expired before the
    // handshake. connect() must still succeed: expiry is told by a push, whereas a revoked token
    // is refused with 401.
    std::this_thread::sleep_for(400ms);
    connect();
    ASSERT_TRUE(eventually([&] { return events("ws-token-expired").size() == 1; }));
    // Unlike the push for a sign-in elsewhere, this payload has no "ip".
    EXPECT_EQ(events("ws-token-expired")[0].payload, Json({{"uid", kAlice}, {"client", "PC"}}));
    // The server then ends the connection: an expired token keeps no connection open.
}

}  // namespace
}  // namespace veko
