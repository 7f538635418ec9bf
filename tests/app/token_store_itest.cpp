// Storing the token pair in `im_user`, directly and after a server call that renewed it.

#include <gtest/gtest.h>

#include "command/token_helper.h"
#include "database/db.h"
#include "entity/im_user.h"
#include "migration/migrator.h"
#include "repository/im_user_repository.h"
#include "support/database_fixture.h"
#include "support/temp_dir.h"

using namespace veko;
using veko::testsupport::LogCapture;
using veko::testsupport::TempDir;
namespace user = veko::entity::im_user;

namespace {

// Log targets the tests expect, one for the code that writes the row and one for the helper that
// decides whether to write.
constexpr const char* kRepoTarget = "veko_app_lib::repository::im_user_repository";
constexpr const char* kHelperTarget = "veko_app_lib::command::token_helper";

// Gives each test a migrated database in its own temporary folder, with helpers to put a user row
// in and read it back.
class TokenStoreTest : public ::testing::Test {
protected:
    TokenStoreTest() {
        auto pool = db::Pool::open(dir_ / "db.sqlite");
        EXPECT_TRUE(pool.ok());
        conn_ = std::move(*pool);
        EXPECT_TRUE(migration::migrator_up(conn_).ok());
    }

    void add_user(const std::string& uid, std::optional<std::string> refresh, bool is_init,
                  std::optional<std::int64_t> last_opt_time) {
        user::ActiveModel row;
        row.id.set(uid);
        row.token.set("stored-token");
        row.refresh_token.set(std::move(refresh));
        row.is_init.set(is_init);
        row.last_opt_time.set(last_opt_time);
        row.name.set("name");
        // ASSERT leaves only this helper, not the calling test, though the failure still counts
        // against it.
        ASSERT_TRUE(entity::insert<user::Entity>(*conn_, row).ok());
    }

    std::optional<user::Model> row(const std::string& uid) {
        auto found = entity::find_by_key<user::Entity>(*conn_, {uid});
        EXPECT_TRUE(found.ok());
        // A missing row and a failed query both give nullopt; the EXPECT above tells them apart by
        // failing the test on the second.
        return found.ok() ? *found : std::nullopt;
    }

    // Opens a second database file on which the migrator never runs, so that queries for a user
    // fail.
    db::Connection unmigrated() {
        auto pool = db::Pool::open(dir_ / "empty.sqlite");
        EXPECT_TRUE(pool.ok());
        return std::move(*pool);
    }

    // Declared before conn_, so the connection is destroyed before the folder that holds its file.
    TempDir dir_;
    db::Connection conn_;
};

}  // namespace

TEST_F(TokenStoreTest, SaveUpdatesOnlyThePairOrCreatesTheRow) {
    struct Case {
        bool existing;
        std::optional<std::string> stored_refresh;
        std::string refresh_in;
        std::string refresh_after;
        std::string log;
    };
    // An empty incoming refresh token leaves a stored one alone: "r-old" with "" stays "r-old".
    // With NULL stored and "" coming in, the column must hold an empty string afterwards, because
    // the comparison below does not accept an absent value.
    const Case cases[] = {
        {false, {}, "r-new", "r-new", "New user u created with token info"},
        {false, {}, "", "", "New user u created with token info"},
        {true, "r-old", "", "r-old", "User u token info updated successfully"},
        {true, "", "", "", "User u token info updated successfully"},
        {true, std::nullopt, "", "", "User u token info updated successfully"},
        {true, "r-old", "r-new", "r-new", "User u token info updated successfully"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(conn_->execute("DELETE FROM im_user").ok());
        // false and 1234 differ from what a newly created row gets (true and no time), so
        // replacing the row instead of updating it would fail the checks below.
        if (c.existing) add_user("u", c.stored_refresh, false, 1234);
        LogCapture logs;
        auto saved = save_user_tokens(conn_, "u", "t-new", c.refresh_in);
        ASSERT_TRUE(saved.ok()) << saved.error().display();

        auto stored = row("u");
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->token, "t-new");
        EXPECT_EQ(stored->refresh_token, c.refresh_after);
        EXPECT_TRUE(logs.has(log::Level::Info, kRepoTarget, c.log));
        if (c.existing) {
            // Every other column keeps its value.
            EXPECT_FALSE(stored->is_init);
            EXPECT_EQ(stored->last_opt_time, 1234);
            EXPECT_EQ(stored->name, "name");
        } else {
            EXPECT_TRUE(stored->is_init);
            EXPECT_FALSE(stored->last_opt_time.has_value());
        }
    }
}

