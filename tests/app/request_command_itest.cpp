// The generic request command against the real stand-in server (and, for replies that server
// never gives, a scripted peer): answers, token renewal and storage, the "relogin" event.

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "command/request_command.h"
#include "database/db.h"
#include "entity/im_user.h"
#include "im_request_client.h"
#include "migration/migrator.h"
#include "support/devserver_process.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"
#include "testing/recording_app_handle.h"

using namespace veko;
using veko::fw::testing::RecordingAppHandle;
using veko::testsupport::DevServerProcess;
using veko::testsupport::ScriptedHttpServer;
using veko::testsupport::ScriptedReply;
using veko::testsupport::ScriptedRequest;
using veko::testsupport::TempDir;
namespace user = veko::entity::im_user;

namespace {

// Passed to the server as the token lifetime and used again for the wait below, so the two cannot
// drift apart.
constexpr int kAccessTtlMs = 300;

// The shared state of a running application, pointed at one server.
class Harness {
public:
    // Builds the state by hand with a fresh database for each instance. Only the base URL varies;
    // the socket address is derived from it. The session starts without a uid, which matters to
    // tests about the "relogin" event.
    explicit Harness(const std::string& base_url) {
        Settings settings;
        settings.backend = {base_url, base_url + "/websocket", "veko_pc", "veko_pc_secret"};
        auto client = create_request_client(settings);
        EXPECT_TRUE(client.ok());
        data.request_client = std::make_shared<fw::Mutex<ImRequestClient>>(std::move(*client));
        data.session = std::make_shared<fw::Mutex<UserSession>>();
        data.settings = std::make_shared<fw::Mutex<Settings>>(settings);
        auto pool = db::Pool::open(dir_ / "db.sqlite");
        EXPECT_TRUE(pool.ok());
        // Runs before the pool is moved into data, and before any command can try to store a token
        // pair in im_user.
        EXPECT_TRUE(migration::migrator_up(*pool).ok());
        data.db_conn = std::make_shared<fw::RwLock<db::Connection>>(std::move(*pool));
    }

    // Signs in through the client and fills the session, as sign-in does.
    void sign_in(const std::string& account, const std::string& password) {
        // Held to the end of the method, so the request and both token writes happen under one
        // lock.
        auto client = data.request_client->lock();
        auto reply = client->request(UrlKind::Login, Json{{"account", account}, {"password", password}});
        // In a helper a failed ASSERT leaves only the helper; the calling test goes on without
        // tokens and reports further failures.
        ASSERT_TRUE(reply.ok() && reply->has_value()) << (reply.ok() ? "no data" : reply.error());
        // The first star opens the result, the second the optional data. The reference points into
        // reply, which must outlive it.
        const Json& tokens = **reply;
        client->token = tokens.at("token").get<std::string>();
        client->refresh_token = tokens.at("refreshToken").get<std::string>();
        // The session is locked while the client still is, and let go at the end of this
        // statement.
        data.session->lock()->uid = tokens.at("uid").get<std::string>();
    }

    // Leaving out body or params passes nullopt, which is distinct from passing a JSON null; one
    // test sends the latter on purpose.
    CommandResult call(const std::string& url, std::optional<Json> body = std::nullopt,
                       std::optional<Json> params = std::nullopt) {
        return im_request_command(data, app, url, std::move(body), std::move(params));
    }

    // Copies both tokens under one lock, so they belong to the same moment. It takes the client's
    // lock itself, so a caller must have let go of it first.
    std::pair<std::optional<std::string>, std::optional<std::string>> client_tokens() {
        auto client = data.request_client->lock();
        return {client->token, client->refresh_token};
    }

    // Empty means that no such row exists. A failed lookup also gives empty, but marks the test as
    // failed, so the two are not confused.
    std::optional<user::Model> stored_user(const std::string& uid) {
        auto conn = data.db_conn->read();
        auto found = entity::find_by_key<user::Entity>(**conn, {uid});
        EXPECT_TRUE(found.ok());
        return found.ok() ? *found : std::nullopt;
    }

    std::vector<fw::testing::RecordedEvent> relogins() const { return app.events_named("relogin"); }

    AppData data;
    RecordingAppHandle app;

private:
    TempDir dir_;
};

// 300 ms of lifetime plus 150 ms of margin, 450 ms in all.
void wait_past_access_ttl() { std::this_thread::sleep_for(std::chrono::milliseconds(kAccessTtlMs + 150)); }

}  // namespace

