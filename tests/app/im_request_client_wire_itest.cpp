// The request routine against a scripted peer: what goes on the wire, and how each kind of reply
// (including ones a well-behaved server never sends) is answered.

#include <gtest/gtest.h>

#include <atomic>

#include "common/json_read.h"
#include "im_request_client.h"
#include "support/database_fixture.h"
#include "support/scripted_http_server.h"

using namespace veko;
using veko::testsupport::LogCapture;
using veko::testsupport::ScriptedHttpServer;
using veko::testsupport::ScriptedReply;
using veko::testsupport::ScriptedRequest;

namespace {

// The scripted servers branch on this path and the tests count calls to it, so it has to match the
// path the client posts its refresh to.
constexpr const char* kRefreshPath = "/oauth/anyTenant/refresh";

// Builds a client aimed at the scripted server. The limits of 2 s to connect and 5 s in total keep
// a broken test from waiting long, and the two default headers are checked again on the wire.
ImRequestClient client_for(const ScriptedHttpServer& server) {
    ImRequestClient client(server.base_url(), {{"Content-Type", "application/json"}, {"Authorization", "Y3JlZA=="}});
    client.timeouts.connect = std::chrono::milliseconds(2000);
    client.timeouts.total = std::chrono::milliseconds(5000);
    return client;
}

// Tests only the prefix, because the detail behind it differs with the kind of failure.
bool is_network_error(const std::string& text) { return text.rfind("network_error: ", 0) == 0; }

bool logged(const LogCapture& logs, const std::string& fragment) {
    for (const auto& line : logs.lines())
        if (line.find(fragment) != std::string::npos) return true;
    return false;
}

// A peer whose next reply the test sets.
struct SettableReply {
    // The test sets a reply while the server's handler may be reading one, so both go through this
    // lock.
    std::mutex mutex;
    ScriptedReply reply = ScriptedReply::json(R"({"code":200})");
    void set(ScriptedReply r) {
        std::lock_guard lock(mutex);
        reply = std::move(r);
    }
    // Hands out a copy, so the lock is released before the reply is sent.
    ScriptedReply get() {
        std::lock_guard lock(mutex);
        return reply;
    }
};

}  // namespace

TEST(RequestWire, SendsDefaultHeadersTokenBodyAndQueryOverOneConnection) {
    ScriptedHttpServer server([](const ScriptedRequest&) { return ScriptedReply::json(R"({"code":200,"data":{"ok":true}})"); });
    auto client = client_for(server);

    auto plain = client.request(UrlKind::GroupList);
    ASSERT_TRUE(plain.ok()) << plain.error();
    // The caller gets the envelope's data alone, without the code around it.
    EXPECT_EQ(*plain, Json({{"ok", true}}));

    client.token = "tk";
    auto posted = client.request(UrlKind::SendMsg, Json{{"b", 1}, {"a", 2}}, Json{{"b", 1}, {"a", "x y"}});
    ASSERT_TRUE(posted.ok()) << posted.error();

    // Empty but set: this third request must still carry the header, whereas the first, with no
    // token, must not.
    client.token = "";
    ASSERT_TRUE(client.request(UrlKind::Logout).ok());

    // Requests are compared by position, so this relies on the server keeping them in arrival
    // order.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/im/room/group/list");
    EXPECT_EQ(seen[0].query, "");
    EXPECT_EQ(seen[0].body, "{}");
    EXPECT_EQ(seen[0].headers["content-type"], "application/json");
    EXPECT_EQ(seen[0].headers["authorization"], "Y3JlZA==");
    // Counting tells a missing header from one with an empty value, which reading the value could
    // not.
    EXPECT_EQ(seen[0].headers.count("token"), 0u);

    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].path, "/im/chat/msg");
    EXPECT_EQ(seen[1].query, "a=x+y&b=1");
    EXPECT_EQ(seen[1].body, R"({"a":2,"b":1})");
    EXPECT_EQ(seen[1].headers["token"], "tk");

    EXPECT_EQ(seen[2].path, "/oauth/anyUser/logout");
    ASSERT_EQ(seen[2].headers.count("token"), 1u);
    EXPECT_EQ(seen[2].headers["token"], "");

    // Three calls on one client share a connection; opening a new one per request would give 3.
    EXPECT_EQ(server.connections(), 1);
}

