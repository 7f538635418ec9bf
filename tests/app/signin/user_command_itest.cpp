// The token store and the user commands on a real database file.

#include "command/user_command.h"

#include <gtest/gtest.h>

#include <chrono>

#include "repository/im_user_repository.h"
#include "signin/app_state_fixture.h"
#include "support/database_fixture.h"

namespace veko {
namespace {

using testsupport::LogCapture;
using testsupport::RawDb;

constexpr const char* kCommandTarget = "veko_app_lib::command::user_command";

class UserCommandTest : public ::testing::Test {
protected:
    // The read guard is a temporary, so it is gone once the connection has been copied out.
    // Commands called with the result run without this fixture holding the lock on db_conn.
    db::Connection conn() { return *state.data.db_conn->read(); }
    // Each call opens a separate SQLite handle that closes with the temporary at the end of the
    // statement, so the tests check what was committed to the file and not what the pool's
    // connection holds.
    RawDb raw() { return RawDb(state.open_file()); }
    // One column of the row of `uid`, as text ("NULL" for NULL, "" when no row).
    std::string column(const std::string& uid, const std::string& name) {
        // Both arguments are spliced into the SQL. The uid must not contain a quote, while name
        // may be any expression, such as token || '/' || refresh_token. One NULL operand turns a
        // whole concatenation into NULL, which reads back as "NULL".
        return raw().value("SELECT " + name + " FROM im_user WHERE id = '" + uid + "'");
    }
    // Puts the account in the session and the request client only. No row is written, so a test
    // that needs one has to save it separately.
    void sign_in_session(const std::string& uid, const std::string& token, const std::string& refresh_token) {
        *state.data.session->lock() = UserSession{token, refresh_token, uid};
        state.set_client_pair(token, refresh_token);
    }
    // The values must not be empty: find("") matches at position 0 of every line and would fail
    // the check.
    void expect_no_token_values_logged(const std::vector<std::string>& values) {
        for (const auto& line : log.lines())
            for (const auto& value : values) EXPECT_EQ(line.find(value), std::string::npos) << line;
    }

