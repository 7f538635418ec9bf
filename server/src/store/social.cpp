/*
 * Answers who belongs to a room, who is friends with or has blocked whom, and what a user has not
 * read yet, and picks ids for new rooms and users. Apart from creating the tables, the functions
 * here only read; changes to these rows are made by their callers or other store code. Absence is
 * an ordinary answer: an empty optional, false, zero or a default state. Queries that aggregate
 * without GROUP BY return one row even over no data, so their step result is not checked.
 */
#include "store/social.h"

#include "store/sql.h"

#include <algorithm>

namespace veko::devserver::store {

void create_social_schema(SQLite::Database& db) {
    db.exec(R"sql(
-- type 1: friend request (target_uid is the addressee), 2: request to join room_id.
-- status 0: pending, 1: agreed, 2: refused.
CREATE TABLE IF NOT EXISTS applies (
    id         INTEGER PRIMARY KEY,
    type       INTEGER NOT NULL,
    uid        TEXT NOT NULL REFERENCES users(uid),
    target_uid TEXT,
    room_id    INTEGER,
    msg        TEXT NOT NULL DEFAULT '',
    status     INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

-- What each user is told about requests. event 1: someone asks you (apply_id names the request),
-- 2: your request was agreed, 3: refused, 4: you were invited into a group, 5: removed from one.
-- type follows the request kind (1 friend, 2 group).
CREATE TABLE IF NOT EXISTS notices (
    id         INTEGER PRIMARY KEY,
    uid        TEXT NOT NULL REFERENCES users(uid),
    type       INTEGER NOT NULL,
    event      INTEGER NOT NULL,
    apply_id   INTEGER,
    sender_uid TEXT NOT NULL,
    room_id    INTEGER,
    content    TEXT NOT NULL DEFAULT '',
    is_read    INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS notices_by_uid ON notices(uid, type, id);

CREATE TABLE IF NOT EXISTS announcements (
    id         INTEGER PRIMARY KEY,
    room_id    INTEGER NOT NULL REFERENCES rooms(id),
    uid        TEXT NOT NULL REFERENCES users(uid),
    content    TEXT NOT NULL,
    top        INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS announcements_by_room ON announcements(room_id, top, id);

CREATE TABLE IF NOT EXISTS blocks (
    uid         TEXT NOT NULL REFERENCES users(uid),
    blocked_uid TEXT NOT NULL REFERENCES users(uid),
    created_at  INTEGER NOT NULL,
    PRIMARY KEY (uid, blocked_uid)
);

CREATE TABLE IF NOT EXISTS user_states (
    uid      TEXT PRIMARY KEY REFERENCES users(uid),
    state_id TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS room_descriptions (
    room_id     INTEGER PRIMARY KEY REFERENCES rooms(id),
    description TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS worn_badges (
    uid      TEXT PRIMARY KEY REFERENCES users(uid),
    badge_id TEXT NOT NULL
);

-- E-mail codes and picture codes are kept only as SHA-256 digests, like tokens.
CREATE TABLE IF NOT EXISTS email_codes (
    email      TEXT NOT NULL,
    purpose    TEXT NOT NULL,
    digest     TEXT NOT NULL,
    expires_at INTEGER NOT NULL,
    attempts   INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (email, purpose)
);
CREATE TABLE IF NOT EXISTS picture_codes (
    key        TEXT PRIMARY KEY,
    digest     TEXT NOT NULL,
    expires_at INTEGER NOT NULL
);
)sql");
}

// The (room_id, uid) primary key allows at most one row, so a single step settles it. An unknown
// room and a user who is not a member give the same empty answer.
std::optional<int> member_role(SQLite::Database& db, std::int64_t room_id, const std::string& uid) {
    SQLite::Statement q(db, "SELECT role FROM room_members WHERE room_id = ? AND uid = ?");
    bind_all(q, room_id, uid);
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getInt();
}

std::int64_t online_count(SQLite::Database& db, std::int64_t room_id) {
    // The inner join drops members who have no presence row or are not active; the left join keeps
    // those who never chose a state and treats them as '1'. With three active members whose states
    // are none, '3' and '5', the count is 2. The excluded states must stay the same as in
    // state_hides_presence.
    SQLite::Statement q(db, R"sql(
SELECT COUNT(*) FROM room_members rm
JOIN user_presence p ON p.uid = rm.uid AND p.active_status = 1
LEFT JOIN user_states s ON s.uid = rm.uid
WHERE rm.room_id = ? AND COALESCE(s.state_id, '1') NOT IN ('5', '6'))sql");
    q.bind(1, room_id);
    q.executeStep();
    return q.getColumn(0).getInt64();
}

std::vector<std::string> member_uids(SQLite::Database& db, std::int64_t room_id) {
    // Role numbers rise as rank falls, so the owner comes first, then admins, then members;
    // joined_at and uid make the order fixed within a role.
    SQLite::Statement q(db, "SELECT uid FROM room_members WHERE room_id = ? ORDER BY role, joined_at, uid");
    q.bind(1, room_id);
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
}

bool are_friends(SQLite::Database& db, const std::string& a, const std::string& b) {
    return friend_room(db, a, b).has_value();
}

std::optional<std::int64_t> friend_room(SQLite::Database& db, const std::string& a, const std::string& b) {
    SQLite::Statement q(db, "SELECT room_id FROM friendships WHERE uid_a = ? AND uid_b = ?");
    // Each friendship is stored once with the smaller uid first, so the arguments are put in that
    // order as strings; (a, b) and (b, a) find the same row.
    bind_all(q, a < b ? a : b, a < b ? b : a);
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getInt64();
}

std::vector<std::string> friend_uids(SQLite::Database& db, const std::string& uid) {
    // The user may stand on either side of the stored pair, and CASE picks the other one. No order
    // is promised.
    SQLite::Statement q(db, "SELECT CASE WHEN uid_a = ?1 THEN uid_b ELSE uid_a END FROM friendships WHERE uid_a = ?1 OR uid_b = ?1");
    q.bind(1, uid);
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
}

// Blocking is one-way: a row for (uid, other) says nothing about the reverse, which needs a second
// call with the arguments swapped.
bool has_blocked(SQLite::Database& db, const std::string& uid, const std::string& other) {
    SQLite::Statement q(db, "SELECT 1 FROM blocks WHERE uid = ? AND blocked_uid = ?");
    bind_all(q, uid, other);
    return q.executeStep();
}

std::int64_t next_room_id(SQLite::Database& db) {
    // Below the generated benchmark rooms, above the demo's and the large group's.
    SQLite::Statement q(db, "SELECT COALESCE(MAX(id), 0) FROM rooms WHERE id BETWEEN 40000 AND 999999");
    q.executeStep();
    // With no room in the range the maximum is 0 and the floor gives 40001; with 40007 as the
    // highest, the answer is 40008. Nothing is reserved, so a second call before the room is
    // inserted returns the same id.
    return std::max<std::int64_t>(40001, q.getColumn(0).getInt64() + 1);
}

std::string next_user_uid(SQLite::Database& db) {
    // The uids are text, so they are cast to compare as numbers; as text '99999' would beat
    // '100000'. A uid that does not start with digits casts to 0 and falls outside the range.
    // Without a match the fallback 10000 makes the first uid 10001.
    SQLite::Statement q(db, "SELECT COALESCE(MAX(CAST(uid AS INTEGER)), 10000) FROM users WHERE CAST(uid AS INTEGER) BETWEEN 10001 AND 1999999");
    q.executeStep();
    return std::to_string(q.getColumn(0).getInt64() + 1);
}

std::string chosen_state(SQLite::Database& db, const std::string& uid) {
    SQLite::Statement q(db, "SELECT state_id FROM user_states WHERE uid = ?");
    q.bind(1, uid);
    return q.executeStep() ? q.getColumn(0).getString() : std::string("1");
}

bool state_hides_presence(const std::string& state_id) { return state_id == "5" || state_id == "6"; }

UnreadNotices unread_notices(SQLite::Database& db, const std::string& uid) {
    SQLite::Statement q(db, "SELECT type, COUNT(*) FROM notices WHERE uid = ? AND is_read = 0 GROUP BY type");
    q.bind(1, uid);
    UnreadNotices out;
    while (q.executeStep()) {
        // GROUP BY gives one row per type, and a type with nothing unread gives none, leaving its
        // zero. The group count is assigned, not added, which relies on there being just one type
        // besides friend requests.
        if (q.getColumn(0).getInt() == kFriendApply) out.friends = q.getColumn(1).getInt64();
        else out.groups = q.getColumn(1).getInt64();
    }
    return out;
}

}  // namespace veko::devserver::store
