/*
 * Reads and updates each user's view of the rooms: conversation list, read marks, members, groups
 * and friends, and generates demo and load data. Membership lives in room_members, while a
 * conversations row holds one user's settings and read mark for a room. Those rows are made on
 * demand by ensure_conversations, which the functions that update a conversation call first, since
 * an UPDATE on an absent row would silently do nothing. Unread counts are not stored but computed
 * from last_read_msg_id. The generators take a target total and add only what is lacking, so they
 * can be run again.
 */
#include "store/conversations.h"

#include "store/demo_data.h"
#include "store/messages.h"
#include "store/sql.h"
#include "store/users.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace veko::devserver::store {
namespace {

constexpr std::int64_t kMinute = 60 * 1000;
// Generated users cannot sign in: no password verifies against this.
constexpr const char* kNoPassword = "!";
// These bases lie well above the ids of the demo data, such as user 10005 and room 30002.
constexpr std::int64_t kFirstGeneratedRoom = 1000000;
constexpr std::int64_t kFirstGeneratedMemberUid = 2000000;
constexpr std::int64_t kFirstGeneratedFriendUid = 3000000;
constexpr std::int64_t kFirstGeneratedFriendRoom = 5000000;

// For columns of a LEFT JOIN, which are NULL when a room has no peer.
std::string text_or_empty(const SQLite::Column& c) { return c.isNull() ? std::string() : c.getString(); }

// Reads up to the `unread`-th newest message of others, so that that many count as unread.
void set_unread(SQLite::Database& db, const std::string& uid, std::int64_t room_id, int unread) {
    // Message ids grow with time, so with others' messages 7, 8, 9 and unread 2, the offset of 1
    // finds 8. The mark becomes 7, and 8 and 9 count as unread. The user's own messages are
    // skipped here just as in the count of list_conversations.
    SQLite::Statement q(db, "SELECT id FROM messages WHERE room_id = ? AND from_uid <> ? ORDER BY id DESC LIMIT 1 OFFSET ?");
    // The count must be at least 1, as SQLite treats a negative offset as 0.
    bind_all(q, room_id, uid, unread - 1);
    // With fewer messages from others than asked for, the read mark stays where it was.
    if (!q.executeStep()) return;
    execute(db, "UPDATE conversations SET last_read_msg_id = ? - 1 WHERE uid = ? AND room_id = ?",
            q.getColumn(0).getInt64(), uid, room_id);
}

}  // namespace

// Gives the user a conversation for every room they belong to. A new row starts at the room's
// newest message, so old history does not show up as unread; a room without messages starts at 0.
// OR IGNORE leaves existing rows, with their settings and read marks, untouched.
void ensure_conversations(SQLite::Database& db, const std::string& uid, std::int64_t now_ms) {
    execute(db, R"sql(
INSERT OR IGNORE INTO conversations (uid, room_id, last_read_msg_id, created_at, updated_at)
SELECT rm.uid, rm.room_id, COALESCE((SELECT MAX(m.id) FROM messages m WHERE m.room_id = rm.room_id), 0), ?2, ?2
FROM room_members rm WHERE rm.uid = ?1)sql",
            uid, now_ms);
}

