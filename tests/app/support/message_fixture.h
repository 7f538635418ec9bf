#pragma once
// A migrated local database file for the message-cache tests, and message rows to put in it.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "database/db.h"
#include "migration/migrator.h"
#include "repository/im_message_repository.h"
#include "support/database_fixture.h"
#include "support/temp_dir.h"

namespace veko::testsupport {

// A fresh file with every migration applied; the cache's table flags are cleared, as a switch to
// the file would do.
struct MigratedDb {
    MigratedDb() {
        auto pool = db::Pool::open(dir / "db.sqlite");
        EXPECT_TRUE(pool.ok()) << (pool.ok() ? "" : pool.error().text);
        if (pool.ok()) conn = std::move(*pool);
        auto migrated = migration::migrator_up(conn);
        EXPECT_TRUE(migrated.ok()) << (migrated.ok() ? "" : migrated.error().text);
        repository::im_message_repository::reset_table_init_flags();
    }

    std::filesystem::path file() const { return dir / "db.sqlite"; }

    TempDir dir;
    db::Connection conn;
    RawDb raw{dir / "db.sqlite"};
};

inline repository::im_message_repository::MessageRow message_row(std::string id, std::string room_id,
                                                                  std::string login_uid,
                                                                  std::optional<std::int64_t> send_time,
                                                                  std::optional<std::string> body = std::nullopt,
                                                                  std::optional<std::string> thumbnail = std::nullopt) {
    repository::im_message_repository::MessageRow row;
    row.model.id = std::move(id);
    row.model.uid = "sender";
    row.model.nickname = "Sender";
    row.model.room_id = std::move(room_id);
    row.model.send_time = send_time;
    row.model.message_type = 1;
    row.model.body = std::move(body);
    row.model.create_time = send_time;
    row.model.update_time = send_time;
    row.model.login_uid = std::move(login_uid);
    row.model.send_status = "success";
    row.thumbnail_path = std::move(thumbnail);
    return row;
}

}  // namespace veko::testsupport
