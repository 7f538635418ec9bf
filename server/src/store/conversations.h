#pragma once
// Conversations, room members and friends as each user sees them: the conversation list with its
// per-user flags (hidden, pinned, muted, blocked, remark, read position), the members of a group
// with their presence, the user's own name in a group, the user's group rooms and friends. Also
// the demo flavour of these and the generated data for benchmarks.

#include "store/database.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace veko::devserver::store {

// One entry of a user's conversation list.
struct ConversationRow {
    std::int64_t id = 0;
    std::int64_t room_id = 0;
    int room_type = 0;
    std::string room_name;
    std::string room_avatar;
    bool hide = false;
    bool top = false;
    int mute = 0;  // notification mode: 0 alert, 1 silent, 2 blocked
    bool shield = false;
    std::string remark;
    std::string my_name;             // the user's own name in a group
    std::optional<std::string> peer_uid;  // the other member of a one-to-one room
    std::string peer_account;
    std::string peer_name;
    std::string peer_avatar;
    std::optional<int> last_type;    // the newest message of the room
    std::optional<std::string> last_body;
    std::int64_t active_time = 0;    // its send time, else the room's creation
    std::int64_t unread = 0;         // messages of others after the read position
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

// Adds a conversation for every room of `uid` that has none yet (read up to the room's newest
// message). Needs a write transaction.
void ensure_conversations(SQLite::Database& db, const std::string& uid, std::int64_t now_ms);
// Pinned first, then the most recently active.
std::vector<ConversationRow> list_conversations(SQLite::Database& db, const std::string& uid);
// Sets the hidden flag of the user's conversation of the room (created when missing).
void set_conversation_hidden(SQLite::Database& db, const std::string& uid, std::int64_t room_id, bool hide,
                             std::int64_t now_ms);

// Moves the user's read position in the room to its newest message (created when missing).
void mark_conversation_read(SQLite::Database& db, const std::string& uid, std::int64_t room_id, std::int64_t now_ms);

// The type of the room (kGroupRoom, kPrivateRoom), none when there is no such room.
std::optional<int> room_type(SQLite::Database& db, std::int64_t room_id);

struct MemberRow {
    std::string uid;
    std::string account;
    std::string my_name;
    int active_status = 2;  // 1 online, 2 offline
    int role = 3;           // 1 owner, 2 admin, 3 member
    std::string loc_place;
    std::int64_t last_opt_time = 0;
    std::int64_t joined_at = 0;
    std::string name;
    std::string avatar;
    std::optional<std::string> user_state_id;  // the online state the member chose
};
// In the server's own order (newest uid first); clients sort for display.
std::vector<MemberRow> room_members_of(SQLite::Database& db, std::int64_t room_id);

// The user's name in the group and remark on it.
void set_my_room_info(SQLite::Database& db, std::int64_t room_id, const std::string& uid, const std::string& my_name,
                      const std::string& remark, std::int64_t now_ms);

struct GroupRow {
    std::int64_t room_id = 0;
    std::string name;
    std::string avatar;
    std::string remark;  // the user's remark on it
};
// The user's group rooms by room id, `offset` rows skipped.
std::vector<GroupRow> groups_of(SQLite::Database& db, const std::string& uid, std::int64_t offset, std::int64_t limit);
std::int64_t count_groups(SQLite::Database& db, const std::string& uid);

struct FriendRow {
    std::string uid;
    std::string account;
    std::string name;
    std::string avatar;
    std::int64_t room_id = 0;
    int active_status = 2;
    std::int64_t last_opt_time = 0;
    std::string remark;  // the user's remark on the friend
    std::optional<std::string> user_state_id;
};
// The user's friends by uid, those after `after_uid` (all when empty).
std::vector<FriendRow> friends_of(SQLite::Database& db, const std::string& uid, const std::string& after_uid,
                                  std::int64_t limit);
std::int64_t count_friends(SQLite::Database& db, const std::string& uid);

// The demo's presence, roles, group names and read positions (inside the demo load).
void load_conversation_demo(SQLite::Database& db, std::int64_t now_ms);

// Benchmark data for the first demo account, added once per state file: `count` conversations in
// all (generated group rooms of which it is the only member), and a group of `members` generated
// members (plus it, the owner). Each returns how many rooms or members it added.
std::size_t top_up_generated_conversations(Database& db, std::size_t count, std::int64_t now_ms);
std::size_t ensure_large_group(Database& db, std::size_t members, std::int64_t now_ms);
// `count` friends in all for the first demo account: generated users, each with its one-to-one
// room; answers how many it added.
std::size_t top_up_generated_friends(Database& db, std::size_t count, std::int64_t now_ms);

// The room id of the generated large group.
inline constexpr std::int64_t kLargeGroupRoom = 39999;

}  // namespace veko::devserver::store