std::vector<ConversationRow> list_conversations(SQLite::Database& db, const std::string& uid) {
    // The peer join matches only in rooms of type 2, where the other member is the peer; for a
    // group its columns are NULL. The two inner joins drop conversations whose room is gone or
    // which the user has left. In ORDER BY, the bare 18 is a result column counted from 1: the
    // time of the last message, or the room's creation if there is none. Pinned rows come first,
    // then the most recently active, with room_id to keep ties stable.
    SQLite::Statement q(db, R"sql(
SELECT c.id, c.room_id, r.type, r.name, r.avatar, c.hide, c.top, c.mute, c.shield, c.remark, rm.my_name,
       pu.uid, pu.account, pu.name, pu.avatar,
       (SELECT m.type FROM messages m WHERE m.room_id = c.room_id ORDER BY m.id DESC LIMIT 1),
       (SELECT m.body FROM messages m WHERE m.room_id = c.room_id ORDER BY m.id DESC LIMIT 1),
       COALESCE((SELECT m.send_time FROM messages m WHERE m.room_id = c.room_id ORDER BY m.id DESC LIMIT 1), r.created_at),
       (SELECT COUNT(*) FROM messages m WHERE m.room_id = c.room_id AND m.id > c.last_read_msg_id AND m.from_uid <> c.uid),
       c.created_at, c.updated_at
FROM conversations c
JOIN rooms r ON r.id = c.room_id
JOIN room_members rm ON rm.room_id = c.room_id AND rm.uid = c.uid
LEFT JOIN room_members pm ON r.type = 2 AND pm.room_id = c.room_id AND pm.uid <> c.uid
LEFT JOIN users pu ON pu.uid = pm.uid
WHERE c.uid = ?
ORDER BY c.top DESC, 18 DESC, c.room_id)sql");
    q.bind(1, uid);
    std::vector<ConversationRow> rows;
    while (q.executeStep()) {
        ConversationRow row;
        row.id = q.getColumn(0).getInt64();
        row.room_id = q.getColumn(1).getInt64();
        row.room_type = q.getColumn(2).getInt();
        row.room_name = q.getColumn(3).getString();
        row.room_avatar = q.getColumn(4).getString();
        row.hide = q.getColumn(5).getInt() != 0;
        row.top = q.getColumn(6).getInt() != 0;
        row.mute = q.getColumn(7).getInt();
        row.shield = q.getColumn(8).getInt() != 0;
        row.remark = q.getColumn(9).getString();
        row.my_name = q.getColumn(10).getString();
        // Left unset for a group, so callers can tell no peer from a peer with empty fields.
        if (!q.getColumn(11).isNull()) row.peer_uid = q.getColumn(11).getString();
        row.peer_account = text_or_empty(q.getColumn(12));
        row.peer_name = text_or_empty(q.getColumn(13));
        row.peer_avatar = text_or_empty(q.getColumn(14));
        // A room without messages leaves last_type and last_body unset.
        if (!q.getColumn(15).isNull()) row.last_type = q.getColumn(15).getInt();
        if (!q.getColumn(16).isNull()) row.last_body = q.getColumn(16).getString();
        // Index 17 here is the 18 of ORDER BY, as getColumn counts from 0. Inserting a column
        // ahead of it means changing both.
        row.active_time = q.getColumn(17).getInt64();
        row.unread = q.getColumn(18).getInt64();
        row.created_at = q.getColumn(19).getInt64();
        row.updated_at = q.getColumn(20).getInt64();
        rows.push_back(std::move(row));
    }
    return rows;
}

void set_conversation_hidden(SQLite::Database& db, const std::string& uid, std::int64_t room_id, bool hide,
                             std::int64_t now_ms) {
    // If the user is not in the room, this adds no row for it, so without an older row the update
    // below changes nothing.
    ensure_conversations(db, uid, now_ms);
    execute(db, "UPDATE conversations SET hide = ?, updated_at = ? WHERE uid = ? AND room_id = ?", hide ? 1 : 0, now_ms,
            uid, room_id);
}

void mark_conversation_read(SQLite::Database& db, const std::string& uid, std::int64_t room_id, std::int64_t now_ms) {
    ensure_conversations(db, uid, now_ms);
    // The two-argument MAX keeps the mark from moving back, for example when the newest messages
    // were deleted: a mark of 50 stays 50 if the highest id left is 48. COALESCE is needed because
    // MAX with a NULL argument yields NULL.
    execute(db, R"sql(
UPDATE conversations SET updated_at = ?3,
    last_read_msg_id = MAX(last_read_msg_id, COALESCE((SELECT MAX(m.id) FROM messages m WHERE m.room_id = ?2), 0))
WHERE uid = ?1 AND room_id = ?2)sql",
            uid, room_id, now_ms);
}

// No value means that the room does not exist; ensure_large_group uses this as its existence test.
std::optional<int> room_type(SQLite::Database& db, std::int64_t room_id) {
    SQLite::Statement q(db, "SELECT type FROM rooms WHERE id = ?");
    q.bind(1, room_id);
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getInt();
}

