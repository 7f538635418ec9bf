// How long what a token opened stays open: WebSocket connections end with their token (expiry,
// sign-out, a refresh), a refresh token works once and its replay ends the whole sign-in, and
// wrong passwords are slowed. Also what a connection may send: frames are kept only for the test
// controls and within bounds, and message types only the server writes are refused.

#include "server_client.h"
#include "support/devserver_process.h"
#include "ws_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace veko::servertest {
namespace {

using namespace std::chrono_literals;
using testsupport::DevServerProcess;

std::string ws_target(const std::string& token) { return "/websocket?clientId=c1&Token=" + token; }

// An expired token's connection is told "tokenExpired" and closed, not kept receiving the user's
// messages; so is a connection whose token expires while it is open.
TEST(WsTokenLifetime, ExpiredTokensEndTheirConnections) {
    DevServerProcess server({"--demo", "--access-token-ttl-ms", "1500"});
    Client alice(server.base_url());
    auto pair = alice.sign_in("alice", "Alice@123");
    WsClient open(server.port(), ws_target(pair["token"]));
    ASSERT_TRUE(open.ok()) << open.status_line();

    std::string seen;
    EXPECT_TRUE(open.wait_closed(10s, &seen)) << "the connection outlived its token";
    EXPECT_NE(seen.find(R"("type":"tokenExpired")"), std::string::npos) << seen;

    WsClient late(server.port(), ws_target(pair["token"]));
    ASSERT_TRUE(late.ok()) << late.status_line();
    std::string told;
    EXPECT_TRUE(late.wait_closed(5s, &told));
    EXPECT_NE(told.find(R"({"type":"tokenExpired","data":{"uid":"10001","client":"PC"}})"), std::string::npos) << told;
}

TEST(WsTokenLifetime, SigningOutAndRefreshingEndTheOldTokensConnections) {
    DevServerProcess server({"--demo"});
    Client alice(server.base_url());
    auto first = alice.sign_in("alice", "Alice@123");
    WsClient before_refresh(server.port(), ws_target(first["token"]));
    ASSERT_TRUE(before_refresh.ok());

    // A refresh replaces the pair: the old access token and its connection end.
    Reply refreshed = alice.post("oauth/anyTenant/refresh", {{"refreshToken", first["refreshToken"]}});
    ASSERT_EQ(refreshed.code(), 200) << refreshed.body;
    std::string seen;
    EXPECT_TRUE(before_refresh.wait_closed(5s, &seen));
    EXPECT_NE(seen.find("tokenExpired"), std::string::npos);
    EXPECT_EQ(alice.post("oauth/check").code(), 401) << "the replaced access token still works";

    alice.set_token(refreshed.data()["token"]);
    WsClient after_refresh(server.port(), ws_target(refreshed.data()["token"]));
    ASSERT_TRUE(after_refresh.ok());
    ASSERT_EQ(alice.post("oauth/anyUser/logout").code(), 200);
    EXPECT_TRUE(after_refresh.wait_closed(5s)) << "signing out left the connection open";

    WsClient refused(server.port(), ws_target(refreshed.data()["token"]));
    EXPECT_FALSE(refused.ok());
}

// A refresh token used twice means someone else holds a copy: the whole sign-in ends.
TEST(WsTokenLifetime, AReplayedRefreshTokenRevokesItsFamily) {
    DevServerProcess server({"--demo"});
    Client alice(server.base_url());
    auto first = alice.sign_in("alice", "Alice@123");
    Reply second = alice.post("oauth/anyTenant/refresh", {{"refreshToken", first["refreshToken"]}});
    ASSERT_EQ(second.code(), 200);
    Reply third = alice.post("oauth/anyTenant/refresh", {{"refreshToken", second.data()["refreshToken"]}});
    ASSERT_EQ(third.code(), 200);

    Reply replay = alice.post("oauth/anyTenant/refresh", {{"refreshToken", first["refreshToken"]}});
    EXPECT_EQ(replay.code(), 401);
    alice.set_token(third.data()["token"]);
    EXPECT_EQ(alice.post("oauth/check").code(), 401) << "the newest access token of the family survived";
    EXPECT_EQ(alice.post("oauth/anyTenant/refresh", {{"refreshToken", third.data()["refreshToken"]}}).code(), 401);

    // Another sign-in of the same account is its own family.
    Client other(server.base_url());
    other.sign_in("alice", "Alice@123");
    EXPECT_EQ(other.post("oauth/check").code(), 200);
}

TEST(SignInThrottle, RepeatedWrongPasswordsAreSlowed) {
    DevServerProcess server({"--demo"});
    Client c(server.base_url());
    auto attempt = [&](const char* password) {
        return c.post("oauth/anyTenant/login", {{"grantType", "PASSWORD"}, {"systemType", "2"}, {"deviceType", "PC"},
                                                {"account", "bob"}, {"password", password}});
    };
    for (int i = 0; i < 3; ++i) EXPECT_EQ(attempt("wrong").code(), 400) << i;
    // Even the right password waits now; other accounts do not.
    Reply held = attempt("Bob@123");
    EXPECT_EQ(held.code(), 429) << held.body;
    EXPECT_EQ(c.sign_in("alice", "Alice@123")["uid"], "10001");
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(attempt("Bob@123").code(), 200);
    // Success starts the count again.
    EXPECT_EQ(attempt("wrong").code(), 400);
    EXPECT_EQ(attempt("wrong").code(), 400);
    EXPECT_EQ(attempt("Bob@123").code(), 200);
}

// One user flooding the connection could grow the server without bound: without the test
// controls nothing is kept, and with them only a bounded record.
TEST(WsFrames, FramesAreKeptOnlyForTheTestControlsAndWithinBounds) {
    const std::string frame(60000, 'x');
    for (bool controls : {false, true}) {
        SCOPED_TRACE(controls ? "with --ws-control" : "without");
        DevServerProcess server(controls ? std::vector<std::string>{"--demo", "--ws-control"}
                                         : std::vector<std::string>{"--demo"});
        Client alice(server.base_url());
        auto pair = alice.sign_in("alice", "Alice@123");
        WsClient ws(server.port(), ws_target(pair["token"]));
        ASSERT_TRUE(ws.ok());
        for (int i = 0; i < 300; ++i) ASSERT_TRUE(ws.send_text(frame)) << i;
        ASSERT_TRUE(ws.send_text(R"({"type":"2"})"));
        auto pong = ws.next(10s);
        ASSERT_TRUE(pong) << "the heartbeat was not answered";
        EXPECT_NE(pong->payload.find(R"("type":"3")"), std::string::npos);
        Reply received = alice.post("devserver/ws/received", {{"uid", "10001"}});
        if (!controls) {
            EXPECT_NE(received.code(), 200);
            continue;
        }
        ASSERT_EQ(received.code(), 200);
        std::size_t bytes = 0;
        for (const auto& text : received.data()) bytes += text.get<std::string>().size();
        EXPECT_LE(bytes, std::size_t{4} << 20);
        EXPECT_GT(received.data().size(), 1u);
        EXPECT_EQ(received.data().back(), R"({"type":"2"})") << "the newest frames are the ones kept";
    }
}

TEST(WsFrames, AFrameLargerThanTheServerTakesEndsTheConnection) {
    DevServerProcess server({"--demo"});
    Client alice(server.base_url());
    auto pair = alice.sign_in("alice", "Alice@123");
    WsClient ws(server.port(), ws_target(pair["token"]));
    ASSERT_TRUE(ws.ok());
    ws.send_text(std::string(3 << 20, 'x'));
    EXPECT_TRUE(ws.wait_closed(10s));
}

// Recall and system notices are written by the server; a member sending one would forge them.
TEST(ServerOnlyTypes, MembersCannotSendThem) {
    DevServerProcess server({"--demo"});
    Client alice(server.base_url());
    alice.sign_in("alice", "Alice@123");
    for (int type : {2, 8}) {
        Reply sent = alice.post("im/chat/msg", {{"roomId", "30001"}, {"msgType", type}, {"body", {{"content", "x"}}}});
        EXPECT_EQ(sent.code(), 400) << type << sent.body;
    }
    Reply text = alice.post("im/chat/msg", {{"roomId", "30001"}, {"msgType", 1}, {"body", {{"content", "hi"}}}});
    EXPECT_EQ(text.code(), 200) << text.body;
}

}  // namespace
}  // namespace veko::servertest
