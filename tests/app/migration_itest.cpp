// The schema migrations against real SQLite files: a new file, a current one, files written
// before the later migrations, and files this program cannot bring up to date.

#include <gtest/gtest.h>

#include <chrono>

#include "database/db.h"
#include "migration/migrator.h"
#include "support/database_fixture.h"
#include "support/temp_dir.h"

namespace veko::migration {
namespace {

using testsupport::LogCapture;
using testsupport::RawDb;
using testsupport::TempDir;

// The log target that the migrator's lines carry. LogCapture matches on level, target and text, so
// a renamed target would fail the positive checks, while the EXPECT_FALSE checks would pass
// without proving anything.
constexpr const char* kTarget = "veko_app_lib::migration";
// In the order they are applied, which is also their order as text. The tests compare this list
// with the recorded versions element by element, so a new migration has to be added here at its
// place in the run.
const std::vector<std::string> kNames = {"m20220101_000001_create_table", "m20241220_000002_add_token_field",
                                         "m20241220_000003_add_refresh_token_field",
                                         "m20250917_000001_update_msg_table", "m20250917_000002_add_thumbnail_path",
                                         "m20251218_000001_add_message_indexes"};

// The schema as the files hold it: SQLite keeps each CREATE statement (without IF NOT EXISTS) and
// splices added columns in before the closing parenthesis or the table constraint.
const std::vector<std::pair<std::string, std::string>> kSchema = {
    {"im_user",
     R"(CREATE TABLE "im_user" ( "id" varchar NOT NULL PRIMARY KEY, "user_id" bigint, "name" varchar, "avatar" varchar, )"
     R"("email" varchar, "account" varchar, "sex" integer, "open_id" varchar, "active_status" integer, )"
     R"("user_state_id" bigint, "last_opt_time" bigint, "ip_info" json_text, "item_id" bigint, "state" integer, )"
     R"("create_time" bigint, "update_time" bigint, "password" varchar, "avatar_update_time" bigint, "num" integer, )"
     R"("context" boolean, "user_type" integer, "is_init" boolean NOT NULL DEFAULT FALSE , "token" varchar, )"
     R"("refresh_token" varchar))"},
    {"im_contact",
     R"(CREATE TABLE "im_contact" ( "id" varchar NOT NULL, "detail_id" varchar NOT NULL, "room_id" varchar NOT NULL, )"
     R"("contact_type" tinyint, "hot_flag" tinyint, "top" boolean, "account" varchar, "operate" tinyint, )"
     R"("remark" varchar, "my_name" varchar, "mute_notification" tinyint, "hide" boolean, "active_time" bigint, )"
     R"("shield" boolean, "avatar" varchar, "contact_name" varchar, "text" varchar, "unread_count" tinyint, )"
     R"("create_time" bigint, "update_time" bigint, "login_uid" varchar NOT NULL, PRIMARY KEY ("id", "login_uid") ))"},
    {"im_room",
     R"(CREATE TABLE "im_room" ( "id" varchar NOT NULL, "room_id" varchar NOT NULL, "group_id" varchar, )"
     R"("room_name" varchar NOT NULL, "avatar" varchar, "login_uid" varchar NOT NULL, PRIMARY KEY ("id", "login_uid") ))"},
    {"im_room_member",
     R"(CREATE TABLE "im_room_member" ( "id" varchar NOT NULL, "room_id" varchar, "uid" varchar, "account" varchar, )"
     R"("my_name" varchar, "active_status" tinyint, "group_role" bigint, "loc_place" varchar, )"
     R"("last_opt_time" bigint NOT NULL, "create_time" bigint, "name" varchar NOT NULL, "avatar" varchar, )"
     R"("user_state_id" varchar, "login_uid" varchar NOT NULL, PRIMARY KEY ("id", "login_uid") ))"},
    {"im_message",
     R"(CREATE TABLE "im_message" ( "id" varchar NOT NULL, "uid" varchar NOT NULL, "nickname" varchar, )"
     R"("room_id" varchar NOT NULL, "send_time" bigint, "message_type" tinyint, "body" varchar, )"
     R"("message_marks" varchar, "create_time" bigint, "update_time" bigint, "login_uid" varchar NOT NULL, )"
     R"("send_status" varchar NOT NULL DEFAULT 'pending', "time_block" bigint, "thumbnail_path" varchar, )"
     R"(PRIMARY KEY ("id", "login_uid") ))"},
    {"im_config",
     R"(CREATE TABLE "im_config" ( "id" bigint NOT NULL, "config_key" varchar NOT NULL, "config_value" varchar, )"
     R"("login_uid" varchar NOT NULL, PRIMARY KEY ("id", "login_uid") ))"},
    {"veko_migrations",
     R"(CREATE TABLE "veko_migrations" ( "version" varchar NOT NULL PRIMARY KEY, "applied_at" bigint NOT NULL ))"},
};

// Gives each test its own directory and database file. The migrator works through conn_, while the
// checks read the same file through raw_, which is opened from the path alone; what they see is
// what reached the file, not what the pool believes.
class MigrationTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so raw_ already exists when the pool opens the
    // file. The check is an EXPECT because the ASSERT macros return from the function, which a
    // constructor does not allow.
    MigrationTest() {
        auto pool = db::Pool::open(path_);
        EXPECT_TRUE(pool.ok());
        conn_ = std::move(*pool);
    }

