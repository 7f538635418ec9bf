// switch_user_database against real files: the account's file becomes the open connection, the
// session stays, a migration failure is only a warning, and failures change nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "command/database_command.h"
#include "configuration/database.h"
#include "database/db.h"
#include "migration/migrator.h"
#include "repository/im_message_repository.h"
#include "support/database_fixture.h"
#include "support/temp_dir.h"
#include "testing/recording_app_handle.h"

namespace veko {
namespace {

namespace fs = std::filesystem;
namespace flags = repository::im_message_repository;
using testsupport::LogCapture;
using testsupport::RawDb;
using testsupport::TempDir;
using testsupport::write_file;

constexpr const char* kTarget = "veko_app_lib::command::database_command";

class SwitchUserDatabaseTest : public ::testing::Test {
protected:
    void write_settings() {
        fs::create_directories(resources_ / "configuration");
        write_file(resources_ / "configuration" / "base.yaml", "active_config: local.yaml\n");
        write_file(resources_ / "configuration" / "local.yaml",
                   "database:\n  sqlite_file: db.sqlite\n"
                   "backend:\n  base_url: http://127.0.0.1:18760\n  ws_url: ws://127.0.0.1:18760/websocket\n"
                   "  client_id: veko_pc\n  client_secret: veko_pc_secret\n");
    }

    SwitchUserDatabaseTest() {
        write_settings();
        app_.set_resource_dir({resources_, {}});
        app_.set_app_data_dir({data_, {}});

        auto start = connect_database(app_, std::nullopt);
        EXPECT_TRUE(start.ok());
        EXPECT_TRUE(migration::migrator_up(*start).ok());
        data_state_.db_conn = std::make_shared<fw::RwLock<db::Connection>>(*start);
        data_state_.session = std::make_shared<fw::Mutex<UserSession>>(UserSession{"access", "refresh", "7"});
        data_state_.request_client = std::make_shared<fw::Mutex<ImRequestClient>>();
        data_state_.settings = std::make_shared<fw::Mutex<Settings>>();
    }

    fs::path open_file() { return (*data_state_.db_conn->read())->path(); }

    TempDir root_;
    fs::path resources_ = root_ / "resources";
    fs::path data_ = root_ / "data" / "com.veko.pc";
    fw::testing::RecordingAppHandle app_;
    AppData data_state_;
    LogCapture logs_;
};

TEST_F(SwitchUserDatabaseTest, MakesTheAccountsMigratedFileTheOpenConnection) {
    db::Connection before = *data_state_.db_conn->read();  // a task still holding the old pool
    flags::deleted_message_table_ready = true;
    flags::clear_record_table_ready = true;

    auto reply = switch_user_database(data_state_, app_, "42");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, Json(nullptr));
    EXPECT_EQ(open_file(), data_ / "db_42.sqlite");
    EXPECT_EQ(RawDb(data_ / "db_42.sqlite").value("SELECT count(*) FROM veko_migrations"), "6");

    auto session = data_state_.session->lock();
    EXPECT_EQ(session->uid, "7");
    EXPECT_EQ(session->token, "access");
    EXPECT_EQ(session->refresh_token, "refresh");

    EXPECT_FALSE(flags::deleted_message_table_ready);
    EXPECT_FALSE(flags::clear_record_table_ready);
    EXPECT_TRUE(logs_.has(log::Level::Info, kTarget, "Switching to user database for uid: 42"));
    EXPECT_TRUE(logs_.has(log::Level::Info, kTarget, "Database migration completed for user: 42"));
    EXPECT_TRUE(logs_.has(log::Level::Info, "veko_app_lib::repository::im_message_repository",
                          "Table initialization flags have been reset"));
    EXPECT_TRUE(logs_.has(log::Level::Info, kTarget, "Successfully switched to database for user: 42"));

    EXPECT_TRUE(before->fetch_all("SELECT count(*) FROM im_user").ok()) << "the old pool lives while held";
    EXPECT_EQ(before->path(), data_ / "db.sqlite");
}

TEST_F(SwitchUserDatabaseTest, TheEmptyUidOpensTheSharedFile) {
    ASSERT_TRUE(switch_user_database(data_state_, app_, "42").ok());
    ASSERT_TRUE(switch_user_database(data_state_, app_, "").ok());
    EXPECT_EQ(open_file(), data_ / "db.sqlite");
    EXPECT_TRUE(logs_.has(log::Level::Info, kTarget, "Successfully switched to database for user: "));
}

TEST_F(SwitchUserDatabaseTest, AMigrationFailureIsOnlyAWarning) {
    fs::create_directories(data_);
    RawDb(data_ / "db_42.sqlite")
        .exec("CREATE TABLE veko_migrations (version varchar NOT NULL PRIMARY KEY, applied_at bigint NOT NULL);"
              "INSERT INTO veko_migrations VALUES ('m20990101_000001_future', 1);");
    auto reply = switch_user_database(data_state_, app_, "42");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, Json(nullptr));
    EXPECT_EQ(open_file(), data_ / "db_42.sqlite");
    EXPECT_TRUE(logs_.has(log::Level::Warn, kTarget,
                          "Database migration warning for user 42: Migration file of version "
                          "'m20990101_000001_future' is missing, this migration has been applied but its file is "
                          "missing"));
    EXPECT_FALSE(logs_.has(log::Level::Info, kTarget, "Database migration completed for user: 42"));
    EXPECT_TRUE(logs_.has(log::Level::Info, kTarget, "Successfully switched to database for user: 42"));
}

TEST_F(SwitchUserDatabaseTest, FailuresLeaveTheOpenConnectionInPlace) {
    struct Case {
        const char* what;
        std::string uid;
        std::function<void()> arrange;
        std::string reply_prefix;
    };
    const Case cases[] = {
        {"unreadable settings", "42", [&] { fs::remove_all(resources_ / "configuration"); },
         "Failed to load configuration: "},
        {"unresolvable data directory", "42", [&] { app_.set_app_data_dir({{}, "no home directory"}); },
         "Request error: Failed to get app_data_dir: no home directory"},
        {"uid that is no plain token", "../42", [] {}, "Invalid uid \"../42\""},
        {"file that cannot be opened", "42", [&] { fs::create_directories(data_ / "db_42.sqlite" / "x"); },
         "Database connection failed: unable to open database file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        flags::deleted_message_table_ready = true;
        auto reply = switch_user_database(data_state_, app_, c.uid);
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error().rfind(c.reply_prefix, 0), 0u) << reply.error();
        EXPECT_EQ(open_file(), data_ / "db.sqlite");
        EXPECT_TRUE(flags::deleted_message_table_ready) << "nothing after the failing step runs";
        EXPECT_TRUE(logs_.has(log::Level::Info, kTarget, "Switching to user database for uid: " + c.uid));
        EXPECT_FALSE(fs::is_regular_file(data_ / "db_42.sqlite"));
        // Undo the arrangement for the next case.
        write_settings();
        app_.set_app_data_dir({data_, {}});
        fs::remove_all(data_ / "db_42.sqlite");
    }
}

TEST_F(SwitchUserDatabaseTest, TheSwapWaitsForRunningReaders) {
    std::atomic<bool> done{false};
    std::thread switcher;
    {
        auto reader = data_state_.db_conn->read();  // a query or download in flight
        switcher = std::thread([&] {
            (void)switch_user_database(data_state_, app_, "42");
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(done);
        EXPECT_EQ((*reader)->path(), data_ / "db.sqlite");
    }
    switcher.join();
    EXPECT_EQ(open_file(), data_ / "db_42.sqlite");
}

}  // namespace
}  // namespace veko