std::vector<MemberRow> room_members_of(SQLite::Database& db, std::int64_t room_id) {
    // States '5' and '6' both come out as state '6' with status 2, offline, so a reader cannot
    // tell them apart or see the real presence. friends_of repeats the same two CASE expressions,
    // and a change has to go into both. A member without a presence row counts as offline, last
    // active when the account was created.
    SQLite::Statement q(db, R"sql(
SELECT rm.uid, u.account, rm.my_name,
       CASE WHEN s.state_id IN ('5', '6') THEN 2 ELSE COALESCE(p.active_status, 2) END, rm.role, COALESCE(p.loc_place, ''),
       COALESCE(p.last_opt_time, u.created_at), rm.joined_at, u.name, u.avatar,
       CASE WHEN s.state_id IN ('5', '6') THEN '6' ELSE s.state_id END
FROM room_members rm
JOIN users u ON u.uid = rm.uid
LEFT JOIN user_presence p ON p.uid = rm.uid
LEFT JOIN user_states s ON s.uid = rm.uid
WHERE rm.room_id = ?
ORDER BY rm.uid DESC)sql");
    q.bind(1, room_id);
    std::vector<MemberRow> rows;
    while (q.executeStep()) {
        MemberRow m;
        m.uid = q.getColumn(0).getString();
        m.account = q.getColumn(1).getString();
        m.my_name = q.getColumn(2).getString();
        m.active_status = q.getColumn(3).getInt();
        m.role = q.getColumn(4).getInt();
        m.loc_place = q.getColumn(5).getString();
        m.last_opt_time = q.getColumn(6).getInt64();
        m.joined_at = q.getColumn(7).getInt64();
        m.name = q.getColumn(8).getString();
        m.avatar = q.getColumn(9).getString();
        // Stays unset for a member who has chosen no state.
        if (!q.getColumn(10).isNull()) m.user_state_id = q.getColumn(10).getString();
        rows.push_back(std::move(m));
    }
    return rows;
}

void set_my_room_info(SQLite::Database& db, std::int64_t room_id, const std::string& uid, const std::string& my_name,
                      const std::string& remark, std::int64_t now_ms) {
    // The nickname belongs to the membership, while the remark below is stored in the user's own
    // conversation row.
    execute(db, "UPDATE room_members SET my_name = ? WHERE room_id = ? AND uid = ?", my_name, room_id, uid);
    ensure_conversations(db, uid, now_ms);
    execute(db, "UPDATE conversations SET remark = ?, updated_at = ? WHERE uid = ? AND room_id = ?", remark, now_ms, uid,
            room_id);
}

std::vector<GroupRow> groups_of(SQLite::Database& db, const std::string& uid, std::int64_t offset, std::int64_t limit) {
    // The LEFT JOIN keeps groups that have no conversation row yet, with an empty remark. The
    // order by room id is fixed, so pages taken by offset do not shift when a group becomes
    // active.
    SQLite::Statement q(db, R"sql(
SELECT r.id, r.name, r.avatar, COALESCE(c.remark, '')
FROM room_members rm
JOIN rooms r ON r.id = rm.room_id AND r.type = 1
LEFT JOIN conversations c ON c.uid = rm.uid AND c.room_id = rm.room_id
WHERE rm.uid = ?
ORDER BY r.id LIMIT ? OFFSET ?)sql");
    // The values follow the order of the placeholders, so limit comes before offset, the reverse
    // of the parameter list.
    bind_all(q, uid, limit, offset);
    std::vector<GroupRow> rows;
    while (q.executeStep()) {
        rows.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                        q.getColumn(3).getString()});
    }
    return rows;
}

std::int64_t count_groups(SQLite::Database& db, const std::string& uid) {
    SQLite::Statement q(db, "SELECT COUNT(*) FROM room_members rm JOIN rooms r ON r.id = rm.room_id AND r.type = 1 WHERE rm.uid = ?");
    q.bind(1, uid);
    // COUNT without GROUP BY yields one row even when nothing matches, so the result needs no
    // check.
    q.executeStep();
    return q.getColumn(0).getInt64();
}