TEST(RequestWire, TheEnvelopeDecidesNeverTheStatus) {
    struct Case {
        int status;
        std::string body;
        std::optional<Json> data;  // expected on success
        std::string error;         // expected error text; "network_error" for any transport text
        bool ok;
    };
    // A 500 status with code 200 succeeds, while a 200 status fails if the body does not decode or
    // the code is not 200. Without a code the call fails with msg as its text, so "{}" gives an
    // empty error. For 401 the server's msg is replaced by a fixed request to sign in again.
    const Case cases[] = {
        {500, R"({"code":200,"data":1})", Json(1), "", true},
        {200, R"({"code":200})", std::nullopt, "", true},
        {200, R"({"code":200,"data":null})", std::nullopt, "", true},
        {200, R"({"code":200,"data":[1,"a"]})", Json{1, "a"}, "", true},
        {200, "<html><body>maintenance</body></html>", {}, "network_error", false},
        {200, R"({"code":"200"})", {}, "network_error", false},
        {200, R"({"code":200.0})", {}, "network_error", false},
        {200, R"({"msg":"x"})", {}, "x", false},
        {200, "{}", {}, "", false},
        {404, R"({"code":500,"msg":"服务器繁忙"})", {}, "服务器繁忙", false},
        {200, R"({"code":401,"msg":"expired"})", {}, "请重新登录", false},
    };
    // Declared before the server, so it is destroyed after it; the handler holds a reference to
    // it.
    SettableReply next;
    ScriptedHttpServer server([&](const ScriptedRequest&) { return next.get(); });
    auto client = client_for(server);
    // A refresh would be possible, which gives the final check its meaning: neither 401 nor any
    // other row here may start one.
    client.refresh_token = "r1";
    for (const auto& c : cases) {
        next.set(ScriptedReply::json(c.body, c.status));
        auto result = client.request(UrlKind::GetContactList);
        ASSERT_EQ(result.ok(), c.ok) << c.body << " -> " << (result.ok() ? "ok" : result.error());
        if (c.ok) {
            // Data that is absent or null both arrive as an empty optional in a successful result.
            EXPECT_EQ(*result, c.data) << c.body;
        } else if (c.error == "network_error") {
            EXPECT_TRUE(is_network_error(result.error())) << result.error();
        } else {
            EXPECT_EQ(result.error(), c.error) << c.body;
        }
    }
    EXPECT_TRUE(server.requests_to(kRefreshPath).empty());
}

TEST(RequestWire, LogoutTakesSignInAndExpiryCodesAsSuccess) {
    SettableReply next;
    ScriptedHttpServer server([&](const ScriptedRequest&) { return next.get(); });
    auto client = client_for(server);
    client.token = "t1";
    // With this set, a 406 would normally lead to a refresh; for logout it must not, as the count
    // at the end shows.
    client.refresh_token = "r1";
    LogCapture logs;

    next.set(ScriptedReply::json(R"({"code":401,"data":"bye"})"));
    auto after_401 = client.request(UrlKind::Logout);
    ASSERT_TRUE(after_401.ok()) << after_401.error();
    // A 401 taken as success still delivers the data that came with it.
    EXPECT_EQ(*after_401, Json("bye"));

    next.set(ScriptedReply::json(R"({"code":406})"));
    auto after_406 = client.request(UrlKind::Logout);
    ASSERT_TRUE(after_406.ok()) << after_406.error();
    EXPECT_FALSE(after_406->has_value());

    // Codes other than 401 and 406 are judged for logout as for other calls, and msg becomes the
    // error.
    next.set(ScriptedReply::json(R"({"code":500,"msg":"no"})"));
    auto after_500 = client.request(UrlKind::Logout);
    ASSERT_FALSE(after_500.ok());
    EXPECT_EQ(after_500.error(), "no");

    EXPECT_TRUE(server.requests_to(kRefreshPath).empty());
    // The request leaves the stored token in place, even after a successful logout.
    EXPECT_EQ(client.token, "t1");
    EXPECT_FALSE(logged(logs, "失败信息: bye"));
}

