/*
 * Reads and writes users, rooms, memberships and friendships, mostly with one statement per
 * function. Lookups give an empty optional or false when nothing matches, while an insert that
 * breaks a constraint throws. add_friendship builds on the room and member inserts, and as no
 * function here opens a transaction, a caller that needs its several writes to stand or fall
 * together must hold one.
 */
#include "store/users.h"

#include "store/sql.h"


namespace veko::devserver::store {
namespace {

// read_user takes the columns by position, so a change in this order must be made there too.
constexpr const char* kUserColumns = "uid, account, name, avatar, email, sex, resume, password_hash";

User read_user(SQLite::Statement& q) {
    User u;
    u.uid = q.getColumn(0).getString();
    u.account = q.getColumn(1).getString();
    u.name = q.getColumn(2).getString();
    u.avatar = q.getColumn(3).getString();
    u.email = q.getColumn(4).getString();
    u.sex = q.getColumn(5).getInt();
    u.resume = q.getColumn(6).getString();
    u.password_hash = q.getColumn(7).getString();
    return u;
}

}  // namespace

std::optional<User> find_user_by_login(SQLite::Database& db, const std::string& login) {
    // A login may be one user's account and another's e-mail; the comparison in ORDER BY yields 1
    // for the account match and 0 otherwise, so the account wins.
    SQLite::Statement q(db, std::string("SELECT ") + kUserColumns +
                                " FROM users WHERE account = ?1 OR (email <> '' AND email = ?1) ORDER BY account = ?1 DESC LIMIT 1");
    q.bind(1, login);
    if (!q.executeStep()) return std::nullopt;
    return read_user(q);
}

std::optional<User> find_user(SQLite::Database& db, const std::string& uid) {
    SQLite::Statement q(db, std::string("SELECT ") + kUserColumns + " FROM users WHERE uid = ?");
    q.bind(1, uid);
    if (!q.executeStep()) return std::nullopt;
    return read_user(q);
}

void insert_user(SQLite::Database& db, const User& user, std::int64_t now_ms) {
    execute(db,
            "INSERT INTO users (uid, account, name, avatar, email, sex, resume, password_hash, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            user.uid, user.account, user.name, user.avatar, user.email, user.sex, user.resume, user.password_hash,
            now_ms);
}

// An unknown uid changes no row and is not reported.
void set_password_hash(SQLite::Database& db, const std::string& uid, const std::string& hash) {
    execute(db, "UPDATE users SET password_hash = ? WHERE uid = ?", hash, uid);
}

std::int64_t insert_room(SQLite::Database& db, std::int64_t id, int type, const std::string& name,
                         const std::string& avatar, const std::optional<std::string>& owner_uid, std::int64_t now_ms) {
    execute(db, "INSERT INTO rooms (id, type, name, avatar, owner_uid, created_at) VALUES (?, ?, ?, ?, ?, ?)", id, type,
            name, avatar, owner_uid, now_ms);
    return id;
}

void add_room_member(SQLite::Database& db, std::int64_t room_id, const std::string& uid, int role,
                     std::int64_t now_ms) {
    // Adding an existing member again is ignored: the stored role and joined_at stay, so this
    // cannot be used to change a role.
    execute(db, "INSERT OR IGNORE INTO room_members (room_id, uid, role, joined_at) VALUES (?, ?, ?, ?)", room_id, uid,
            role, now_ms);
}

bool is_room_member(SQLite::Database& db, std::int64_t room_id, const std::string& uid) {
    SQLite::Statement q(db, "SELECT 1 FROM room_members WHERE room_id = ? AND uid = ?");
    bind_all(q, room_id, uid);
    return q.executeStep();
}

bool room_exists(SQLite::Database& db, std::int64_t room_id) {
    SQLite::Statement q(db, "SELECT 1 FROM rooms WHERE id = ?");
    q.bind(1, room_id);
    return q.executeStep();
}

std::int64_t add_friendship(SQLite::Database& db, const std::string& uid_a, const std::string& uid_b,
                            std::int64_t room_id, std::int64_t now_ms) {
    // The table's CHECK demands the smaller uid first, compared as text, so the callers may pass
    // the two in either order.
    const std::string& first = uid_a < uid_b ? uid_a : uid_b;
    const std::string& second = uid_a < uid_b ? uid_b : uid_a;
    // The room comes first because the member and friendship rows refer to it. A room_id already
    // in use throws here, before anything else is written.
    insert_room(db, room_id, kPrivateRoom, "", "", std::nullopt, now_ms);
    add_room_member(db, room_id, first, 3, now_ms);
    add_room_member(db, room_id, second, 3, now_ms);
    execute(db, "INSERT INTO friendships (uid_a, uid_b, room_id, created_at) VALUES (?, ?, ?, ?)", first, second, room_id,
            now_ms);
    return room_id;
}

}  // namespace veko::devserver::store
