#include "migration/m20251218_000001_add_message_indexes.h"

#include <array>
#include <string>

namespace veko::migration::m20251218_000001_add_message_indexes {
namespace {

// Every query of the cache names the account (login_uid) first. Each index slows the download's
// store, so there is none that only a diagnostic would use (the counts by message type).
constexpr std::array<std::string_view, 7> kCreate = {
    // A room's pages: ids by numeric value, as the paging orders them (the rare ids of one value
    // are put in order by their text from there).
    "CREATE INDEX IF NOT EXISTS idx_im_message_room_numeric_id ON im_message (login_uid, room_id, CAST(id AS INTEGER))",
    // A room by send time: time blocks, the newest message of a room, the chat-history search.
    "CREATE INDEX IF NOT EXISTS idx_im_message_room_send_time ON im_message (login_uid, room_id, send_time)",
    // The account's file and video messages by send time: the file manager's pages, the
    // statistics' samples. Partial, so other messages cost it nothing; the queries name the two
    // types in the same words.
    "CREATE INDEX IF NOT EXISTS idx_im_message_user_files ON im_message (login_uid, send_time) "
    "WHERE message_type = 4 OR message_type = 6",
    // A room's number of messages, which a count over a large room would take milliseconds to find.
    "CREATE TABLE IF NOT EXISTS im_message_room_count (login_uid TEXT NOT NULL, room_id TEXT NOT NULL, "
    "message_count INTEGER NOT NULL, PRIMARY KEY (login_uid, room_id)) WITHOUT ROWID",
    "CREATE TRIGGER IF NOT EXISTS im_message_room_count_insert AFTER INSERT ON im_message BEGIN "
    "INSERT INTO im_message_room_count (login_uid, room_id, message_count) VALUES (NEW.login_uid, NEW.room_id, 1) "
    "ON CONFLICT (login_uid, room_id) DO UPDATE SET message_count = message_count + 1; END",
    "CREATE TRIGGER IF NOT EXISTS im_message_room_count_delete AFTER DELETE ON im_message BEGIN "
    "UPDATE im_message_room_count SET message_count = message_count - 1 "
    "WHERE login_uid = OLD.login_uid AND room_id = OLD.room_id; END",
    "CREATE TRIGGER IF NOT EXISTS im_message_room_count_update AFTER UPDATE OF login_uid, room_id ON im_message BEGIN "
    "UPDATE im_message_room_count SET message_count = message_count - 1 "
    "WHERE login_uid = OLD.login_uid AND room_id = OLD.room_id; "
    "INSERT INTO im_message_room_count (login_uid, room_id, message_count) VALUES (NEW.login_uid, NEW.room_id, 1) "
    "ON CONFLICT (login_uid, room_id) DO UPDATE SET message_count = message_count + 1; END",
};

constexpr std::array<std::string_view, 7> kDrop = {
    "DROP TRIGGER IF EXISTS im_message_room_count_update",
    "DROP TRIGGER IF EXISTS im_message_room_count_delete",
    "DROP TRIGGER IF EXISTS im_message_room_count_insert",
    "DROP TABLE IF EXISTS im_message_room_count",
    "DROP INDEX IF EXISTS idx_im_message_user_files",
    "DROP INDEX IF EXISTS idx_im_message_room_send_time",
    "DROP INDEX IF EXISTS idx_im_message_room_numeric_id",
};

template <std::size_t N>
db::DbResult<void> run_all(db::Executor& db, const std::array<std::string_view, N>& statements) {
    for (auto sql : statements) {
        auto r = db.execute(sql);
        if (!r) return unexpected(std::move(r).error());
    }
    return {};
}

class AddMessageIndexes final : public Migration {
public:
    std::string_view name() const override { return "m20251218_000001_add_message_indexes"; }
    db::DbResult<void> up(db::Executor& db) const override { return create_message_cache_indexes(db); }
    db::DbResult<void> down(db::Executor& db) const override { return drop_message_cache_indexes(db); }
};

}  // namespace

db::DbResult<void> create_message_cache_indexes(db::Executor& db) {
    auto created = run_all(db, kCreate);
    if (!created) return created;
    // The counts of the rows already stored; the triggers keep them from here on.
    auto cleared = db.execute("DELETE FROM im_message_room_count");
    if (!cleared) return unexpected(std::move(cleared).error());
    auto counted = db.execute(
        "INSERT INTO im_message_room_count (login_uid, room_id, message_count) "
        "SELECT login_uid, room_id, COUNT(*) FROM im_message GROUP BY login_uid, room_id");
    if (!counted) return unexpected(std::move(counted).error());
    return {};
}

db::DbResult<void> drop_message_cache_indexes(db::Executor& db) { return run_all(db, kDrop); }

std::unique_ptr<Migration> make() { return std::make_unique<AddMessageIndexes>(); }

}  // namespace veko::migration::m20251218_000001_add_message_indexes