TEST(RequestCommand, KnownEndpointAnswersTheEnvelopeData) {
    DevServerProcess server({"--demo"});
    Harness h(server.base_url());
    h.sign_in("alice", "Alice@123");

    auto check = h.call("checkToken");
    ASSERT_TRUE(check.ok()) << check.error();
    EXPECT_EQ(*check, OrderedJson({{"uid", "10001"}, {"valid", true}}));

    // An explicit JSON null for body and params has to work like leaving them out.
    auto info = h.call("getUserInfoDetail", Json(nullptr), Json(nullptr));
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->at("uid"), "10001");

    // The pair did not change, so nothing is stored.
    EXPECT_FALSE(h.stored_user("10001").has_value());

    auto logout = h.call("logout");
    ASSERT_TRUE(logout.ok()) << logout.error();
    // An envelope without data is a success with a null value, not an error.
    EXPECT_TRUE(logout->is_null());
    EXPECT_TRUE(h.relogins().empty());
}

TEST(RequestCommand, UnknownEndpointNameSendsNothing) {
    // The peer would answer 401 to anything, so a name that slipped through would show up in its
    // list of requests and could raise "relogin" too.
    ScriptedHttpServer peer([](const ScriptedRequest&) { return ScriptedReply::json(R"({"code":401})"); });
    Harness h(peer.base_url());
    // Without a uid no "relogin" event is raised at all, and the last check would prove nothing.
    h.data.session->lock()->uid = "10001";
    // Wrong case, a trailing blank, an empty name and a path in place of a name: the lookup is
    // exact and does not trim.
    for (const std::string name : {"GetMsgList", "getmsglist", "getMsgList ", "", "oauth/check"}) {
        auto result = h.call(name, Json{{"a", 1}});
        ASSERT_FALSE(result.ok()) << name;
        EXPECT_EQ(result.error(), "Invalid URL: " + name);
    }
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_TRUE(h.relogins().empty());
}

TEST(RequestCommand, ExpiredAccessTokenIsRefreshedResentAndStored) {
    DevServerProcess server({"--demo", "--access-token-ttl-ms", std::to_string(kAccessTtlMs)});
    Harness h(server.base_url());
    h.sign_in("bob", "Bob@123");
    // Copies, so they still hold the old values after the command has replaced the client's pair.
    auto [old_token, old_refresh] = h.client_tokens();
    wait_past_access_ttl();

    auto result = h.call("checkToken");
    ASSERT_TRUE(result.ok()) << result.error();
    // The caller gets the answer to the resent request and sees nothing of the expiry.
    EXPECT_EQ(result->at("uid"), "10002");

    auto [token, refresh] = h.client_tokens();
    ASSERT_TRUE(token && refresh);
    // Both halves change, since the server hands out a new refresh token along with the access
    // token.
    EXPECT_NE(token, old_token);
    EXPECT_NE(refresh, old_refresh);
    // Signing in through the harness stores nothing, so this row was created by the renewal.
    auto stored = h.stored_user("10002");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->token, token);
    EXPECT_EQ(stored->refresh_token, refresh);
    // The column defaults to FALSE, so the code that stores the pair sets it explicitly.
    EXPECT_TRUE(stored->is_init);
    EXPECT_TRUE(h.relogins().empty());
}

TEST(RequestCommand, RefusedRefreshAsksForSignInAgain) {
    DevServerProcess server({"--demo", "--access-token-ttl-ms", std::to_string(kAccessTtlMs)});
    Harness h(server.base_url());
    h.app.add_window("home");
    h.sign_in("carol", "Carol@123");
    // Another client used the refresh token first; the server rotates it, so ours is spent.
    {
        // The block ends the lock before client_tokens() takes it again. The second client copies
        // the address and headers and spends the shared refresh token.
        auto client = h.data.request_client->lock();
        ImRequestClient other(client->base_url, client->default_headers);
        other.refresh_token = client->refresh_token;
        ASSERT_TRUE(other.refresh_tokens().ok());
    }
    auto before = h.client_tokens();
    wait_past_access_ttl();

    auto result = h.call("checkToken");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "请重新登录");
    // A refused refresh leaves the old pair in the client; it is not cleared.
    EXPECT_EQ(h.client_tokens(), before);
    EXPECT_FALSE(h.stored_user("10003").has_value());
    auto relogins = h.relogins();
    // One event for the whole failed call, although both the request and the refresh were turned
    // down.
    ASSERT_EQ(relogins.size(), 1u);
    EXPECT_EQ(relogins[0].target, "home");
    EXPECT_TRUE(relogins[0].payload.is_null());
}

