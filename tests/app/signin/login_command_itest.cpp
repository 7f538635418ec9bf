// Sign-in against the real devserver, on real database files.

#include "command/login_command.h"

#include <gtest/gtest.h>

#include "command/message_command.h"
#include "command/user_command.h"
#include "repository/im_user_repository.h"
#include "signin/app_state_fixture.h"
#include "support/database_fixture.h"
#include "support/devserver_process.h"
#include "support/scripted_http_server.h"

namespace veko {
namespace {

using testsupport::AppState;
using testsupport::DevServerProcess;
using testsupport::LogCapture;
using testsupport::RawDb;

// Runs login_command against a devserver process and real SQLite files, then compares the places
// where a token pair can end up: the answer, the session, the request client and the im_user row
// of the account's own file. LoginTest builds a fresh server and AppState for each test.
// issued_pair and store_pair set up tokens that an earlier sign-in would have left, auto_form or
// password_form starts the sign-in, and stored reads the row back from disk. The failure tests
// mostly check how far the sign-in got, by which database file is open and whether session and
// client changed. LoginReplies swaps the devserver for a scripted peer to send answers the real
// one does not give.
constexpr const char* kAutoLoginFailed = "自动登录失败，请手动登录";

// Only account and password vary. The members not set here keep their defaults, so code,
// redirectUri and uid go out as null and isAutoLogin as false, which the body check in
// LoginReplies relies on.
LoginReq password_form(const std::string& account, const std::string& password) {
    LoginReq req;
    req.grant_type = "PASSWORD";
    req.system_type = "2";
    req.device_type = "PC";
    req.client_id = "client-1";
    req.account = account;
    req.password = password;
    req.async_data = true;
    return req;
}

// Starts from the password form, so grant_type still says PASSWORD; is_auto_login alone selects
// the automatic path. The uid is optional so that a test can send a form with no uid at all.
LoginReq auto_form(std::optional<std::string> uid) {
    LoginReq req = password_form("", "");
    req.is_auto_login = true;
    req.uid = std::move(uid);
    return req;
}

// A token pair issued by the server to a client of its own, as another device would hold it.
LoginResp issued_pair(const std::string& base_url, const std::string& account, const std::string& password) {
    // A separate AppState has its own client and session, so this sign-in leaves the state under
    // test untouched.
    AppState other(base_url);
    auto client = other.data.request_client->lock();
    // Posts to the login endpoint directly instead of going through login_command, so no account
    // database is opened and no pair is saved for the caller.
    auto reply = client->request(UrlKind::Login, Json{{"account", account}, {"password", password}, {"grantType", "PASSWORD"}});
    // Two things can be missing: the request may fail, or succeed without data. It throws because
    // a gtest ASSERT works only in functions returning void.
    if (!reply || !*reply) throw std::runtime_error("login failed");
    return *read_login_resp(**reply);
}

// Whether `refresh_token` is still accepted by the server (using it spends it).
bool refresh_token_valid(const std::string& base_url, const std::string& refresh_token) {
    AppState other(base_url);
    auto client = other.data.request_client->lock();
    // Only the refresh token is planted. Since the call spends it, a test must ask this last and
    // once for each pair.
    client->refresh_token = refresh_token;
    return client->refresh_tokens().ok();
}

// Member order matters: state takes its address from server, so server must be built first, and
// destruction in reverse order drops state while the server still exists. log comes before both,
// so it is there while they start and stop.
class LoginTest : public ::testing::Test {
protected:
    // The default argument makes this the default constructor TEST_F needs, while a derived
    // fixture can start the server with other options.
    explicit LoginTest(std::vector<std::string> server_args = {"--demo"})
        : server(std::move(server_args)), state(server.base_url()) {}

    // Reads through a connection of its own, so it sees what reached the file and not what the
    // application holds in memory. expr goes into the SQL as written, so it can be a column or an
    // expression such as token || '/' || refresh_token.
    std::string stored(const std::string& uid, const std::string& expr) {
        return RawDb(state.data_file("db_" + uid + ".sqlite")).value("SELECT " + expr + " FROM im_user WHERE id = '" + uid + "'");
    }
    // Puts a pair into an account's own database file, as an earlier sign-in would have left it.
    void store_pair(const std::string& uid, const std::string& token, const std::string& refresh_token) {
        // The default database must be open when this is called: the last assertion compares the
        // file open at the end with this one. A failing ASSERT here leaves only the helper, and
        // the test itself goes on.
        auto previous = state.open_file();
        ASSERT_TRUE(prepare_user_database(state.app, state.data, uid).ok());
        // Must follow the switch above, because the pair is written through whichever connection
        // db_conn holds at that moment.
        ASSERT_TRUE(save_user_tokens(*state.data.db_conn->read(), uid, token, refresh_token).ok());
        // Switches back, so that the sign-in under test has to open the account's file by itself.
        ASSERT_TRUE(prepare_user_database(state.app, state.data, "").ok());
        ASSERT_EQ(state.open_file(), previous);
    }

