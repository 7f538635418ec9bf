#pragma once
// Accounts, friendships and rooms.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace veko::devserver::store {

struct User {
    std::string uid;
    std::string account;
    std::string name;
    std::string avatar;
    std::string email;
    int sex = 0;  // 0 unknown, 1 male, 2 female
    std::string resume;
    std::string password_hash;
};

// By account name or e-mail address, compared exactly.
std::optional<User> find_user_by_login(SQLite::Database& db, const std::string& login);
std::optional<User> find_user(SQLite::Database& db, const std::string& uid);
void insert_user(SQLite::Database& db, const User& user, std::int64_t now_ms);
void set_password_hash(SQLite::Database& db, const std::string& uid, const std::string& hash);

// Room type numbers as clients see them.
inline constexpr int kGroupRoom = 1;
inline constexpr int kPrivateRoom = 2;

std::int64_t insert_room(SQLite::Database& db, std::int64_t id, int type, const std::string& name,
                         const std::string& avatar, const std::optional<std::string>& owner_uid, std::int64_t now_ms);
void add_room_member(SQLite::Database& db, std::int64_t room_id, const std::string& uid, int role,
                     std::int64_t now_ms);
bool is_room_member(SQLite::Database& db, std::int64_t room_id, const std::string& uid);
bool room_exists(SQLite::Database& db, std::int64_t room_id);

// Makes two users friends with a private room of their own; returns the room id.
std::int64_t add_friendship(SQLite::Database& db, const std::string& uid_a, const std::string& uid_b,
                            std::int64_t room_id, std::int64_t now_ms);

}  // namespace veko::devserver::store
