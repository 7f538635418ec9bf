/*
 * Checks request fields and permissions, shapes user and notice data, and holds back pushes until
 * a database change is final. A handler typically validates the body first, then establishes the
 * caller's role, makes its changes on one connection, and sends the collected pushes last. The
 * checking helpers throw ApiError instead of returning a failure, so code after them can rely on
 * the result. The database helpers open no transaction of their own: they take part in whatever
 * the caller has open on that connection.
 */
#pragma once
// Helpers shared by the endpoints of friends, groups, announcements, profiles and accounts.

#include "api/api_error.h"
#include "api/envelope.h"
#include "api/fields.h"
#include "routes/routes.h"
#include "store/conversations.h"
#include "store/social.h"
#include "store/sql.h"
#include "store/users.h"

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <string>
#include <vector>

namespace veko::devserver::routes::social {

using api::Json;
using OJson = nlohmann::ordered_json;

// A group room and the caller's role in it; 404 when there is no such group, 403 for a non-member.
inline int require_group_role(SQLite::Database& db, std::int64_t room_id, const std::string& uid) {
    // The room is checked before the membership, so a missing room or one of another type gives
    // 404 even to a caller who belongs to it.
    auto type = store::room_type(db, room_id);
    if (!type || *type != store::kGroupRoom) throw api::ApiError(api::code::kNotFound, "群聊不存在: " + std::to_string(room_id));
    auto role = store::member_role(db, room_id, uid);
    if (!role) throw api::ApiError(api::code::kForbidden, "你不是该群成员");
    return *role;
}

inline void require_manager(int role) {
    if (role != store::kOwner && role != store::kAdmin) throw api::ApiError(api::code::kForbidden, "只有群主和管理员可以这样做");
}

inline std::int64_t required_id(const Json& body, const char* key) {
    // Zero and negative ids are refused with the same error as a missing one, so callers can use
    // the result as a row id directly.
    auto id = api::optional_id(body, key);
    if (!id || *id <= 0) throw api::ApiError(api::code::kBadRequest, std::string("missing field `") + key + "`");
    return *id;
}

// A list of uids (texts or numbers), at least one, without repeats.
inline std::vector<std::string> required_uids(const Json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_array() || it->empty())
        throw api::ApiError(api::code::kBadRequest, std::string("missing field `") + key + "`");
    std::vector<std::string> out;
    for (const auto& v : *it) {
        std::string uid;
        if (v.is_string()) uid = v.get<std::string>();
        else if (v.is_number_integer()) uid = std::to_string(v.get<std::int64_t>());
        else throw api::ApiError(api::code::kBadRequest, std::string("invalid type for field `") + key + "`: expected uids");
        if (uid.empty()) throw api::ApiError(api::code::kBadRequest, std::string("empty uid in `") + key + "`");
        // Repeats are found after numbers have become text, so [7, "7", "8"] gives "7" and "8".
        // The order of first appearance is kept.
        bool seen = false;
        for (const auto& o : out) seen = seen || o == uid;
        if (!seen) out.push_back(uid);
    }
    return out;
}

// A text of at most `max` characters (UTF-8 code points), trimmed; `what` names it in errors.
inline std::string bounded_text(const std::string& text, std::size_t max, const std::string& what) {
    std::size_t begin = text.find_first_not_of(" \t\r\n");
    std::size_t end = text.find_last_not_of(" \t\r\n");
    // Text of nothing but blanks gives an empty string and no error, so a caller that needs
    // content must check for that itself.
    std::string trimmed = begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
    std::size_t chars = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is one for each
    // code point: "é你" has 2 + 3 bytes and counts as 2. Exactly `max` characters are still
    // accepted.
    for (unsigned char c : trimmed) chars += (c & 0xC0) != 0x80;
    if (chars > max) throw api::ApiError(api::code::kBadRequest, what + "不能超过 " + std::to_string(max) + " 个字");
    return trimmed;
}

inline OJson user_brief(const store::User& u) {
    return OJson{{"uid", u.uid}, {"account", u.account}, {"name", u.name}, {"avatar", u.avatar}};
}

inline store::User require_user(SQLite::Database& db, const std::string& uid) {
    auto user = store::find_user(db, uid);
    if (!user) throw api::ApiError(api::code::kNotFound, "用户不存在: " + uid);
    return *user;
}

// Pushes collected inside a transaction and sent after its commit, so that what a push announces
// is what the server answers from then on.
class Outbox {
public:
    void add(std::vector<std::string> uids, std::string type, std::string data_json) {
        items_.push_back({std::move(uids), std::move(type), std::move(data_json)});
    }
    void add(const std::string& uid, std::string type, std::string data_json) {
        add(std::vector<std::string>{uid}, std::move(type), std::move(data_json));
    }
    // Sends in the order of the add calls and keeps the items, so a second call would push them
    // again. If the transaction throws before this is reached, nothing is announced.
    void send(ws::Push& push) const {
        for (const auto& item : items_) push.to_users(item.uids, item.type, item.data);
    }

private:
    struct Item {
        std::vector<std::string> uids;
        std::string type;
        std::string data;
    };
    std::vector<Item> items_;
};

inline void add_notice(SQLite::Database& db, const std::string& to, int type, int event,
                       std::optional<std::int64_t> apply_id, const std::string& sender,
                       std::optional<std::int64_t> room_id, const std::string& content, std::int64_t now) {
    store::execute(db,
                   "INSERT INTO notices (uid, type, event, apply_id, sender_uid, room_id, content, created_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   to, type, event, apply_id, sender, room_id, content, now);
}

// Returns JSON as text, the form Outbox::add takes. The counts are those at the moment of the
// call, so it belongs after the change it should report.
inline std::string unread_json(SQLite::Database& db, const std::string& uid) {
    auto unread = store::unread_notices(db, uid);
    return OJson{{"unReadCount4Friend", unread.friends}, {"unReadCount4Group", unread.groups}}.dump();
}

using store::online_count;

inline std::int64_t member_count(SQLite::Database& db, std::int64_t room_id) {
    SQLite::Statement q(db, "SELECT COUNT(*) FROM room_members WHERE room_id = ?");
    q.bind(1, room_id);
    // COUNT(*) yields a row even when nothing matches, so the step needs no check and an unknown
    // room gives 0.
    q.executeStep();
    return q.getColumn(0).getInt64();
}

}  // namespace veko::devserver::routes::social
