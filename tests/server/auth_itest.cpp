// Sign-in, the client credential, the token check, expiry, refresh and sign-out of veko-devserver.

#include "server_client.h"
#include "support/devserver_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace veko::servertest {
namespace {

using testsupport::DevServerProcess;

// One demo server is shared by the tests of this suite, so sign-ins made in one test still exist
// on the server in the next. Tests that need other arguments start a server of their own instead.
class AuthTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<DevServerProcess>(std::vector<std::string>{"--demo"}); }
    // Ends the server when the suite is done instead of leaving it to the destruction of statics
    // at exit.
    static void TearDownTestSuite() { server_.reset(); }

    // A new client for each call, so that a token or credential set in one test does not reach
    // another.
    Client client() { return Client(server_->base_url()); }

    static std::unique_ptr<DevServerProcess> server_;
};
std::unique_ptr<DevServerProcess> AuthTest::server_;

TEST_F(AuthTest, PasswordSignInAnswersThePairInTheClientsOrder) {
    Client c = client();
    // Sends the unused fields as well: code and uid are null, and the server has to accept that
    // for a password sign-in.
    Reply reply = c.post("oauth/anyTenant/login", {{"grantType", "PASSWORD"},
                                                   {"deviceType", "PC"},
                                                   {"account", "alice"},
                                                   {"password", "Alice@123"},
                                                   {"code", nullptr},
                                                   {"uid", nullptr},
                                                   {"isAutoLogin", false},
                                                   {"asyncData", true}});
    ASSERT_EQ(reply.status, 200);
    OrderedJson env = reply.envelope();
    // OrderedJson keeps the keys in the order they were sent, so comparing the names also tests
    // their order. A plain Json object would sort them.
    std::vector<std::string> env_keys;
    for (const auto& item : env.items()) env_keys.push_back(item.key());
    EXPECT_EQ(env_keys, (std::vector<std::string>{"success", "code", "msg", "version", "data"}));
    EXPECT_EQ(env["success"], true);
    EXPECT_EQ(env["code"], 200);

    std::vector<std::string> data_keys;
    for (const auto& item : env["data"].items()) {
        data_keys.push_back(item.key());
        // The numbers are sent as strings too, which is why uid is compared with "10001" and
        // expire goes through stoll below.
        EXPECT_TRUE(item.value().is_string()) << item.key();
    }
    EXPECT_EQ(data_keys, (std::vector<std::string>{"token", "client", "refreshToken", "uid", "expire"}));
    EXPECT_EQ(env["data"]["uid"], "10001");
    EXPECT_EQ(env["data"]["client"], "PC");
    EXPECT_NE(env["data"]["token"], env["data"]["refreshToken"]);
    // expire is a point in time in milliseconds since the epoch. A lifetime, or a time in seconds,
    // would be far smaller than now and fail the comparison.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GT(std::stoll(env["data"]["expire"].get<std::string>()), now);
}

TEST_F(AuthTest, SignInWithTheEmailAddressAsAccount) {
    Client c = client();
    EXPECT_EQ(c.sign_in("bob@example.com", "Bob@123")["uid"], "10002");
}

TEST_F(AuthTest, RefusedSignInsSayWhy) {
    Client c = client();
    // Bodies are raw text because one of them is not valid JSON. A wrong password and an unknown
    // account get the same message, so the answer does not tell which accounts exist.
    expect_refusals(c, "oauth/anyTenant/login", {
        {"wrong password", R"({"grantType":"PASSWORD","account":"alice","password":"alice"})", 400, "账号或密码错误"},
        {"unknown account", R"({"grantType":"PASSWORD","account":"mallory","password":"x"})", 400, "账号或密码错误"},
        {"missing password", R"({"grantType":"PASSWORD","account":"alice"})", 400, "missing field `password`"},
        {"password of the wrong type", R"({"account":"alice","password":123})", 400,
         "invalid type for field `password`: expected a string, found an integer"},
        {"isAutoLogin of the wrong type", R"({"account":"alice","password":"Alice@123","isAutoLogin":"yes"})", 400,
         "field `isAutoLogin`"},
        {"other grant type", R"({"grantType":"EMAIL","account":"alice","password":"Alice@123"})", 400,
         "unsupported grantType"},
        {"not JSON", R"({"account":"alice",)", 400, "malformed JSON body"},
        {"JSON but not an object", R"(["alice","Alice@123"])", 400, "must be a JSON object, found an array"},
    });
}