TEST(RequestWire, ExpiredTokenIsRefreshedAndTheRequestResent) {
    // The server accepts t2 alone and calls any other token expired, so the answer "fresh" proves
    // that the resend carried the renewed token.
    ScriptedHttpServer server([](const ScriptedRequest& r) {
        if (r.path == kRefreshPath) return ScriptedReply::json(R"({"success":true,"code":200,"data":{"token":"t2","refreshToken":"r2"}})");
        auto token = r.headers.count("token") ? r.headers.at("token") : "";
        return ScriptedReply::json(token == "t2" ? R"({"code":200,"data":"fresh"})" : R"({"code":406})");
    });
    auto client = client_for(server);
    client.token = "t1";
    client.refresh_token = "r1";

    // Body and query are given so the checks below can show that both survive into the second
    // send.
    auto result = client.request(UrlKind::GetUserInfoDetail, Json{{"k", 1}}, Json{{"q", "v"}});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, Json("fresh"));
    EXPECT_EQ(client.token, "t2");
    EXPECT_EQ(client.refresh_token, "r2");

    auto refreshes = server.requests_to(kRefreshPath);
    // A single refresh is a POST with the old refresh token in its body. The expired access token
    // is left out, but the default Authorization header still goes along.
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].method, "POST");
    EXPECT_EQ(refreshes[0].body, R"({"refreshToken":"r1"})");
    EXPECT_EQ(refreshes[0].query, "");
    EXPECT_EQ(refreshes[0].headers.count("token"), 0u);
    EXPECT_EQ(refreshes[0].headers["authorization"], "Y3JlZA==");

    auto sends = server.requests_to("/im/user/userInfo");
    // The first send is answered with 406 and the second with data, so the caller sees one call
    // where the wire saw two.
    ASSERT_EQ(sends.size(), 2u);
    for (const auto& s : sends) {
        EXPECT_EQ(s.body, R"({"k":1})");
        EXPECT_EQ(s.query, "q=v");
    }
    EXPECT_EQ(sends[1].headers["token"], "t2");
}

TEST(RequestWire, GivesUpAfterTwoRefreshes) {
    // Atomic because the handler runs while the test thread is inside the request.
    std::atomic<int> issued{0};
    ScriptedHttpServer server([&](const ScriptedRequest& r) {
        // Every token is called expired, so only the client's own limit ends the exchange.
        if (r.path != kRefreshPath) return ScriptedReply::json(R"({"code":406,"msg":"expired"})");
        int n = ++issued;
        // Refresh number n hands out pair n + 1: the first gives t2 and r2, the second t3 and r3.
        // The reply has neither success nor code and is still accepted.
        return ScriptedReply::json(
            Json{{"data", {{"token", "t" + std::to_string(n + 1)}, {"refreshToken", "r" + std::to_string(n + 1)}}}}.dump());
    });
    auto client = client_for(server);
    client.token = "t1";
    client.refresh_token = "r1";
    LogCapture logs;

    auto result = client.request(UrlKind::GetContactList);
    ASSERT_FALSE(result.ok());
    // The error is a fixed text, not the server's msg "expired".
    EXPECT_EQ(result.error(), "token过期，刷新token失败");
    // One original send plus one resend after each of the two refreshes makes three.
    EXPECT_EQ(server.requests_to("/im/chat/contact/list").size(), 3u);
    auto refreshes = server.requests_to(kRefreshPath);
    ASSERT_EQ(refreshes.size(), 2u);
    EXPECT_EQ(refreshes[0].body, R"({"refreshToken":"r1"})");
    // The second refresh uses r2, so the new refresh token has to be stored before the request is
    // sent again.
    EXPECT_EQ(refreshes[1].body, R"({"refreshToken":"r2"})");
    // The renewed pair stays even though the resend failed.
    EXPECT_EQ(client.token, "t3");
    EXPECT_EQ(client.refresh_token, "r3");
    EXPECT_FALSE(logged(logs, "失败信息"));
}