TEST_F(TokenStoreTest, SaveReportsAndLogsADatabaseFailure) {
    LogCapture logs;
    auto saved = save_user_tokens(unmigrated(), "u", "t", "r");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().display().rfind("Database error: ", 0), 0u) << saved.error().display();
    bool logged = false;
    // Matches only the fixed start of the message, as the rest is the database's own error text.
    for (const auto& line : logs.lines())
        logged |= line.find("Failed to query user for token update: Database error: ") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(TokenStoreTest, PersistStoresOnlyARenewedCompletePairForAKnownUser) {
    struct Case {
        TokenPair before;
        TokenPair now;
        std::string uid;
        bool stored;
    };
    // In order: an empty uid, an unchanged pair and two pairs without a refresh token are not
    // stored. A first pair, a change of the refresh token alone, and a token going from absent to
    // "" are stored, so an empty string counts as present. The uid " " is stored too, so blanks
    // are not treated as empty.
    const Case cases[] = {
        {{"t1", "r1"}, {"t2", "r2"}, "", false},
        {{"t1", "r1"}, {"t1", "r1"}, "u", false},
        {{"t1", "r1"}, {"t2", std::nullopt}, "u", false},
        {{std::nullopt, "r1"}, {"", std::nullopt}, "u", false},
        {{std::nullopt, std::nullopt}, {"t2", "r2"}, "u", true},
        {{"t1", "r1"}, {"t1", "r2"}, "u", true},
        {{std::nullopt, "r1"}, {"", "r1"}, "u", true},
        {{"t1", "r1"}, {"t2", "r2"}, " ", true},
    };
    // Runs every case through both overloads: one takes the client and connection directly, the
    // other takes them wrapped in their locks.
    for (bool locked_form : {false, true}) {
        for (const auto& c : cases) {
            // No row exists before the call, so a stored pair also shows that the row gets created
            // when the uid has none.
            ASSERT_TRUE(conn_->execute("DELETE FROM im_user").ok());
            ImRequestClient client;
            client.token = c.now.token;
            client.refresh_token = c.now.refresh_token;
            LogCapture logs;
            if (locked_form) {
                persist_tokens(c.before, client, conn_, c.uid);
            } else {
                fw::Mutex<ImRequestClient> shared_client(std::move(client));
                fw::RwLock<db::Connection> shared_conn(conn_);
                persist_tokens(c.before, shared_client, shared_conn, c.uid);
            }
            auto stored = row(c.uid);
            EXPECT_EQ(stored.has_value(), c.stored) << "uid '" << c.uid << "' locked=" << locked_form;
            if (c.stored && stored) {
                EXPECT_EQ(stored->token, c.now.token);
                EXPECT_EQ(stored->refresh_token, c.now.refresh_token);
                // The log line carries lengths, not tokens: "t2" and "r2" give token_len 2 and
                // refresh_len 2, while the case with an empty token gives token_len 0.
                EXPECT_TRUE(logs.has(log::Level::Info, kHelperTarget,
                                     fmt::format("[TOKEN_PERSIST] SUCCESS: tokens saved for uid: {}, token_len: {}, "
                                                 "refresh_len: {}",
                                                 c.uid, c.now.token->size(), c.now.refresh_token->size())));
            }
            if (!c.stored) {
                // A skipped pair must leave no trace in the log either, neither success nor
                // failure.
                for (const auto& line : logs.lines()) EXPECT_EQ(line.find("TOKEN_PERSIST"), std::string::npos) << line;
            }
        }
    }
}

TEST_F(TokenStoreTest, PersistNeverFailsItsCaller) {
    ImRequestClient client;
    client.token = "secret-t";
    client.refresh_token = "secret-r";
    LogCapture logs;
    // The empty earlier pair makes the client's tokens count as renewed, so a save is really
    // attempted and hits the database without tables. The call has to return normally, with the
    // failure visible only in the log.
    persist_tokens(TokenPair{}, client, unmigrated(), "u1");
    bool warned = false;
    for (const auto& line : logs.lines()) {
        warned |= line.find("[TOKEN_PERSIST] FAILED: error saving tokens for uid u1: Database error: ") != std::string::npos;
        // Both token values contain "secret", so this one search shows that neither reaches the
        // log, even on the error path.
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
    EXPECT_TRUE(warned);
}

TEST(TokenHelper, ReadTokensCopiesThePairUnderTheLock) {
    fw::Mutex<ImRequestClient> client;
    EXPECT_EQ(read_tokens(client), TokenPair{});
    // The temporary guard is released at the end of this statement, before read_tokens takes the
    // lock itself.
    client.lock()->token = "t";
    EXPECT_EQ(read_tokens(client), (TokenPair{"t", std::nullopt}));
}