TEST_F(AuthTest, EveryCallNeedsTheClientCredential) {
    Client signed_in = client();
    // The token is obtained with the right credential first, so that the 401 for userInfo below
    // can come from the credential alone.
    const std::string token = signed_in.sign_in("alice", "Alice@123")["token"];
    struct Case {
        const char* name;
        std::optional<std::string> credential;
    };
    // The credential is expected bare: the right value behind the word Basic is refused just like
    // a wrong one.
    const std::vector<Case> cases = {
        {"no Authorization header", std::nullopt},
        {"another secret", "dmVft99rNjs7it0aJo=="},  // veko_pc:wrong
        {"with a scheme word", "Basic " + kDefaultCredential},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Client c = client();
        c.set_credential(tc.credential);
        Reply login = c.post("oauth/anyTenant/login", {{"account", "alice"}, {"password", "Alice@123"}});
        EXPECT_EQ(login.code(), 401);
        // The message has to name the client credential, since a 401 is also the answer to a bad
        // token.
        EXPECT_NE(login.msg().find("client credential"), std::string::npos);
        c.set_token(token);
        EXPECT_EQ(c.get("im/user/userInfo").code(), 401);
    }
}

TEST_F(AuthTest, TokenCheckAcceptsOnlyALiveAccessToken) {
    Client c = client();
    OrderedJson pair = c.sign_in("carol", "Carol@123");
    // sign_in leaves the access token in the client, so this call needs no set_token.
    Reply ok = c.post("oauth/check");
    EXPECT_EQ(ok.code(), 200);
    EXPECT_EQ(ok.data()["uid"], "10003");

    struct Case {
        const char* name;
        std::optional<std::string> token;
    };
    // The refresh token is a live one from the same sign-in and still fails, so the two kinds
    // cannot be used in place of each other.
    const std::vector<Case> cases = {
        {"no token header", std::nullopt},
        {"empty token", ""},
        {"made-up token", "0123456789abcdef"},
        {"the refresh token", pair["refreshToken"].get<std::string>()},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A missing header and an empty one are separate cases, hence the optional: no value
        // removes the token, while "" sets an empty one.
        if (tc.token) c.set_token(*tc.token);
        else c.clear_token();
        Reply reply = c.post("oauth/check");
        // The refusal shows twice, as the HTTP status and as the code in the envelope, and the two
        // have to agree.
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(reply.code(), 401);
    }
}

TEST_F(AuthTest, UserInfoIsTheSignedInUsersRecord) {
    Client c = client();
    c.sign_in("dave", "Dave@123");
    OrderedJson user = c.get("im/user/userInfo").data();
    EXPECT_EQ(user["uid"], "10004");
    EXPECT_EQ(user["account"], "dave");
    EXPECT_EQ(user["name"], "赵大伟");
    EXPECT_EQ(user["email"], "dave@example.com");
    // The record must contain neither the password nor its hash, whatever name the field has in
    // the store.
    EXPECT_FALSE(user.contains("password_hash"));
    EXPECT_FALSE(user.contains("password"));
}

TEST_F(AuthTest, RefreshIssuesANewPairAndUsesUpTheOldRefreshToken) {
    Client c = client();
    OrderedJson first = c.sign_in("alice", "Alice@123");
    Reply refreshed = c.post("oauth/anyTenant/refresh", {{"refreshToken", first["refreshToken"]}});
    ASSERT_EQ(refreshed.code(), 200);
    EXPECT_EQ(refreshed.envelope()["success"], true);
    OrderedJson second = refreshed.data();
    EXPECT_EQ(second["uid"], "10001");
    EXPECT_NE(second["token"], first["token"]);
    EXPECT_NE(second["refreshToken"], first["refreshToken"]);

    // Refreshing through post does not change the client's own token, so the new one has to be set
    // by hand.
    c.set_token(second["token"]);
    // Has to come before the replay below, which ends the new pair as well.
    EXPECT_EQ(c.post("oauth/check").code(), 200);

    Reply reused = c.post("oauth/anyTenant/refresh", {{"refreshToken", first["refreshToken"]}});
    EXPECT_EQ(reused.envelope()["success"], false);
    EXPECT_EQ(reused.code(), 401);
    // A replayed refresh token ends every token of that sign-in, the newer pair included.
    EXPECT_EQ(c.post("oauth/anyTenant/refresh", {{"refreshToken", second["refreshToken"]}}).code(), 401);
}

TEST_F(AuthTest, RefusedRefreshesCarrySuccessFalse) {
    Client c = client();
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"unknown refresh token", R"({"refreshToken":"feedface"})"},
        {"no refresh token", R"({})"},
        {"refresh token of the wrong type", R"({"refreshToken":42})"},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        Reply reply = c.send("POST", "oauth/anyTenant/refresh", body);
        EXPECT_EQ(reply.envelope()["success"], false);
        // The exact code is left open; what the three cases share is success being false and a
        // code other than 200.
        EXPECT_NE(reply.code(), 200);
    }
}

