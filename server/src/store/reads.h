#pragma once
// How far each user has read each room: read reports move the mark to the room's newest message;
// unread counts are the other members' messages after it.

#include <cstdint>
#include <string>

namespace SQLite {
class Database;
}

namespace veko::devserver::store {

// Marks every message of the room up to its newest as read by `uid`.
void mark_room_read(SQLite::Database& db, const std::string& uid, std::int64_t room_id, std::int64_t now_ms);

// Messages of other members after the user's read mark (all of them when the user never read the room).
std::int64_t unread_count(SQLite::Database& db, const std::string& uid, std::int64_t room_id);

}  // namespace veko::devserver::store