TEST(RequestWire, RefreshRepliesThatDoNotRenewTheToken) {
    struct Case {
        std::string refresh_reply;
        std::string error;        // empty: the call succeeds after the resend
        std::string token_after;  // the client's tokens afterwards
        std::string refresh_after;
        std::string log;          // a fragment of an expected log line, or empty
    };
    // An explicit success of false refuses the refresh even with tokens present, while a missing
    // success does not. The token must be text, otherwise nothing is stored. A refresh token that
    // is missing, empty or a number keeps the old r1 and the call still succeeds. Although the
    // code's value is ignored, it must decode: 500 passes, "x" is a network error.
    const Case cases[] = {
        {R"({"success":false,"data":{"token":"t9","refreshToken":"r9"}})", "请重新登录", "t1", "r1", ""},
        {R"({"success":true,"code":200})", "请重新登录", "t1", "r1", "刷新token失败: 响应缺少 data 字段"},
        {R"({"data":{"token":5}})", "请重新登录", "t1", "r1", "刷新token失败: 响应缺少 token 字段"},
        {R"({"data":"t9"})", "请重新登录", "t1", "r1", "刷新token失败: 响应缺少 token 字段"},
        {R"({"data":{"refreshToken":"r9"}})", "请重新登录", "t1", "r1", "刷新token失败: 响应缺少 token 字段"},
        {"<html></html>", "network_error", "t1", "r1", ""},
        {R"({"code":"x","data":{"token":"t9"}})", "network_error", "t1", "r1", ""},
        // Only `success` and `data` count.
        {R"({"code":500,"data":{"token":"t9","refreshToken":"r9"}})", "", "t9", "r9", ""},
        {R"({"data":{"token":"t9"}})", "", "t9", "r1", ""},
        {R"({"data":{"token":"t9","refreshToken":""}})", "", "t9", "r1", ""},
        {R"({"data":{"token":"t9","refreshToken":7}})", "", "t9", "r1", ""},
    };
    SettableReply refresh_reply;
    ScriptedHttpServer server([&](const ScriptedRequest& r) {
        if (r.path == kRefreshPath) return refresh_reply.get();
        // Only t9 gets data, so success in a row means that the new token was stored and sent.
        bool fresh = r.headers.count("token") && r.headers.at("token") == "t9";
        return ScriptedReply::json(fresh ? R"({"code":200,"data":1})" : R"({"code":406})");
    });
    for (const auto& c : cases) {
        // Each row gets its own client, because a successful refresh would leave t9 behind for the
        // next one.
        auto client = client_for(server);
        client.token = "t1";
        client.refresh_token = "r1";
        refresh_reply.set(ScriptedReply::json(c.refresh_reply));
        // A capture per row keeps a log line of one case from satisfying the next.
        LogCapture logs;
        auto result = client.request(UrlKind::GetContactList);
        if (c.error.empty()) {
            EXPECT_TRUE(result.ok()) << c.refresh_reply << " -> " << result.error();
        } else {
            ASSERT_FALSE(result.ok()) << c.refresh_reply;
            if (c.error == "network_error") EXPECT_TRUE(is_network_error(result.error())) << result.error();
            else EXPECT_EQ(result.error(), c.error) << c.refresh_reply;
        }
        EXPECT_EQ(client.token, c.token_after) << c.refresh_reply;
        EXPECT_EQ(client.refresh_token, c.refresh_after) << c.refresh_reply;
        if (!c.log.empty()) {
            EXPECT_TRUE(logs.has(log::Level::Error, "veko_app_lib::im_request_client", c.log)) << c.refresh_reply;
        }
        // Neither the offered token nor the refresh token may show up in a log line, whether the
        // refresh worked or failed.
        for (const auto& line : logs.lines()) {
            EXPECT_EQ(line.find("t9"), std::string::npos) << line;
            EXPECT_EQ(line.find("r1"), std::string::npos) << line;
        }
    }
}