// Pages by key instead of offset: the caller passes the last uid of the previous page and gets the
// ones after it. Friends added or removed on earlier pages therefore neither repeat nor skip a
// row.
std::vector<FriendRow> friends_of(SQLite::Database& db, const std::string& uid, const std::string& after_uid,
                                  std::int64_t limit) {
    // A friendship is one row with the user on either side, so the CASE picks the other side. The
    // reused ?1 is bound once for all its places.
    SQLite::Statement q(db, R"sql(
SELECT u.uid, u.account, u.name, u.avatar, f.room_id,
       CASE WHEN s.state_id IN ('5', '6') THEN 2 ELSE COALESCE(p.active_status, 2) END,
       COALESCE(p.last_opt_time, u.created_at), COALESCE(c.remark, ''),
       CASE WHEN s.state_id IN ('5', '6') THEN '6' ELSE s.state_id END
FROM friendships f
JOIN users u ON u.uid = CASE WHEN f.uid_a = ?1 THEN f.uid_b ELSE f.uid_a END
LEFT JOIN user_presence p ON p.uid = u.uid
LEFT JOIN user_states s ON s.uid = u.uid
LEFT JOIN conversations c ON c.uid = ?1 AND c.room_id = f.room_id
WHERE (f.uid_a = ?1 OR f.uid_b = ?1) AND u.uid > ?2
ORDER BY u.uid LIMIT ?3)sql");
    bind_all(q, uid, after_uid, limit);
    std::vector<FriendRow> rows;
    while (q.executeStep()) {
        FriendRow f{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                    q.getColumn(3).getString(), q.getColumn(4).getInt64(), q.getColumn(5).getInt(),
                    q.getColumn(6).getInt64(), q.getColumn(7).getString(), std::nullopt};
        if (!q.getColumn(8).isNull()) f.user_state_id = q.getColumn(8).getString();
        rows.push_back(std::move(f));
    }
    return rows;
}

std::int64_t count_friends(SQLite::Database& db, const std::string& uid) {
    // Looks at both sides, as friends_of does, because a pair is stored once.
    SQLite::Statement q(db, "SELECT COUNT(*) FROM friendships WHERE uid_a = ?1 OR uid_b = ?1");
    q.bind(1, uid);
    q.executeStep();
    return q.getColumn(0).getInt64();
}

// Expects the demo rooms, members and messages to be loaded already, since most steps here only
// update rows.
void load_conversation_demo(SQLite::Database& db, std::int64_t now_ms) {
    struct Presence {
        const char* uid;
        int active_status;
        std::int64_t minutes_ago;
        const char* place;
    };
    // carol and dave were last active at the same moment: member pages meet equal times.
    const Presence presence[] = {
        {"10001", 1, 1, "上海"}, {"10002", 1, 5, "北京"}, {"10003", 2, 90, "杭州"},
        {"10004", 2, 90, "深圳"}, {"10005", 1, 30, "成都"},
    };
    // OR REPLACE makes the times relative to the latest load: 90 minutes is 5,400,000 ms before
    // now_ms.
    for (const auto& p : presence) {
        execute(db, "INSERT OR REPLACE INTO user_presence (uid, active_status, last_opt_time, loc_place) VALUES (?, ?, ?, ?)",
                p.uid, p.active_status, now_ms - p.minutes_ago * kMinute, p.place);
    }
    // Every role occurs in 30001: alice owns it, carol helps run it.
    execute(db, "UPDATE room_members SET role = 2 WHERE room_id = 30001 AND uid = '10003'");
    execute(db, "UPDATE room_members SET role = 2 WHERE room_id = 30002 AND uid = '10005'");
    execute(db, "UPDATE room_members SET my_name = '博文' WHERE room_id = 30001 AND uid = '10002'");
    execute(db, "UPDATE room_members SET my_name = '徒步队长' WHERE room_id = 30002 AND uid = '10002'");

    // Has to come before the updates below, which need the rows to exist, and before set_unread,
    // because new rows start fully read.
    for (const auto& account : demo_accounts()) ensure_conversations(db, account.uid, now_ms);
    execute(db, "UPDATE conversations SET top = 1 WHERE uid = '10001' AND room_id = 30001");
    execute(db, "UPDATE conversations SET mute = 1 WHERE uid = '10002' AND room_id = 30002");
    execute(db, "UPDATE conversations SET remark = '开发组' WHERE uid = '10001' AND room_id = 30001");
    set_unread(db, "10001", 20001, 2);
    set_unread(db, "10001", 30001, 4);
    set_unread(db, "10002", 30002, 3);
    set_unread(db, "10003", 20005, 1);
}