    // The versions in the order their rows were inserted. The key is a varchar, so SQLite keeps a
    // separate rowid that grows with each insert; sorting by version instead would hide a
    // migration applied out of turn.
    std::vector<std::string> recorded() {
        std::vector<std::string> out;
        for (auto& row : raw_.rows("SELECT version FROM veko_migrations ORDER BY rowid")) out.push_back(row[0]);
        return out;
    }
    // Every table in the file, the migrator's own veko_migrations included. Indexes are left out
    // by the type filter. Callers that expect more than one table sort the result first, so
    // creation order is not part of the contract.
    std::vector<std::string> tables() {
        std::vector<std::string> out;
        for (auto& row : raw_.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"))
            out.push_back(row[0]);
        return out;
    }

    // The order of these members matters: path_ is made from dir_ and raw_ from path_. They are
    // destroyed in reverse, so both database handles are gone before the directory object is.
    TempDir dir_;
    std::filesystem::path path_ = dir_ / "db.sqlite";
    db::Connection conn_;
    RawDb raw_{path_};
    LogCapture logs_;
};

// The stored SQL is compared as text, so column order, type names, defaults and even spacing
// count. A migration that builds an equivalent table with other wording fails here, and kSchema
// must then be changed with it.
TEST_F(MigrationTest, ANewFileGetsEveryTableColumnAndRecordInOrder) {
    // Whole seconds, rounded down, the unit applied_at is compared in. Starting at 100.9 gives
    // 100, so a migration recorded within that same second as 100 still passes the "not earlier"
    // check below.
    auto before = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    auto r = migrator_up(conn_);
    ASSERT_TRUE(r.ok()) << r.error().text;

    std::vector<std::string> expected_tables;
    for (auto& [name, sql] : kSchema) {
        // The names are collected in the same pass that checks each table's SQL, so the later
        // comparison also catches a table that was created but is not listed in kSchema.
        expected_tables.push_back(name);
        EXPECT_EQ(raw_.value("SELECT sql FROM sqlite_master WHERE name = '" + name + "'"), sql) << name;
    }
    expected_tables.push_back("im_message_room_count");  // the message cache's own counts
    // Both lists are sorted because only the set of tables matters here; kSchema is not in
    // creation order.
    auto made = tables();
    std::sort(made.begin(), made.end());
    std::sort(expected_tables.begin(), expected_tables.end());
    EXPECT_EQ(made, expected_tables);
    // The only indexes besides the keys are the message cache's own.
    EXPECT_EQ(raw_.value("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'index' "
                         "AND sql IS NOT NULL ORDER BY name)"),
              "idx_im_message_room_numeric_id,idx_im_message_room_send_time,idx_im_message_user_files");

    EXPECT_EQ(recorded(), kNames);
    // Read in insertion order, so each time can be held against the one before it. Equal times are
    // fine, since several migrations usually finish within one second.
    auto times = raw_.rows("SELECT applied_at FROM veko_migrations ORDER BY rowid");
    for (std::size_t i = 0; i < times.size(); ++i) {
        EXPECT_GE(std::stoll(times[i][0]), before);
        // The first row has no predecessor. Without this test, i - 1 would wrap around for the
        // unsigned index 0.
        if (i) {
            EXPECT_GE(std::stoll(times[i][0]), std::stoll(times[i - 1][0]));
        }
    }

    EXPECT_TRUE(logs_.has(log::Level::Info, kTarget, "Applying all pending migrations"));
    for (const auto& name : kNames) {
        EXPECT_TRUE(logs_.has(log::Level::Info, kTarget, "Applying migration '" + name + "'"));
        EXPECT_TRUE(logs_.has(log::Level::Info, kTarget, "Migration '" + name + "' has been applied"));
    }
    // This line belongs to a run that finds nothing to do, so it must not appear when all six were
    // applied.
    EXPECT_FALSE(logs_.has(log::Level::Info, kTarget, "No pending migrations"));
}

TEST_F(MigrationTest, ACurrentFileIsLeftAlone) {
    ASSERT_TRUE(migrator_up(conn_).ok());
    // Version and time are taken together, so the comparison shows an added row as well as a row
    // written again with a different time.
    auto before = raw_.rows("SELECT version, applied_at FROM veko_migrations ORDER BY rowid");
    ASSERT_TRUE(migrator_up(conn_).ok());
    EXPECT_EQ(raw_.rows("SELECT version, applied_at FROM veko_migrations ORDER BY rowid"), before);
    EXPECT_TRUE(logs_.has(log::Level::Info, kTarget, "No pending migrations"));
    // Both runs announce themselves before looking at what is pending, hence 2 and not 1. Only the
    // second run goes on to report that nothing is pending.
    EXPECT_EQ(logs_.count(log::Level::Info, kTarget, "Applying all pending migrations"), 2);
}

TEST_F(MigrationTest, AFileFromBeforeTheLaterMigrationsGetsOnlyThoseAndKeepsItsRows) {
    // The lease stays out until the end of the test, also while migrator_up is given the same
    // pool.
    auto lease = conn_->acquire();
    // Running the first step directly builds the old tables but writes no record. The CREATE TABLE
    // veko_migrations that follows has no IF NOT EXISTS, so it would fail if the step had made
    // that table itself.
    ASSERT_TRUE(migrations()[0]->up(*lease).ok());
    // exec answers the error text, so an empty string means that all statements worked. The values
    // differ from the column defaults on purpose: is_init is 1 where the default is FALSE, and
    // send_status is 'success' where it is 'pending'. A migration that rebuilt a table and lost
    // its rows' values would therefore show.
    ASSERT_EQ(raw_.exec("CREATE TABLE veko_migrations (version varchar NOT NULL PRIMARY KEY, applied_at bigint NOT NULL);"
                        "INSERT INTO veko_migrations VALUES ('m20220101_000001_create_table', 1);"
                        "INSERT INTO im_user (id, name, is_init) VALUES ('u1', 'Ann', 1);"
                        "INSERT INTO im_message (id, uid, room_id, login_uid, send_status) VALUES ('m1', 'u1', 'r1', 'u1', 'success');"),
              "");
    ASSERT_TRUE(migrator_up(conn_).ok());
    EXPECT_EQ(recorded(), kNames);
    // Rows from before a column was added read as NULL in it, which RawDb gives as the text
    // "NULL".
    EXPECT_EQ(raw_.rows("SELECT name, is_init, token, refresh_token FROM im_user"),
              (std::vector<std::vector<std::string>>{{"Ann", "1", "NULL", "NULL"}}));
    EXPECT_EQ(raw_.rows("SELECT send_status, time_block, thumbnail_path FROM im_message"),
              (std::vector<std::vector<std::string>>{{"success", "NULL", "NULL"}}));
    // The record made by hand is enough to skip the first migration; the migrator goes by the
    // table of records, not by which tables exist.
    EXPECT_FALSE(logs_.has(log::Level::Info, kTarget, "Applying migration 'm20220101_000001_create_table'"));
}

TEST_F(MigrationTest, AMigrationRecordedByANewerVersionFailsBeforeAnythingIsApplied) {
    // Two records the program has no migration for, and none of the ones it does have. All known
    // migrations are therefore pending, yet none may run.
    ASSERT_EQ(raw_.exec("CREATE TABLE veko_migrations (version varchar NOT NULL PRIMARY KEY, applied_at bigint NOT NULL);"
                        "INSERT INTO veko_migrations VALUES ('m20990101_000001_future', 1);"
                        "INSERT INTO veko_migrations VALUES ('m20990101_000002_later', 2);"),
              "");
    // The second run must fail in the same way, which shows that the first one did not change or
    // drop the unknown records.
    for (int run = 0; run < 2; ++run) {
        auto r = migrator_up(conn_);
        ASSERT_FALSE(r.ok());
        // All unknown versions are reported at once, one line each in record order, and not just
        // the first.
        EXPECT_EQ(r.error().text,
                  "Migration file of version 'm20990101_000001_future' is missing, this migration has been applied "
                  "but its file is missing\n"
                  "Migration file of version 'm20990101_000002_later' is missing, this migration has been applied "
                  "but its file is missing");
    }
    // No im_ table was created, so the check of the records comes before the first migration is
    // applied.
    EXPECT_EQ(tables(), std::vector<std::string>{"veko_migrations"});
}

TEST_F(MigrationTest, AColumnThatAlreadyExistsStopsTheRunAndStaysPending) {
    // The file is one migration old, but its token column is already there without a record. The
    // second migration then tries to add a column that exists.
    auto lease = conn_->acquire();
    ASSERT_TRUE(migrations()[0]->up(*lease).ok());
    ASSERT_EQ(raw_.exec("CREATE TABLE veko_migrations (version varchar NOT NULL PRIMARY KEY, applied_at bigint NOT NULL);"
                        "INSERT INTO veko_migrations VALUES ('m20220101_000001_create_table', 1);"
                        "ALTER TABLE im_user ADD COLUMN token varchar;"),
              "");
    auto r = migrator_up(conn_);
    ASSERT_FALSE(r.ok());
    // SQLite's own message comes through unchanged, with no migration name added.
    EXPECT_EQ(r.error().text, "duplicate column name: token");
    // A migration is recorded only once it has succeeded, so the failed one is tried again on the
    // next run.
    EXPECT_EQ(recorded(), std::vector<std::string>{"m20220101_000001_create_table"});
    // refresh_token belongs to the third migration. A count of 0 shows that the run ended at the
    // second one and did not go on past the failure.
    EXPECT_EQ(raw_.value("SELECT count(*) FROM pragma_table_info('im_user') WHERE name = 'refresh_token'"), "0");
    EXPECT_FALSE(logs_.has(log::Level::Info, kTarget, "Migration 'm20241220_000002_add_token_field' has been applied"));
}

TEST_F(MigrationTest, TablesApplyTheirDefaultsAndKeyRowsPerAccount) {
    ASSERT_TRUE(migrator_up(conn_).ok());
    // Each pair of rows shares its id and differs only in login_uid, which the composite keys must
    // allow: ('m1', 'a') and ('m1', 'b') are two messages. Columns that are NOT NULL without a
    // default are given and the others are left out, so the inserts also show which columns are
    // really required.
    EXPECT_EQ(raw_.exec("INSERT INTO im_user (id) VALUES ('u1');"
                        "INSERT INTO im_message (id, uid, room_id, login_uid) VALUES ('m1', 'u1', 'r1', 'a');"
                        "INSERT INTO im_message (id, uid, room_id, login_uid) VALUES ('m1', 'u1', 'r1', 'b');"
                        "INSERT INTO im_contact (id, detail_id, room_id, login_uid) VALUES ('c', 'd', 'r', 'a');"
                        "INSERT INTO im_contact (id, detail_id, room_id, login_uid) VALUES ('c', 'd', 'r', 'b');"
                        "INSERT INTO im_room_member (id, last_opt_time, name, login_uid) VALUES ('m', 1, 'n', 'a');"
                        "INSERT INTO im_room_member (id, last_opt_time, name, login_uid) VALUES ('m', 1, 'n', 'b');"
                        "INSERT INTO im_room (id, room_id, room_name, login_uid) VALUES ('r', 'r', 'n', 'a');"
                        "INSERT INTO im_room (id, room_id, room_name, login_uid) VALUES ('r', 'r', 'n', 'b');"
                        "INSERT INTO im_config (id, config_key, login_uid) VALUES (1, 'k', 'a');"
                        "INSERT INTO im_config (id, config_key, login_uid) VALUES (1, 'k', 'b');"),
              "");
    // SQLite has no boolean storage, so DEFAULT FALSE reads back as 0.
    EXPECT_EQ(raw_.value("SELECT is_init FROM im_user"), "0");
    EXPECT_EQ(raw_.value("SELECT group_concat(send_status) FROM im_message"), "pending,pending");
    // Here a non-empty text is wanted, meaning the insert was refused. im_user is keyed by id
    // alone, so a second 'u1' clashes whatever the account.
    EXPECT_NE(raw_.exec("INSERT INTO im_user (id) VALUES ('u1')"), "");
    // Other uid and room_id values do not help: the key is (id, login_uid), and ('m1', 'a') is
    // taken.
    EXPECT_NE(raw_.exec("INSERT INTO im_message (id, uid, room_id, login_uid) VALUES ('m1', 'u', 'r', 'a')"), "");
}

TEST_F(MigrationTest, DownStepsUndoTheirUpSteps) {
    ASSERT_TRUE(migrator_up(conn_).ok());
    auto lease = conn_->acquire();
    // Last to first, because the first migration's down step removes the tables that the later
    // ones altered. Iterators from separate migrations() calls are compared here, so that function
    // has to return the same container each time.
    for (auto it = migrations().rbegin(); it != migrations().rend(); ++it) {
        auto r = (*it)->down(*lease);
        ASSERT_TRUE(r.ok()) << (*it)->name() << ": " << r.error().text;
    }
    // The steps were called directly and not through the migrator, so its record table remains.
    // The message cache's count table has to be gone as well.
    EXPECT_EQ(tables(), std::vector<std::string>{"veko_migrations"});
}

}  // namespace
}  // namespace veko::migration
