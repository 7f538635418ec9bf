#pragma once
// Friend and group requests with the notices they leave, announcements, blocks, chosen online
// states, e-mail codes and picture codes: the state behind adding people, running groups and
// creating accounts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace veko::devserver::store {

void create_social_schema(SQLite::Database& db);

// Request kinds as clients see them.
inline constexpr int kFriendApply = 1;
inline constexpr int kGroupApply = 2;

// Request states.
inline constexpr int kApplyPending = 0;
inline constexpr int kApplyAgreed = 1;
inline constexpr int kApplyRefused = 2;

// Member roles.
inline constexpr int kOwner = 1;
inline constexpr int kAdmin = 2;
inline constexpr int kMember = 3;

// The user's role in the room, none when not a member.
std::optional<int> member_role(SQLite::Database& db, std::int64_t room_id, const std::string& uid);
std::vector<std::string> member_uids(SQLite::Database& db, std::int64_t room_id);
// Members online in a room as others see them (hidden and offline states do not count).
std::int64_t online_count(SQLite::Database& db, std::int64_t room_id);
bool are_friends(SQLite::Database& db, const std::string& a, const std::string& b);
// The private room of two friends.
std::optional<std::int64_t> friend_room(SQLite::Database& db, const std::string& a, const std::string& b);
std::vector<std::string> friend_uids(SQLite::Database& db, const std::string& uid);
// Whether `uid` has blocked `other`.
bool has_blocked(SQLite::Database& db, const std::string& uid, const std::string& other);

std::int64_t next_room_id(SQLite::Database& db);
std::string next_user_uid(SQLite::Database& db);

// The online state a user chose ("1" when none).
std::string chosen_state(SQLite::Database& db, const std::string& uid);
// States that show the user as offline to others.
bool state_hides_presence(const std::string& state_id);

// Unread notices of the user: friend-request ones and group ones.
struct UnreadNotices {
    std::int64_t friends = 0;
    std::int64_t groups = 0;
};
UnreadNotices unread_notices(SQLite::Database& db, const std::string& uid);

}  // namespace veko::devserver::store