// Here count is the total the first demo account should end up with, not the number to add: with 7
// conversations and a count of 10, three are made.
std::size_t top_up_generated_conversations(Database& db, std::size_t count, std::int64_t now_ms) {
    std::size_t added = 0;
    db.write([&](SQLite::Database& c) {
        const std::string& uid = demo_accounts().front().uid;
        // Brings in the account's real rooms first, so that they count towards the total.
        ensure_conversations(c, uid, now_ms);
        SQLite::Statement have(c, "SELECT COUNT(*) FROM conversations WHERE uid = ?");
        have.bind(1, uid);
        have.executeStep();
        const auto existing = static_cast<std::size_t>(have.getColumn(0).getInt64());
        // Also protects the loop bound: count - existing is unsigned and would wrap to a huge
        // number if existing were larger.
        if (existing >= count) return;

        SQLite::Statement next(c, "SELECT COALESCE(MAX(id), 0) FROM rooms WHERE id >= ?");
        next.bind(1, kFirstGeneratedRoom);
        next.executeStep();
        // Continues after the highest id in use, 1000003 after 1000002. With no such room the
        // query gives 0, and max picks the base.
        std::int64_t room = std::max(kFirstGeneratedRoom, next.getColumn(0).getInt64() + 1);
        SQLite::Statement room_q(c, "INSERT INTO rooms (id, type, name, avatar, owner_uid, created_at) VALUES (?, 1, ?, '', ?, ?)");
        SQLite::Statement member_q(c, "INSERT INTO room_members (room_id, uid, role, joined_at) VALUES (?, ?, 1, ?)");
        SQLite::Statement conv_q(c, "INSERT INTO conversations (uid, room_id, created_at, updated_at) VALUES (?, ?, ?, ?)");
        for (; added < count - existing; ++added, ++room) {
            // Spread over the last weeks, one minute apart.
            const std::int64_t t = now_ms - static_cast<std::int64_t>(added) * kMinute;
            bind_all(room_q, room, "压测群 " + std::to_string(room - kFirstGeneratedRoom + 1), uid, t);
            room_q.exec();
            // SQLite refuses new bindings on a statement that has run and not been reset, so the
            // next round depends on this.
            room_q.reset();
            bind_all(member_q, room, uid, t);
            member_q.exec();
            member_q.reset();
            bind_all(conv_q, uid, room, t, t);
            conv_q.exec();
            conv_q.reset();
        }
    });
    return added;
}