    LogCapture log;
    DevServerProcess server;
    AppState state;
};

TEST_F(LoginTest, PasswordSignInFillsSessionClientAndTheAccountsOwnDatabase) {
    reset_message_sync_cooldown();  // an earlier sign-in in this process must not skip the download
    auto answer = login_command(password_form("alice", "Alice@123"), state.data, state.app);
    ASSERT_TRUE(answer.ok()) << answer.error();

    // The answer keeps its members in insertion order, so this checks the order as well as the
    // names. Sorted keys would put client before token.
    std::vector<std::string> keys;
    for (auto& [key, value] : answer->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"token", "client", "refreshToken", "uid", "expire"}));
    // The server makes up the tokens, so the answer serves as the reference for session, client
    // and file below.
    const std::string token = (*answer)["token"];
    const std::string refresh_token = (*answer)["refreshToken"];
    EXPECT_EQ((*answer)["uid"], "10001");
    EXPECT_EQ((*answer)["client"], "PC");
    EXPECT_FALSE((*answer)["expire"].get<std::string>().empty());

    // The sign-in moved from db.sqlite to a file named after the uid, db_10001.sqlite.
    EXPECT_EQ(state.open_file(), state.data_file("db_10001.sqlite"));
    auto session = state.session();
    EXPECT_EQ(session.uid, "10001");
    EXPECT_EQ(session.token, token);
    EXPECT_EQ(session.refresh_token, refresh_token);
    // Comparing optionals checks that both halves are set, not just that their texts match.
    EXPECT_EQ(state.client_pair(), std::make_pair(std::optional(token), std::optional(refresh_token)));
    EXPECT_EQ(stored("10001", "token"), token);
    EXPECT_EQ(stored("10001", "refresh_token"), refresh_token);
    // The account's messages were downloaded into its own database.
    EXPECT_EQ(stored("10001", "is_init"), "0");
    EXPECT_NE(RawDb(state.data_file("db_10001.sqlite")).value("SELECT count(*) FROM im_message WHERE login_uid = '10001'"),
              "0");
    EXPECT_TRUE(log.has(log::Level::Info, "veko_app_lib::command::message_command",
                        "Checking user initialization status and fetching messages, uid: 10001"));
    // Runs after sign-in and download, so the lines of both steps are searched for the access
    // token and the password.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find(token), std::string::npos) << line;
        EXPECT_EQ(line.find("Alice@123"), std::string::npos) << line;
    }
}

TEST_F(LoginTest, RefusedPasswordChangesNothing) {
    auto answer = login_command(password_form("alice", "wrong"), state.data, state.app);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "账号或密码错误");
    // The refusal must come before the database switch; otherwise a mistyped password would leave
    // another account's file open.
    EXPECT_EQ(state.open_file(), state.data_file("db.sqlite"));
    EXPECT_EQ(state.session().uid, "");
    // Two absent optionals mean the client was never given a pair, which differs from holding
    // empty texts.
    EXPECT_EQ(state.client_pair(), std::make_pair(std::optional<std::string>(), std::optional<std::string>()));
}

TEST_F(LoginTest, AutomaticSignInRenewsTheStoredPair) {
    auto first = login_command(password_form("alice", "Alice@123"), state.data, state.app);
    ASSERT_TRUE(first.ok()) << first.error();

    // The next start of the program: empty session and client, the default database open.
    AppState restarted(server.base_url());
    // The new AppState has a data directory of its own. It is cleared first because copy, without
    // an overwrite option, fails on a file that already exists.
    std::filesystem::remove_all(restarted.dir / "data");
    // Carries over the account's file with the pair the first sign-in saved, the only source the
    // restarted program has for it.
    std::filesystem::copy(state.dir / "data", restarted.dir / "data", std::filesystem::copy_options::recursive);

    auto answer = login_command(auto_form("10001"), restarted.data, restarted.app);
    ASSERT_TRUE(answer.ok()) << answer.error();
    const std::string token = (*answer)["token"];
    const std::string refresh_token = (*answer)["refreshToken"];
    // Different tokens prove that the stored pair was exchanged for a new one and not just
    // accepted as it was.
    EXPECT_NE(token, (*first)["token"]);
    EXPECT_NE(refresh_token, (*first)["refreshToken"]);
    EXPECT_EQ((*answer)["client"], "");
    EXPECT_EQ((*answer)["expire"], "");
    EXPECT_EQ((*answer)["uid"], "10001");

    EXPECT_EQ(restarted.open_file(), restarted.data_file("db_10001.sqlite"));
    EXPECT_EQ(restarted.session().token, token);
    EXPECT_EQ(restarted.client_pair(), std::make_pair(std::optional(token), std::optional(refresh_token)));
    // Joining both columns in one query reads the two halves from the same row, so a new token
    // beside an old refresh token would show up.
    EXPECT_EQ(RawDb(restarted.data_file("db_10001.sqlite")).value("SELECT token || '/' || refresh_token FROM im_user"),
              token + "/" + refresh_token);
}