TEST_F(AuthTest, SignOutRevokesBothTokens) {
    Client c = client();
    OrderedJson pair = c.sign_in("bob", "Bob@123");
    Reply out = c.post("oauth/anyUser/logout", {{"autoLogin", false}});
    EXPECT_EQ(out.code(), 200);
    // The client still sends the old token after signing out, so these calls show that the server
    // has revoked it. A second sign-out with it is refused too.
    EXPECT_EQ(c.post("oauth/check").code(), 401);
    EXPECT_EQ(c.get("im/user/userInfo").code(), 401);
    EXPECT_EQ(c.post("oauth/anyUser/logout").code(), 401);
    Reply refresh = c.post("oauth/anyTenant/refresh", {{"refreshToken", pair["refreshToken"]}});
    EXPECT_EQ(refresh.envelope()["success"], false);

    // Another session of the same account is not affected.
    Client other = client();
    // Signing in again starts a separate session. Sign-out is bound to the session and not to the
    // account.
    other.sign_in("bob", "Bob@123");
    EXPECT_EQ(other.post("oauth/check").code(), 200);
}

TEST(AuthExpiryTest, AnExpiredAccessTokenAnswers406UntilRefreshed) {
    // Long enough for the first check to come before the expiry even on a loaded machine.
    DevServerProcess server({"--demo", "--access-token-ttl-ms", "1500"});
    Client c(server.base_url());
    OrderedJson pair = c.sign_in("alice", "Alice@123");
    EXPECT_EQ(c.post("oauth/check").code(), 200);
    // The token was issued before the sleep began, so it is at least 1700 ms old afterwards, 200
    // ms past its lifetime.
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));

    for (const char* path : {"oauth/check", "im/chat/msg/list"}) {
        Reply reply = c.post(path);
        // An expired token answers 406, while an unknown or revoked one answers 401. The client
        // can tell from this that a refresh is worth trying.
        EXPECT_EQ(reply.status, 406) << path;
        EXPECT_EQ(reply.code(), 406) << path;
    }
    EXPECT_EQ(c.get("im/user/userInfo").code(), 406);

    // The client still carries the expired access token here, and that must not keep the refresh
    // from working.
    Reply refreshed = c.post("oauth/anyTenant/refresh", {{"refreshToken", pair["refreshToken"]}});
    ASSERT_EQ(refreshed.code(), 200);
    c.set_token(refreshed.data()["token"]);
    // The new token has the same 1500 ms lifetime, so it has to be used promptly.
    EXPECT_EQ(c.post("im/chat/msg/list", {{"pageSize", 1}}).code(), 200);
}

TEST(AuthExpiryTest, SigningOutWithAnExpiredAccessTokenStillEndsThePair) {
    DevServerProcess server({"--demo", "--access-token-ttl-ms", "200"});
    Client c(server.base_url());
    OrderedJson pair = c.sign_in("alice", "Alice@123");
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    // Sign-out is an exception to the 406 rule: it accepts the expired token, since otherwise the
    // refresh token would stay usable.
    EXPECT_EQ(c.post("oauth/anyUser/logout").code(), 200);
    // 401 and no longer 406: after the sign-out the server treats the token as revoked, not as
    // expired.
    EXPECT_EQ(c.post("oauth/check").code(), 401);
    EXPECT_EQ(c.post("oauth/anyTenant/refresh", {{"refreshToken", pair["refreshToken"]}}).envelope()["success"], false);
}

TEST(AuthExpiryTest, AnExpiredRefreshTokenIsRefused) {
    // Shortens just the refresh token's life. The 350 ms wait leaves 150 ms of margin over its 200
    // ms.
    DevServerProcess server({"--demo", "--refresh-token-ttl-ms", "200"});
    Client c(server.base_url());
    OrderedJson pair = c.sign_in("alice", "Alice@123");
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    Reply reply = c.post("oauth/anyTenant/refresh", {{"refreshToken", pair["refreshToken"]}});
    EXPECT_EQ(reply.envelope()["success"], false);
    EXPECT_EQ(reply.code(), 401);
    // The same 401 also answers unknown and used-up tokens, so the message has to show that expiry
    // was the cause.
    EXPECT_NE(reply.msg().find("expired"), std::string::npos);
}

TEST(AuthCredentialTest, TheAcceptedCredentialComesFromTheArguments) {
    DevServerProcess server({"--demo", "--client-id", "kiosk", "--client-secret", "s3cret"});
    Client defaults(server.base_url());
    // The configured pair replaces the default credential and is not accepted beside it, so the
    // usual client is refused although its password is right.
    EXPECT_EQ(defaults.post("oauth/anyTenant/login", {{"account", "alice"}, {"password", "Alice@123"}}).code(), 401);
    // The credential is the id and the secret joined by a colon and encoded in Base64.
    Client custom(server.base_url(), "a2lvc2s6czNjcmV0");  // kiosk:s3cret
    EXPECT_EQ(custom.sign_in("alice", "Alice@123")["uid"], "10001");
}

}  // namespace
}  // namespace veko::servertest