// Grows one group to the owner plus the given number of generated members. A group that is already
// larger is left alone.
std::size_t ensure_large_group(Database& db, std::size_t members, std::int64_t now_ms) {
    std::size_t added = 0;
    db.write([&](SQLite::Database& c) {
        const std::string& owner = demo_accounts().front().uid;
        // The owner joins only when the room is created, as the one member with role 1.
        if (!room_type(c, kLargeGroupRoom)) {
            insert_room(c, kLargeGroupRoom, kGroupRoom, "Veko 大群", "", owner, now_ms);
            add_room_member(c, kLargeGroupRoom, owner, 1, now_ms);
        }
        // The members besides the owner are the generated ones, numbered from 0.
        SQLite::Statement have(c, "SELECT COUNT(*) - 1 FROM room_members WHERE room_id = ?");
        // The count doubles as the number of the next member: with the owner and 40 others it
        // gives 40, and the loop goes on with uid 2000040.
        have.bind(1, kLargeGroupRoom);
        have.executeStep();
        const auto existing = static_cast<std::size_t>(have.getColumn(0).getInt64());
        if (existing >= members) return;
        // OR IGNORE reuses a user who already exists, for instance one who has left the group.
        SQLite::Statement user_q(c, "INSERT OR IGNORE INTO users (uid, account, name, password_hash, created_at) VALUES (?, ?, ?, ?, ?)");
        SQLite::Statement presence_q(c, "INSERT OR REPLACE INTO user_presence (uid, active_status, last_opt_time, loc_place) VALUES (?, ?, ?, '')");
        SQLite::Statement member_q(c, "INSERT OR IGNORE INTO room_members (room_id, uid, role, joined_at) VALUES (?, ?, ?, ?)");
        for (std::size_t i = existing; i < members; ++i) {
            const std::string uid = std::to_string(kFirstGeneratedMemberUid + static_cast<std::int64_t>(i));
            bind_all(user_q, uid, "member" + std::to_string(i), "成员 " + std::to_string(i + 1), kNoPassword, now_ms);
            user_q.exec();
            user_q.reset();
            // Every ten members share one activity time; every third is online.
            bind_all(presence_q, uid, i % 3 == 0 ? 1 : 2, now_ms - static_cast<std::int64_t>(i / 10) * kMinute);
            presence_q.exec();
            presence_q.reset();
            // The first five get role 2, the rest role 3. As i is the member's overall number, a
            // later top-up adds no further role 2.
            bind_all(member_q, kLargeGroupRoom, uid, i < 5 ? 2 : 3, now_ms);
            member_q.exec();
            member_q.reset();
            ++added;
        }
    });
    return added;
}

// Tops up the first demo account to the given total of friends, the ones from the demo data
// included. Each new friend gets a user, a presence, a friendship and a hidden conversation.
std::size_t top_up_generated_friends(Database& db, std::size_t count, std::int64_t now_ms) {
    std::size_t added = 0;
    db.write([&](SQLite::Database& c) {
        const std::string& uid = demo_accounts().front().uid;
        const auto existing = static_cast<std::size_t>(count_friends(c, uid));
        if (existing >= count) return;
        // Adding 0 turns the text uid into a number. As text, '999' would sort above '3000000' and
        // the maximum would be wrong.
        SQLite::Statement next(c, "SELECT COALESCE(MAX(uid + 0), 0) FROM users WHERE uid + 0 >= ?");
        next.bind(1, kFirstGeneratedFriendUid);
        next.executeStep();
        std::int64_t friend_uid = std::max(kFirstGeneratedFriendUid, next.getColumn(0).getInt64() + 1);
        SQLite::Statement user_q(c, "INSERT INTO users (uid, account, name, password_hash, created_at) VALUES (?, ?, ?, ?, ?)");
        SQLite::Statement presence_q(c, "INSERT OR REPLACE INTO user_presence (uid, active_status, last_opt_time, loc_place) VALUES (?, ?, ?, '')");
        // Hidden, so the conversation list stays the one --contacts asks for.
        SQLite::Statement conv_q(c, "INSERT INTO conversations (uid, room_id, hide, created_at, updated_at) VALUES (?, ?, 1, ?, ?)");
        for (; added < count - existing; ++added, ++friend_uid) {
            // One number ties the parts together: friend 7 has uid 3000007, room 5000007 and
            // account friend7, while the displayed name counts from 1 and ends in 8.
            const std::int64_t n = friend_uid - kFirstGeneratedFriendUid;
            const std::string other = std::to_string(friend_uid);
            const std::int64_t room = kFirstGeneratedFriendRoom + n;
            bind_all(user_q, other, "friend" + std::to_string(n), "好友 " + std::to_string(n + 1), kNoPassword, now_ms);
            user_q.exec();
            user_q.reset();
            // Every fourth friend is online.
            bind_all(presence_q, other, n % 4 == 0 ? 1 : 2, now_ms - n * kMinute);
            presence_q.exec();
            presence_q.reset();
            add_friendship(c, uid, other, room, now_ms);
            // This row is for the demo account's side only; ensure_conversations can add the
            // friend's side if it is ever needed.
            bind_all(conv_q, uid, room, now_ms, now_ms);
            conv_q.exec();
            conv_q.reset();
        }
    });
    return added;
}

}  // namespace veko::devserver::store