    // Declared before state, so capturing begins before the application state is built and ends
    // after it is destroyed.
    LogCapture log;
    testsupport::AppState state;
};

// A stored pair exists only when both columns are non-NULL. Empty strings count as a pair, and a
// missing row gives the same empty optional as a NULL column, without an error.
TEST_F(UserCommandTest, LoadStoredTokensNeedsBothColumns) {
    raw().exec(
        "INSERT INTO im_user (id, is_init, token, refresh_token) VALUES "
        "('both', 0, 't', 'r'), ('empty', 0, '', ''), ('no-refresh', 0, 't', NULL), ('no-token', 0, NULL, 'r')");
    struct Case {
        const char* uid;
        std::optional<std::pair<std::string, std::string>> pair;
    } cases[] = {{"both", {{"t", "r"}}}, {"empty", {{"", ""}}}, {"no-refresh", {}}, {"no-token", {}}, {"missing", {}}};
    for (const auto& c : cases) {
        auto loaded = load_stored_tokens(conn(), c.uid);
        ASSERT_TRUE(loaded.ok()) << c.uid;
        // Has to stop the test on a mismatch, because the checks below dereference the optional.
        ASSERT_EQ(loaded->has_value(), c.pair.has_value()) << c.uid;
        if (c.pair) {
            EXPECT_EQ((*loaded)->token, c.pair->first);
            EXPECT_EQ((*loaded)->refresh_token, c.pair->second);
        }
    }

    // With the table gone the query itself fails, which must come back as an error and not as "no
    // tokens stored".
    raw().exec("DROP TABLE im_user");
    auto failed = load_stored_tokens(conn(), "both");
    ASSERT_FALSE(failed.ok());
    bool logged = false;
    for (const auto& line : log.lines()) logged |= line.find("Failed to query user tokens: ") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(UserCommandTest, UpdateTokenFillsSessionClientAndRow) {
    ASSERT_TRUE(update_token({"u1", "tok-1", "ref-1"}, state.data).ok());
    EXPECT_EQ(state.session().uid, "u1");
    EXPECT_EQ(state.session().token, "tok-1");
    EXPECT_EQ(state.session().refresh_token, "ref-1");
    EXPECT_EQ(state.client_pair(), std::make_pair(std::optional<std::string>("tok-1"), std::optional<std::string>("ref-1")));
    // This test inserts no row, so update_token has to create it, with is_init set to 1.
    EXPECT_EQ(column("u1", "token || '/' || refresh_token || '/' || is_init"), "tok-1/ref-1/1");
    EXPECT_TRUE(log.has(log::Level::Info, kCommandTarget, "Updating user token"));

    // An empty refresh token keeps the one this account already holds, everywhere.
    ASSERT_TRUE(update_token({"u1", "tok-2", ""}, state.data).ok());
    EXPECT_EQ(state.session().refresh_token, "ref-1");
    EXPECT_EQ(state.client_pair().second, "ref-1");
    EXPECT_EQ(column("u1", "token || '/' || refresh_token"), "tok-2/ref-1");
    expect_no_token_values_logged({"tok-1", "tok-2", "ref-1"});
}

TEST_F(UserCommandTest, UpdateTokenWithEmptyRefreshTokenAndNoneHeld) {
    // The session, the client and the row start with three different refresh tokens: empty,
    // client-ref and stored-ref. The checks can then tell whether one place was copied into
    // another.
    raw().exec("INSERT INTO im_user (id, is_init, token, refresh_token) VALUES ('u1', 0, 'old', 'stored-ref')");
    *state.data.session->lock() = UserSession{"", "", "u1"};
    state.set_client_pair(std::nullopt, std::string("client-ref"));

    ASSERT_TRUE(update_token({"u1", "tok", ""}, state.data).ok());
    // The session has no refresh token for u1 to fall back on, so the empty value stays there,
    // while the client and the row each keep their own and take only the new access token.
    EXPECT_EQ(state.session().refresh_token, "");
    EXPECT_EQ(state.client_pair().first, "tok");
    EXPECT_EQ(state.client_pair().second, "client-ref");
    EXPECT_EQ(column("u1", "token || '/' || refresh_token"), "tok/stored-ref");
}

TEST_F(UserCommandTest, UpdateTokenRefusesAnotherAccountWhileOneIsSignedIn) {
    sign_in_session("alice", "a-tok", "a-ref");
    ASSERT_TRUE(save_user_tokens(conn(), "alice", "a-tok", "a-ref").ok());

    auto refused = update_token({"bob", "b-tok", ""}, state.data);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Refused to update tokens: uid bob is not the signed-in user");
    // The refusal comes before any change: session, client and table are as they were, and bob has
    // no row, which column() reports as "" and not "NULL".
    EXPECT_EQ(state.session().uid, "alice");
    EXPECT_EQ(state.session().token, "a-tok");
    EXPECT_EQ(state.client_pair().first, "a-tok");
    EXPECT_EQ(column("bob", "id"), "");

    // Once the signed-in account has handed its tokens back, another account may take over, and
    // the previous account's refresh token does not stand in for its empty one.
    ASSERT_TRUE(remove_tokens(state.data).ok());
    // remove_tokens empties the client's pair but the session still answers its tokens, so alice's
    // a-ref is still within reach here and must not be carried over to bob.
    ASSERT_TRUE(update_token({"bob", "b-tok", ""}, state.data).ok());
    EXPECT_EQ(state.session().uid, "bob");
    EXPECT_EQ(state.session().refresh_token, "");
    EXPECT_EQ(state.client_pair(), std::make_pair(std::optional<std::string>("b-tok"), std::optional<std::string>()));
    // The trailing slash shows that an empty string was stored. A NULL refresh token would have
    // made the result "NULL".
    EXPECT_EQ(column("bob", "token || '/' || refresh_token"), "b-tok/");
    EXPECT_EQ(column("alice", "token || '/' || refresh_token"), "a-tok/a-ref");
}

TEST_F(UserCommandTest, UpdateTokenKeepsMemoryChangesWhenTheSaveFails) {
    raw().exec("DROP TABLE im_user");
    // Session and client are filled before the row is saved, and a failed save does not roll them
    // back. The caller gets the error while the new tokens are already in use in memory.
    auto failed = update_token({"u1", "tok", "ref"}, state.data);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Database error: no such table: im_user");
    EXPECT_EQ(state.session().uid, "u1");
    EXPECT_EQ(state.client_pair().first, "tok");
}

TEST_F(UserCommandTest, GetAndRemoveTokens) {
    auto empty = get_user_tokens(state.data);
    ASSERT_TRUE(empty.ok());
    // With nobody signed in the answer is still a success, with empty strings and not nulls.
    EXPECT_EQ(empty->dump(), R"({"token":"","refreshToken":""})");

    sign_in_session("u1", "tok-123", "ref-45678");
    ASSERT_TRUE(remove_tokens(state.data).ok());
    EXPECT_EQ(state.client_pair(), std::make_pair(std::optional<std::string>(), std::optional<std::string>()));
    // Only the client let go of the pair: the session still answers it.
    auto tokens = get_user_tokens(state.data);
    ASSERT_TRUE(tokens.ok());
    EXPECT_EQ(tokens->dump(), R"({"token":"tok-123","refreshToken":"ref-45678"})");

    EXPECT_TRUE(log.has(log::Level::Info, kCommandTarget, "Getting user token info"));
    // Only lengths are logged: tok-123 has 7 characters and ref-45678 has 9. They differ, so
    // swapped fields would be noticed.
    EXPECT_TRUE(log.has(log::Level::Info, kCommandTarget, "Successfully retrieved user token info: token_len: 7, refresh_len: 9"));
    EXPECT_TRUE(log.has(log::Level::Info, kCommandTarget, "Removing user token info"));
    EXPECT_TRUE(log.has(log::Level::Info, kCommandTarget, "Successfully removed user token info"));
    expect_no_token_values_logged({"tok-123", "ref-45678"});
}

TEST_F(UserCommandTest, SaveUserInfoCreatesOnlyMissingRows) {
    // The values differ from those of a newly created row (is_init 1, the rest NULL), so an
    // overwrite would show.
    raw().exec("INSERT INTO im_user (id, is_init, name, token) VALUES ('u1', 0, 'kept', 't')");
    ASSERT_TRUE(save_user_info({"u1"}, state.data).ok());
    EXPECT_EQ(column("u1", "is_init || '/' || name || '/' || token"), "0/kept/t");
    EXPECT_TRUE(log.has(log::Level::Debug, kCommandTarget, "User already exists, no need to insert"));

    ASSERT_TRUE(save_user_info({"u2"}, state.data).ok());
    // quote() turns NULL into the text NULL. Without it a single NULL column would swallow the
    // whole concatenation.
    EXPECT_EQ(column("u2", "is_init || '/' || quote(token) || '/' || quote(refresh_token) || '/' || quote(name)"),
              "1/NULL/NULL/NULL");
    EXPECT_TRUE(log.has(log::Level::Info, kCommandTarget, "User does not exist, preparing to insert new user"));

    raw().exec("DROP TABLE im_user");
    auto failed = save_user_info({"u3"}, state.data);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Failed to query user: no such table: im_user");
}

TEST_F(UserCommandTest, UpdateUserLastOptTime) {
    raw().exec("INSERT INTO im_user (id, is_init, name) VALUES ('u1', 0, 'kept')");

    // Nobody signed in, and a signed-in uid without a row: nothing is written.
    ASSERT_TRUE(update_user_last_opt_time(state.data).ok());
    sign_in_session("u2", "t", "r");
    ASSERT_TRUE(update_user_last_opt_time(state.data).ok());
    // The two counts cover both mistakes: stamping u1 although u2 is signed in, and creating a row
    // for u2.
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM im_user WHERE last_opt_time IS NOT NULL"), "0");
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM im_user"), "1");

    sign_in_session("u1", "t", "r");
    // Taken before the call, in milliseconds. The stamp may fall in the same millisecond, hence
    // the greater-or-equal below, and a stamp in seconds would be far too small to pass.
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    ASSERT_TRUE(update_user_last_opt_time(state.data).ok());
    EXPECT_GE(std::stoll(column("u1", "last_opt_time")), before);
    EXPECT_EQ(column("u1", "name || is_init"), "kept0");
    EXPECT_TRUE(log.has(log::Level::Info, kCommandTarget, "Updating user last operation time"));

    raw().exec("DROP TABLE im_user");
    auto failed = update_user_last_opt_time(state.data);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Failed to query user: no such table: im_user");
}

TEST(UserCommandArgs, ReadTheirRecords) {
    // An unknown key such as x is ignored, and an empty refreshToken is valid because update_token
    // gives it a meaning of its own. Leaving the key out is an error, as the first bad case shows.
    auto req = read_update_user_token_request(Json{{"uid", "u"}, {"token", "t"}, {"refreshToken", ""}, {"x", 1}});
    ASSERT_TRUE(req.ok());
    EXPECT_EQ(req->uid, "u");
    EXPECT_EQ(req->token, "t");
    EXPECT_EQ(req->refresh_token, "");

    const std::pair<Json, std::string> bad[] = {
        {Json{{"uid", "u"}, {"token", "t"}}, "missing field `refreshToken`"},
        {Json{{"uid", 7}, {"token", "t"}, {"refreshToken", "r"}}, "invalid type: integer `7`, expected a string"},
        {Json("x"), "invalid type: string \"x\", expected struct UpdateUserTokenRequest"},
    };
    for (const auto& [value, error] : bad) {
        auto read = read_update_user_token_request(value);
        ASSERT_FALSE(read.ok()) << value;
        EXPECT_EQ(read.error(), error);
    }

    auto info = read_save_user_info_request(Json{{"uid", "u"}, {"name", "ignored"}});
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->uid, "u");
    // The shape is checked before the fields: an array is reported as the wrong type, an empty
    // object as lacking uid.
    EXPECT_EQ(read_save_user_info_request(Json::array()).error(), "invalid type: sequence, expected struct SaveUserInfoRequest");
    EXPECT_EQ(read_save_user_info_request(Json::object()).error(), "missing field `uid`");
}

}  // namespace
}  // namespace veko