TEST(RequestCommand, RejectedTokenRaisesReloginInTheRightWindow) {
    struct Case {
        std::vector<std::string> windows;
        bool signed_in;
        std::optional<std::string> target;  // nullopt: no event
    };
    // "home" is preferred over "mobile-home", other windows do not count, and with neither open
    // the event goes to "*". In the last case a window is open but the session has no uid, so
    // nobody is asked to sign in again.
    const Case cases[] = {
        {{"home", "mobile-home", "tray"}, true, "home"},
        {{"mobile-home", "login"}, true, "mobile-home"},
        {{"login", "tray"}, true, "*"},
        {{}, true, "*"},
        {{"home"}, false, std::nullopt},
    };
    DevServerProcess server({"--demo"});
    for (const auto& c : cases) {
        // A new harness for each case, so the events of one case are not counted in the next.
        Harness h(server.base_url());
        for (const auto& label : c.windows) h.app.add_window(label);
        // Only the access token is set, so there is no refresh token to fall back on.
        h.data.request_client->lock()->token = "not-a-token";
        if (c.signed_in) h.data.session->lock()->uid = "10001";

        auto result = h.call("getUserInfoDetail");
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "请重新登录");
        auto relogins = h.relogins();
        if (c.target) {
            ASSERT_EQ(relogins.size(), 1u) << *c.target;
            EXPECT_EQ(relogins[0].target, *c.target);
        } else {
            EXPECT_TRUE(relogins.empty());
        }
    }
}

TEST(RequestCommand, StalledOrStoppedServerAnswersANetworkErrorWithoutRelogin) {
    DevServerProcess server({"--demo"});
    Harness h(server.base_url());
    h.app.add_window("home");
    h.sign_in("dave", "Dave@123");
    // Keeps the stalled call short. The same client is used for the rest of the test.
    h.data.request_client->lock()->timeouts.total = std::chrono::milliseconds(500);

    // A stopped process keeps its listening socket, so the request can still connect but gets no
    // reply, and the total time-out has to end it.
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    auto stalled = h.call("checkToken");
    ::kill(server.pid(), SIGCONT);
    // Checked only after the server was resumed, so a failed assertion does not leave it frozen.
    ASSERT_FALSE(stalled.ok());
    // A search for the prefix limited to position 0: the text must start with it, while the rest
    // depends on the network layer.
    EXPECT_EQ(stalled.error().rfind("network_error: ", 0), 0u) << stalled.error();

    // The client is usable again once the server answers.
    auto again = h.call("checkToken");
    EXPECT_TRUE(again.ok()) << again.error();

    server.stop();
    // Now nothing listens on the port, so this is a failed connection and not a time-out, yet it
    // is reported under the same prefix.
    auto stopped = h.call("checkToken");
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().rfind("network_error: ", 0), 0u) << stopped.error();
    EXPECT_TRUE(h.relogins().empty());
}

TEST(RequestCommand, RenewedPairIsStoredEvenWhenTheResendFails) {
    // The answers follow the path of one call: "t1" gets 406, the refresh gives "t2" and "r2", and
    // the resend with "t2" gets 500. Any other token counts as expired.
    ScriptedHttpServer peer([](const ScriptedRequest& r) {
        if (r.path == "/oauth/anyTenant/refresh") return ScriptedReply::json(R"({"data":{"token":"t2","refreshToken":"r2"}})");
        if (r.headers.count("token") && r.headers.at("token") == "t2") return ScriptedReply::json(R"({"code":500,"msg":"boom"})");
        return ScriptedReply::json(R"({"code":406})");
    });
    Harness h(peer.base_url());
    h.app.add_window("home");
    {
        auto client = h.data.request_client->lock();
        client->token = "t1";
        client->refresh_token = "r1";
    }
    h.data.session->lock()->uid = "10005";

    auto result = h.call("getEmoji", std::nullopt, Json{{"page", 1}});
    ASSERT_FALSE(result.ok());
    // The caller sees the error of the resend, not the earlier expiry.
    EXPECT_EQ(result.error(), "boom");
    auto stored = h.stored_user("10005");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->token, "t2");
    EXPECT_EQ(stored->refresh_token, "r2");
    EXPECT_TRUE(h.relogins().empty());

    // Without a refresh token the expiry ends in a new sign-in, and the stored pair stays.
    h.data.request_client->lock()->refresh_token.reset();
    // The first call left "t2" in the client, so the expired token has to be put back to get 406
    // again.
    h.data.request_client->lock()->token = "t1";
    auto no_refresh = h.call("getEmoji");
    ASSERT_FALSE(no_refresh.ok());
    EXPECT_EQ(no_refresh.error(), "请重新登录");
    EXPECT_EQ(h.relogins().size(), 1u);
    // The failed renewal neither clears nor overwrites the row.
    EXPECT_EQ(h.stored_user("10005")->token, "t2");
}
