#pragma once
// The cached room members (`im_room_member`) of each signed-in account: the cursor pages read from
// them and the user's own member row that a change of the own room name writes. Callers hold the
// connection for reading; nothing here takes a lock of AppData.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/common_error.h"
#include "database/db.h"
#include "entity/im_room_member.h"

namespace veko::repository::im_room_member_repository {

using RoomMemberModel = entity::im_room_member::Model;

// Where a member page starts: below this (last_opt_time, id) in the order last_opt_time
// descending, then id descending. Without an id, below every row of that time.
struct MemberCursor {
    std::int64_t last_opt_time = 0;
    std::optional<std::string> id;
};

// The cursor text of a full page's last row: its id, "_" and its last_opt_time in decimal. Read
// back by parse_member_cursor, which takes the time after the last "_" and the id before it.
std::string member_cursor_text(const RoomMemberModel& last);

// None for an empty cursor or one whose last "_"-separated piece is not a decimal signed 64-bit
// integer (an optional sign, then digits only): such a cursor starts at the first page. A cursor
// without "_" bounds the time alone.
std::optional<MemberCursor> parse_member_cursor(std::string_view cursor);

struct MemberPage {
    std::uint64_t total = 0;  // the account's rows of the room, whatever the cursor
    std::vector<RoomMemberModel> list;
};

// Counts the rows of the room for `login_uid`, then selects at most `page_size` of them after the
// cursor, newest last_opt_time first (ties by id, descending). The two statements run without a
// transaction.
CResult<MemberPage> query_room_member_page(const db::Connection& conn, const std::string& room_id,
                                           std::uint32_t page_size, const std::optional<MemberCursor>& cursor,
                                           const std::string& login_uid);

// Writes the user's own name in a room: updates `my_name` of the row of (room, uid, login uid
// `uid`), or creates that row as "<room>_<uid>" with an empty `name` and `last_opt_time` =
// `now_seconds`.
CResult<void> save_my_room_name(const db::Connection& conn, const std::string& room_id, const std::string& uid,
                                const std::string& my_name, std::int64_t now_seconds);

}  // namespace veko::repository::im_room_member_repository