TEST_F(LoginTest, AutomaticSignInChecksAStoredTokenWithoutRefreshToken) {
    const LoginResp pair = issued_pair(server.base_url(), "alice", "Alice@123");
    // With no refresh token there is nothing to renew with, so the sign-in has to ask the server
    // whether the stored token still holds.
    store_pair("10001", pair.token, "");

    auto answer = login_command(auto_form("10001"), state.data, state.app);
    ASSERT_TRUE(answer.ok()) << answer.error();
    // Comparing the dumped text covers member order and values at once, and shows that the stored
    // token comes back unchanged.
    EXPECT_EQ(answer->dump(), OrderedJson({{"token", pair.token}, {"client", ""}, {"refreshToken", ""}, {"uid", "10001"}, {"expire", ""}}).dump());
    EXPECT_EQ(state.client_pair(), std::make_pair(std::optional(pair.token), std::optional<std::string>("")));
    EXPECT_EQ(state.session().uid, "10001");
    // The check renewed nothing: the pair the server issued is still unspent.
    EXPECT_TRUE(refresh_token_valid(server.base_url(), pair.refresh_token));
}

TEST_F(LoginTest, CheckedTokenMustBelongToTheAccount) {
    // Bob's valid token stored under Alice's uid must not sign Alice in.
    const LoginResp bob = issued_pair(server.base_url(), "bob", "Bob@123");
    store_pair("10001", bob.token, "");

    auto answer = login_command(auto_form("10001"), state.data, state.app);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), kAutoLoginFailed);
    EXPECT_EQ(state.session().uid, "");
}

TEST_F(LoginTest, RefusedRefreshFailsAndLeavesTheClientAsItWas) {
    // Neither text was issued by the server, so the renewal is refused.
    store_pair("10001", "stale", "not-a-refresh-token");
    // The client starts with a pair unlike the stored one. If the attempt left "stale" or
    // "not-a-refresh-token" behind in the client, the comparison below would show it.
    state.set_client_pair(std::string("held-token"), std::string("held-refresh"));

    auto answer = login_command(auto_form("10001"), state.data, state.app);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), kAutoLoginFailed);
    // The account's database is open; nothing else changed.
    EXPECT_EQ(state.open_file(), state.data_file("db_10001.sqlite"));
    EXPECT_EQ(state.session().uid, "");
    EXPECT_EQ(state.client_pair(), std::make_pair(std::optional<std::string>("held-token"), std::optional<std::string>("held-refresh")));
    // A refused renewal does not erase the stored pair; the row still holds both old texts.
    EXPECT_EQ(stored("10001", "token || '/' || refresh_token"), "stale/not-a-refresh-token");
}

TEST_F(LoginTest, AutomaticSignInFailures) {
    // No uid: nothing happens at all.
    auto no_uid = login_command(auto_form(std::nullopt), state.data, state.app);
    ASSERT_FALSE(no_uid.ok());
    EXPECT_EQ(no_uid.error(), "自动登录缺少用户ID");
    EXPECT_EQ(state.open_file(), state.data_file("db.sqlite"));

    // An account never signed in here: its file is created, migrated and stays open.
    auto unknown = login_command(auto_form("777"), state.data, state.app);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), kAutoLoginFailed);
    // The switch happens before the stored pair is looked up, so a failed lookup leaves the new
    // account's file open.
    EXPECT_EQ(state.open_file(), state.data_file("db_777.sqlite"));
    EXPECT_EQ(RawDb(state.data_file("db_777.sqlite")).value("SELECT COUNT(*) FROM veko_migrations"), "6");

    // A partly NULL stored pair is no pair.
    RawDb(state.data_file("db_777.sqlite")).exec("INSERT INTO im_user (id, is_init, token) VALUES ('777', 0, 't')");
    // The insert names no refresh_token, so that column is NULL. store_pair, in contrast, writes a
    // text into both columns, and such a row does count as a pair.
    auto partial = login_command(auto_form("777"), state.data, state.app);
    ASSERT_FALSE(partial.ok());
    EXPECT_EQ(partial.error(), kAutoLoginFailed);
}