TEST(RequestWire, ExpiryWithoutARefreshTokenAsksForSignInWithoutSendingARefresh) {
    ScriptedHttpServer server([](const ScriptedRequest&) { return ScriptedReply::json(R"({"code":406})"); });
    // Unset and empty are treated alike here, unlike the access token, where an empty value is
    // still sent.
    for (std::optional<std::string> refresh : {std::optional<std::string>(), std::optional<std::string>("")}) {
        auto client = client_for(server);
        client.token = "t1";
        client.refresh_token = refresh;
        auto result = client.request(UrlKind::GetContactList);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "请重新登录");
    }
    // The result is settled from the client's own state, without a round trip to the refresh path.
    EXPECT_TRUE(server.requests_to(kRefreshPath).empty());
}

TEST(RequestWire, FailureLogLineNamesUrlMethodAndMessageButNoToken) {
    SettableReply next;
    ScriptedHttpServer server([&](const ScriptedRequest&) { return next.get(); });
    auto client = client_for(server);
    // Both tokens contain "secret", so one search per log line covers the two of them.
    client.token = "secret-access";
    client.refresh_token = "secret-refresh";
    LogCapture logs;

    // The query is passed to show that the logged URL ends at the path: "a=1" must not appear.
    next.set(ScriptedReply::json(R"({"code":401,"msg":"signed out"})"));
    (void)client.request(UrlKind::CheckToken, std::nullopt, Json{{"a", 1}});
    // A code without msg still writes a log line, with nothing after the message label.
    next.set(ScriptedReply::json(R"({"code":7})"));
    (void)client.request(UrlKind::DeleteFriend);

    const char* target = "veko_app_lib::im_request_client";
    EXPECT_TRUE(logs.has(log::Level::Error, target, server.base_url() + "/oauth/check; 方法: POST; 失败信息: signed out"));
    EXPECT_TRUE(logs.has(log::Level::Error, target, server.base_url() + "/im/user/friend; 方法: DELETE; 失败信息: "));
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("a=1"), std::string::npos) << line;
    }
}

