/*
 * Keeps one read position per user and room as a message id, which mark_room_read raises and
 * unread_count compares against.
 */
#include "store/reads.h"

#include "store/sql.h"

namespace veko::devserver::store {

void mark_room_read(SQLite::Database& db, const std::string& uid, std::int64_t room_id, std::int64_t now_ms) {
    // The larger of the stored and the new position wins, so a report cannot move the mark back; a
    // room without messages gives 0.
    execute(db, R"sql(
INSERT INTO room_reads (uid, room_id, last_read_id, read_at)
VALUES (?1, ?2, (SELECT COALESCE(MAX(id), 0) FROM messages WHERE room_id = ?2), ?3)
ON CONFLICT(uid, room_id) DO UPDATE SET last_read_id = MAX(last_read_id, excluded.last_read_id), read_at = excluded.read_at)sql",
            uid, room_id, now_ms);
}

std::int64_t unread_count(SQLite::Database& db, const std::string& uid, std::int64_t room_id) {
    SQLite::Statement q(db, R"sql(
SELECT COUNT(*) FROM messages
WHERE room_id = ?2 AND from_uid <> ?1
  AND id > COALESCE((SELECT last_read_id FROM room_reads WHERE uid = ?1 AND room_id = ?2), 0))sql");
    bind_all(q, uid, room_id);
    q.executeStep();
    return q.getColumn(0).getInt64();
}

}  // namespace veko::devserver::store