TEST_F(LoginTest, UnreachableServerIsANetworkFailure) {
    // A pair must be stored, or the sign-in would end with kAutoLoginFailed before it reached the
    // network. Its texts don't matter, since no server will judge them.
    store_pair("10001", "t", "r");
    server.stop();
    auto answer = login_command(auto_form("10001"), state.data, state.app);
    ASSERT_FALSE(answer.ok());
    // A lost connection has its own text, so the user is not told to sign in again when only the
    // network is down.
    EXPECT_EQ(answer.error(), "网络连接失败，请检查网络后重试");
}

TEST_F(LoginTest, SignInByHandedOverTokens) {
    // A sign-in by QR code hands the pair over with update_token, then signs in automatically
    // although the account's own database holds no pair yet.
    const LoginResp pair = issued_pair(server.base_url(), "carol", "Carol@123");
    // Neither store_pair nor an earlier sign-in ran for 10003, so the pair the next call finds can
    // only come from here.
    ASSERT_TRUE(update_token({"10003", pair.token, pair.refresh_token}, state.data).ok());

    auto answer = login_command(auto_form("10003"), state.data, state.app);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ((*answer)["uid"], "10003");
    // Compared with the answer and not with pair.token, because an automatic sign-in that has a
    // refresh token renews the pair.
    EXPECT_EQ(stored("10003", "token"), (*answer)["token"].get<std::string>());
    EXPECT_EQ(state.session().uid, "10003");
}

TEST_F(LoginTest, ConfigurationAndDatabaseFailuresKeepThePreviousDatabase) {
    // An empty directory together with a reason stands for a lookup that failed; the reason comes
    // back at the end of the error text.
    state.app.set_app_data_dir({"", "no home folder"});
    auto no_directory = login_command(password_form("alice", "Alice@123"), state.data, state.app);
    ASSERT_FALSE(no_directory.ok());
    EXPECT_EQ(no_directory.error(), "Request error: Failed to get app_data_dir: no home folder");
    EXPECT_EQ(state.open_file(), state.data_file("db.sqlite"));
    EXPECT_EQ(state.session().uid, "");
    EXPECT_EQ(state.client_pair().first, std::nullopt) << "the client takes the pair only with the session";

    // The data directory is still unset here, yet the error below is about configuration: the
    // settings are loaded before the directory is asked for.
    std::filesystem::remove(state.dir / "resources" / "configuration" / "test.yaml");
    auto no_settings = login_command(auto_form("10001"), state.data, state.app);
    ASSERT_FALSE(no_settings.ok());
    // rfind with position 0 matches only at the start, so this is a prefix check. The rest of the
    // text comes from the loader and is not fixed here.
    EXPECT_EQ(no_settings.error().rfind("Failed to load configuration: ", 0), 0u) << no_settings.error();
    EXPECT_EQ(state.open_file(), state.data_file("db.sqlite"));
}

TEST_F(LoginTest, TokenStoreFailureEndsTheSignInBeforeTheDownload) {
    // The account's file records every migration but holds no tables: the migrations have
    // nothing to do, and storing the pair fails.
    {
        // The inner block ends this connection before login_command opens the same file.
        RawDb file(state.data_file("db_10001.sqlite"));
        file.exec("CREATE TABLE veko_migrations (version TEXT PRIMARY KEY NOT NULL, applied_at INTEGER NOT NULL)");
        file.exec("INSERT INTO veko_migrations VALUES ('m20220101_000001_create_table', 0), "
                  "('m20241220_000002_add_token_field', 0), ('m20241220_000003_add_refresh_token_field', 0), "
                  "('m20250917_000001_update_msg_table', 0), ('m20250917_000002_add_thumbnail_path', 0), "
                  "('m29990101_000001_from_a_later_version', 0)");
    }
    auto answer = login_command(password_form("alice", "Alice@123"), state.data, state.app);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Database error: no such table: im_user");
    // The migration failure was only a warning, the switch went on, and the session holds the
    // account although the sign-in failed; no download ran.
    bool warned = false;
    // Looks for the start of the warning only, as the reason after it is not fixed, and gathers
    // the result over all captured lines.
    for (const auto& line : log.lines())
        warned |= line.find("[veko_app_lib::command::request_command] Database migration warning for user 10001: ") !=
                  std::string::npos;
    EXPECT_TRUE(warned);
    EXPECT_EQ(state.open_file(), state.data_file("db_10001.sqlite"));
    EXPECT_EQ(state.session().uid, "10001");
    // The first test expects this same line when a download begins, so its absence shows that the
    // pair is stored before the download starts.
    EXPECT_FALSE(log.has(log::Level::Info, "veko_app_lib::command::message_command",
                         "Checking user initialization status and fetching messages, uid: 10001"));
}