TEST(RequestWire, UnsendableRequestsSendNothing) {
    ScriptedHttpServer server([](const ScriptedRequest&) { return ScriptedReply::json(R"({"code":200})"); });
    auto client = client_for(server);
    // A null parameter cannot be encoded. The failure happens before sending but is reported with
    // the same prefix as a transport failure.
    auto bad_params = client.request(UrlKind::GroupList, std::nullopt, Json{{"a", nullptr}});
    ASSERT_FALSE(bad_params.ok());
    EXPECT_TRUE(is_network_error(bad_params.error())) << bad_params.error();

    client.token = "line\r\nbreak";
    auto bad_token = client.request(UrlKind::GroupList);
    ASSERT_FALSE(bad_token.ok());
    EXPECT_TRUE(is_network_error(bad_token.error())) << bad_token.error();

    // Cleared so that the bad token of the step before cannot be the cause of the next failures.
    client.token.reset();
    // A base without a scheme, text that is no URL, and the file and ftp schemes must each give an
    // error instead of a reply.
    for (const char* base : {"127.0.0.1:1", "not a url", "file:///etc", "ftp://127.0.0.1"}) {
        client.base_url = base;
        auto result = client.request(UrlKind::GroupList);
        ASSERT_FALSE(result.ok()) << base;
        EXPECT_TRUE(is_network_error(result.error())) << base << ": " << result.error();
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(RequestWire, StalledClosedOrAbsentServerGivesNetworkErrorInsteadOfHanging) {
    SettableReply next;
    ScriptedHttpServer server([&](const ScriptedRequest&) { return next.get(); });
    auto client = client_for(server);
    // Lowered from 5 s so that the stalled reply ends the wait quickly.
    client.timeouts.total = std::chrono::milliseconds(300);

    next.set(ScriptedReply::stall());
    auto stalled = client.request(UrlKind::GroupList);
    ASSERT_FALSE(stalled.ok());
    EXPECT_TRUE(is_network_error(stalled.error())) << stalled.error();
    // The text must say that time ran out, which sets a stall apart from a closed or refused
    // connection.
    EXPECT_NE(stalled.error().find("timed out"), std::string::npos) << stalled.error();

    // Here the peer hangs up without a reply, so the failure comes from the connection and not
    // from the clock.
    next.set(ScriptedReply::close());
    auto closed = client.request(UrlKind::GroupList);
    ASSERT_FALSE(closed.ok());
    EXPECT_TRUE(is_network_error(closed.error())) << closed.error();

    // The message list has its own, longer limit.
    client.timeouts.message_list_total = std::chrono::milliseconds(400);
    next.set(ScriptedReply::stall());
    auto list = client.request(UrlKind::GetMsgList);
    ASSERT_FALSE(list.ok());
    EXPECT_NE(list.error().find("timed out"), std::string::npos) << list.error();

    // The inner server lives just long enough to be given a port. Once its block ends nothing of
    // this test listens there, so the connection attempt fails.
    int free_port = 0;
    {
        ScriptedHttpServer gone([](const ScriptedRequest&) { return ScriptedReply::close(); });
        free_port = gone.port();
    }
    client.base_url = "http://127.0.0.1:" + std::to_string(free_port);
    auto refused = client.request(UrlKind::GroupList);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(is_network_error(refused.error())) << refused.error();
}

TEST(RequestWire, TypedDataIsDecodedBeforeTheCodeDecides) {
    SettableReply next;
    ScriptedHttpServer server([&](const ScriptedRequest&) { return next.get(); });
    auto client = client_for(server);
    // The decoder turns the envelope's data into the caller's type; its error becomes the error of
    // the whole call.
    ImRequestClient::DataDecoder<bool> as_bool = [](Json&& data) { return json_read::as_bool(data); };

    next.set(ScriptedReply::json(R"({"code":200,"data":true})"));
    auto ok = client.request_as<bool>(UrlKind::SetHide, std::nullopt, std::nullopt, as_bool);
    ASSERT_TRUE(ok.ok()) << ok.error();
    // There are two layers: the outer result says whether the call worked, the inner optional
    // whether there was data.
    EXPECT_EQ(*ok, std::optional<bool>(true));

    next.set(ScriptedReply::json(R"({"code":200})"));
    // Without data the call succeeds with an empty optional, so the missing value is not an error
    // for the decoder's type.
    auto none = client.request_as<bool>(UrlKind::SetHide, std::nullopt, std::nullopt, as_bool);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    // The second body is the telling one. Its code 401 would ask for a new sign-in, but the
    // undecodable data is reported first, so decoding has to come before the verdict.
    for (const char* body : {R"({"code":200,"data":"yes"})", R"({"code":401,"data":"yes"})"}) {
        next.set(ScriptedReply::json(body));
        auto bad = client.request_as<bool>(UrlKind::SetHide, std::nullopt, std::nullopt, as_bool);
        ASSERT_FALSE(bad.ok()) << body;
        EXPECT_TRUE(is_network_error(bad.error())) << bad.error();
        EXPECT_NE(bad.error().find("expected a boolean"), std::string::npos) << bad.error();
    }
}

namespace {

// `bytes` of envelope, gzip-compressed by the system's gzip (a few kilobytes on the wire).
std::string gzipped_envelope(std::size_t bytes) {
    // head supplies bytes - 23 zero bytes, tr turns each into the letter a, and the two printf
    // calls put the envelope around them, so the data text is exactly bytes - 23 long. The
    // subtraction is unsigned: a size below 23 would wrap to a huge count.
    std::string command = "(printf '{\"code\":200,\"data\":\"'; head -c " + std::to_string(bytes - 23) +
                          " /dev/zero | tr '\\0' 'a'; printf '\"}') | gzip -c";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[65536];
        // Reads until fread returns 0. Appending by count matters, since compressed data may
        // contain zero bytes.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        ::pclose(pipe);
    }
    // If the shell command yields nothing the string is empty, which the caller checks before
    // using it.
    return out;
}

// A small compressed reply that unpacks to far more than any reply holds is cut off while it
// arrives, with a clear error; the client keeps working.
TEST(RequestWire, DecodedRepliesAreCappedWhileTheyArrive) {
    const std::string bomb = gzipped_envelope(std::size_t{8} << 20);
    ASSERT_GT(bomb.size(), 0u) << "the gzip tool is needed";
    // The compressed form stays under the 1 MiB cap, so a limit on the bytes received would not
    // trigger; the decoded bytes have to be counted.
    ASSERT_LT(bomb.size(), std::size_t{1} << 20);
    SettableReply next;
    ScriptedHttpServer server([&](const ScriptedRequest&) { return next.get(); });
    auto client = client_for(server);
    // The 8 MiB reply lies between these limits: above 1 MiB for ordinary and streamed replies,
    // below 16 MiB for the message list. One body thus shows both outcomes.
    client.limits.reply = std::size_t{1} << 20;
    client.limits.message_list = std::size_t{16} << 20;
    client.limits.stream = std::size_t{1} << 20;

    // The body is already compressed, so the header must be added for the client to unpack it.
    auto gzip_reply = [&] {
        auto r = ScriptedReply::json(bomb);
        r.extra_headers = "Content-Encoding: gzip\r\n";
        return r;
    };
    next.set(gzip_reply());
    auto capped = client.request(UrlKind::GroupList);
    ASSERT_FALSE(capped.ok());
    EXPECT_EQ(capped.error(), "network_error: " + reply_too_large_text(std::size_t{1} << 20));

    // The message list may be larger: the same reply is read whole.
    auto list = client.request(UrlKind::GetMsgList, Json::object());
    ASSERT_TRUE(list.ok()) << list.error();
    // The exact length shows that nothing was cut: 8388608 - 23 = 8388585 characters.
    EXPECT_EQ((*list)->get<std::string>().size(), (std::size_t{8} << 20) - 23);

    next.set(ScriptedReply::json(R"({"code":200,"data":1})"));
    EXPECT_TRUE(client.request(UrlKind::GroupList).ok()) << "the client works after a capped reply";

    // A streamed answer ends with the same error once it passes its cap.
    next.set(gzip_reply());
    // Success here means only that the stream has begun. The cap is met later, while pieces are
    // read.
    auto stream = client.send_stream_request(HttpMethod::Post, "ai/chat", Json::object(), {});
    ASSERT_TRUE(stream.ok()) << stream.error();
    std::size_t received = 0;
    std::string error;
    // A step ends in one of three ways: an error, an empty piece holder for a normal end, or a
    // piece to count. A normal end would leave the error text empty and fail the check below.
    for (;;) {
        auto piece = (*stream)->next_piece();
        if (!piece) {
            error = piece.error();
            break;
        }
        if (!*piece) break;
        received += (*piece)->size();
    }
    // The stream's own error is the bare text, without the "network_error: " prefix that request
    // puts in front.
    EXPECT_EQ(error, reply_too_large_text(std::size_t{1} << 20));
    // Pieces handed out before the error must not add up to more than the cap, so a reader cannot
    // receive the excess.
    EXPECT_LE(received, std::size_t{1} << 20);
}

}  // namespace