// Access tokens live for 1 ms here, so a stored one has run out by the time a sign-in uses it.
// Refresh tokens are not shortened by this option, as the last check of the test below relies on.
class ExpiringTokensLoginTest : public LoginTest {
protected:
    ExpiringTokensLoginTest() : LoginTest({"--demo", "--access-token-ttl-ms", "1"}) {}
};

TEST_F(ExpiringTokensLoginTest, CheckNeverRenewsWithAnotherAccountsRefreshToken) {
    // Bob is signed in; Alice's stored access token has expired and she has no refresh token.
    const LoginResp bob = issued_pair(server.base_url(), "bob", "Bob@123");
    const LoginResp alice = issued_pair(server.base_url(), "alice", "Alice@123");
    store_pair("10001", alice.token, "");
    // Puts a usable refresh token within reach: a client that answers an expired token by renewing
    // with whatever it holds would spend Bob's token to sign Alice in.
    state.set_client_pair(bob.token, bob.refresh_token);
    *state.data.session->lock() = UserSession{bob.token, bob.refresh_token, "10002"};

    auto answer = login_command(auto_form("10001"), state.data, state.app);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), kAutoLoginFailed);
    // Alice's row still ends in a bare slash, so no refresh token of Bob's was written into it.
    EXPECT_EQ(stored("10001", "token || '/' || refresh_token"), alice.token + "/");
    EXPECT_EQ(state.client_pair(), std::make_pair(std::optional(bob.token), std::optional(bob.refresh_token)));
    EXPECT_TRUE(refresh_token_valid(server.base_url(), bob.refresh_token)) << "Bob's refresh token was spent";
}

// Replies a well-behaved server never sends.
TEST(LoginReplies, NoDataAndIncompleteData) {
    LogCapture log;
    // The handler captures this by reference, so each assignment below sets the next answer. It is
    // declared before peer so that it outlives the handler.
    std::string reply;
    testsupport::ScriptedHttpServer peer([&](const testsupport::ScriptedRequest&) {
        return testsupport::ScriptedReply::json(reply);
    });
    AppState state(peer.base_url());

    // A success without data is passed on as a null answer, not an error, and neither the database
    // nor the session moves.
    reply = R"({"code":200,"msg":"ok"})";
    auto none = login_command(password_form("alice", "pw"), state.data, state.app);
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_TRUE(none->is_null());
    EXPECT_EQ(state.open_file(), state.data_file("db.sqlite"));
    EXPECT_EQ(state.session().uid, "");

    // Four of the five required members are present and only expire is missing, so the error must
    // name that one.
    reply = R"({"code":200,"data":{"token":"t","client":"c","refreshToken":"r","uid":"1"}})";
    auto incomplete = login_command(password_form("alice", "pw"), state.data, state.app);
    ASSERT_FALSE(incomplete.ok());
    EXPECT_EQ(incomplete.error().rfind("network_error: ", 0), 0u) << incomplete.error();
    EXPECT_NE(incomplete.error().find("missing field `expire`"), std::string::npos) << incomplete.error();
    // The answer is read in full before anything is handed on, so the client does not receive the
    // token and refresh token that were present.
    EXPECT_EQ(state.client_pair(), std::make_pair(std::optional<std::string>(), std::optional<std::string>()));

    // The form goes to the login endpoint whole and in its own member order, absent optional members
    // as null.
    auto requests = peer.requests_to("/oauth/anyTenant/login");
    // One request for each call: the incomplete answer was not followed by another try.
    ASSERT_EQ(requests.size(), 2u);
    // Parsing into OrderedJson and dumping again removes the layout of the literal but keeps its
    // member order, so the comparison is exact, byte for byte.
    EXPECT_EQ(requests[0].body,
              OrderedJson::parse(R"({"grantType":"PASSWORD","systemType":"2","deviceType":"PC","clientId":"client-1",
                              "code":null,"redirectUri":null,"account":"alice","password":"pw",
                              "isAutoLogin":false,"asyncData":true,"uid":null})")
                  .dump());
}

}  // namespace
}  // namespace veko
