// A user's own settings of a conversation (pin, notification mode, shield, removal), one
// conversation's record, read receipts of messages, and forwarding several messages as one record.

#include "api/api_error.h"
#include "api/fields.h"
#include "routes/contact_json.h"
#include "routes/query_params.h"
#include "routes/routes.h"
#include "store/conversations.h"
#include "store/messages.h"
#include "store/sql.h"
#include "store/users.h"
#include "ws/push.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <charconv>
#include <limits>
#include <set>

namespace veko::devserver::routes {
namespace {

using api::Json;
using OJson = nlohmann::ordered_json;

// Serves requests on a conversation and its messages for the signed-in user: each handler checks
// its input, does its database work in one s.db.write or s.db.read callback and answers with what
// the callback left in local variables. Work on rooms goes through require_member first, read
// receipts through visible_message, and a friend's conversation is found by the friendship row.
// The flag, mode and record paths call store::ensure_conversations before they touch the user's
// conversation row. Refusals are thrown as api::ApiError, also from inside a callback. Only
// forwarding pushes to other users, after its write callback has returned.
constexpr int kMergeType = 9;
// Counted before duplicates are dropped: 101 copies of one id are refused although they name a
// single message. kMaxForwardRooms is applied the same way.
constexpr std::size_t kMaxMergedMessages = 100;
constexpr std::size_t kMaxForwardRooms = 9;
// Applied once the whole list is parsed, so a malformed id is reported ahead of too many ids.
constexpr std::size_t kMaxReadCountIds = 100;
constexpr std::int64_t kMaxReadPage = 100;
constexpr std::int64_t kMaxId = std::numeric_limits<std::int64_t>::max();

// Checks the request body only; whether the room exists and the user belongs to it is left to
// require_member.
std::int64_t room_of(const Json& body) {
    auto room_id = api::optional_id(body, "roomId");
    if (!room_id) throw api::ApiError(api::code::kBadRequest, "missing field `roomId`");
    return *room_id;
}

// The whole text must be one positive decimal number. from_chars accepts no leading space or plus
// sign and reports overflow in ec. "12x" yields 12 but stops before the x, so the end check
// refuses it; "0" and "-5" parse and fail the range test.
std::int64_t parse_id(std::string_view name, std::string_view text) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value <= 0)
        throw api::ApiError(api::code::kBadRequest, "invalid id in `" + std::string(name) + "`: " + std::string(text));
    return value;
}

// Has to run before any change, in the same callback as the work it guards. The order decides the
// answer: an unknown room is not found, an existing room without the user is forbidden.
void require_member(SQLite::Database& db, std::int64_t room_id, const std::string& uid) {
    if (!store::room_exists(db, room_id)) throw api::ApiError(api::code::kNotFound, "会话不存在: " + std::to_string(room_id));
    if (!store::is_room_member(db, room_id, uid)) throw api::ApiError(api::code::kForbidden, "你不是该会话的成员");
}

// The user's conversation of the room, as the conversation list shows it.
OJson conversation_record(SQLite::Database& db, const std::string& uid, std::int64_t room_id, std::int64_t now) {
    // In these files this call runs under s.db.write even for GET requests, so callers of
    // conversation_record must stay in a write callback.
    store::ensure_conversations(db, uid, now);
    // Picks the room out of the full list, so the record matches the list entry; the cost grows
    // with the number of the user's conversations.
    for (const auto& row : store::list_conversations(db, uid))
        if (row.room_id == room_id) return contact_json(row);
    throw api::ApiError(api::code::kNotFound, "会话不存在: " + std::to_string(room_id));
}

// Sets one of the user's own flags of a conversation; `column` is one of ours, never the client's.
http::Response set_flag(Services& s, api::Context& ctx, const char* column, const char* field) {
    const Json& body = ctx.body();
    const std::int64_t room_id = room_of(body);
    // The check below is for presence, not value: false is a valid setting, an absent field is
    // refused.
    auto value = api::optional_bool(body, field);
    if (!value) throw api::ApiError(api::code::kBadRequest, std::string("missing field `") + field + "`");
    s.db.write([&](SQLite::Database& db) {
        require_member(db, room_id, ctx.uid());
        // An UPDATE that matches no row changes nothing and raises no error, so the row has to be
        // there first.
        store::ensure_conversations(db, ctx.uid(), s.auth.now());
        // A column name cannot be bound as a parameter, so it is joined into the text; the values
        // are bound in the order flag, time, uid, room.
        const std::string sql = std::string("UPDATE conversations SET ") + column + " = ?, updated_at = ? WHERE uid = ? AND room_id = ?";
        store::execute(db, sql.c_str(), *value ? 1 : 0, s.auth.now(), ctx.uid(), room_id);
    });
    return api::success_response(Json(true));
}

// POST im/chat/notification {roomId, type}: the room's notification mode for the user, 0 alert,
// 1 receive silently, 2 block; the conversation record shows it as `muteNotification`.
http::Response set_notification(Services& s, api::Context& ctx) {
    const Json& body = ctx.body();
    const std::int64_t room_id = room_of(body);
    auto mode = api::optional_int(body, "type", 0, 2);
    // Mode 0 is a real choice, so this tests whether the optional is filled, not whether the
    // number is zero.
    if (!mode) throw api::ApiError(api::code::kBadRequest, "missing field `type`");
    s.db.write([&](SQLite::Database& db) {
        require_member(db, room_id, ctx.uid());
        store::ensure_conversations(db, ctx.uid(), s.auth.now());
        store::execute(db, "UPDATE conversations SET mute = ?, updated_at = ? WHERE uid = ? AND room_id = ?", *mode,
                       s.auth.now(), ctx.uid(), room_id);
    });
    return api::success_response(Json(true));
}

// DELETE im/chat/delete {roomId}: the conversation leaves the user's list until a message or the
// user opens it again; the room and its messages stay.
http::Response delete_conversation(Services& s, api::Context& ctx) {
    const std::int64_t room_id = room_of(ctx.body());
    s.db.write([&](SQLite::Database& db) {
        require_member(db, room_id, ctx.uid());
        // Sets the hidden flag for this user only. im/chat/setHide with hide false uses the same
        // store call and undoes it.
        store::set_conversation_hidden(db, ctx.uid(), room_id, true, s.auth.now());
    });
    return api::success_response(Json(true));
}

// GET im/chat/contact/detail?id=<roomId>: one conversation of the user.
http::Response conversation_detail(Services& s, api::Context& ctx) {
    const std::int64_t room_id = required_query_int(ctx, "id", 1, kMaxId);
    OJson record;
    s.db.write([&](SQLite::Database& db) {
        require_member(db, room_id, ctx.uid());
        record = conversation_record(db, ctx.uid(), room_id, s.auth.now());
    });
    return api::success_response(record);
}

// GET im/chat/contact/detail/friend?id=<uid or room id>&roomType=<2|1>: the conversation with a
// friend (roomType 2, the default) or of a group the user belongs to (roomType 1).
http::Response conversation_with(Services& s, api::Context& ctx) {
    const auto room_type = query_int(ctx, "roomType", 1, 2).value_or(store::kPrivateRoom);
    const std::string id(ctx.request().query_param("id").value_or(""));
    if (id.empty()) throw api::ApiError(api::code::kBadRequest, "missing query parameter `id`");
    OJson record;
    s.db.write([&](SQLite::Database& db) {
        std::int64_t room_id = 0;
        if (room_type == store::kGroupRoom) {
            // Parsed only in this branch, since for a friend the same parameter is a uid and need
            // not be a number.
            room_id = parse_id("id", id);
            require_member(db, room_id, ctx.uid());
        } else {
            const auto [a, b] = std::minmax(ctx.uid(), id);
            // The pair is looked up with the smaller uid as uid_a, so "anna" and "bob" are asked
            // for in that order whichever of them sends the request. The friendship row is also
            // the access check here, in place of require_member.
            SQLite::Statement q(db, "SELECT room_id FROM friendships WHERE uid_a = ? AND uid_b = ?");
            store::bind_all(q, a, b);
            if (!q.executeStep()) throw api::ApiError(api::code::kNotFound, "对方不是你的好友");
            room_id = q.getColumn(0).getInt64();
        }
        record = conversation_record(db, ctx.uid(), room_id, s.auth.now());
    });
    return api::success_response(record);
}

// The message ids of a comma-separated list.
std::vector<std::int64_t> id_list(std::string_view text, std::string_view name) {
    // Order and duplicates are kept. "4,7" gives 4 and 7; a single trailing comma, as in "4,",
    // leaves an empty rest and ends the loop, while "4,,7" hands parse_id an empty piece, which
    // throws.
    std::vector<std::int64_t> ids;
    while (!text.empty()) {
        auto comma = text.find(',');
        ids.push_back(parse_id(name, text.substr(0, comma)));
        // Without a comma, npos + 1 would wrap to 0 and take the same text again without end,
        // hence the separate case.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return ids;
}

// Members of the room other than the sender, read up to the message or not.
struct Readers {
    std::vector<std::string> read;
    std::vector<std::string> unread;
};

// Read state is not kept per message: a member's conversation row holds the last message id read,
// and every id up to it counts as read. With last_read_msg_id 12, message 12 is read and 13 is
// not. The LEFT JOIN keeps members without such a row; they count as 0, so unread. read_list's
// cursor depends on the order by uid.
Readers readers_of(SQLite::Database& db, const store::MessageRow& m) {
    SQLite::Statement q(db, R"sql(
SELECT rm.uid, COALESCE(c.last_read_msg_id, 0) >= ?2
FROM room_members rm LEFT JOIN conversations c ON c.uid = rm.uid AND c.room_id = rm.room_id
WHERE rm.room_id = ?1 AND rm.uid <> ?3 ORDER BY rm.uid)sql");
    // Bound by parameter number: ?1 room, ?2 message, ?3 sender, although ?2 comes first in the
    // SQL text.
    store::bind_all(q, m.room_id, m.id, m.from_uid);
    Readers r;
    while (q.executeStep()) (q.getColumn(1).getInt() ? r.read : r.unread).push_back(q.getColumn(0).getString());
    return r;
}

// An unknown message and one in a room the user is not in give the same answer, so the caller
// cannot tell which it was.
store::MessageRow visible_message(SQLite::Database& db, std::int64_t id, const std::string& uid) {
    auto row = store::find_message(db, id);
    if (!row || !store::is_room_member(db, row->room_id, uid))
        throw api::ApiError(api::code::kNotFound, "消息不存在: " + std::to_string(id));
    return *row;
}

// GET im/chat/msg/read?msgIds=1,2: [{msgId, readCount, unReadCount}] for messages of the user's rooms.
http::Response read_counts(Services& s, api::Context& ctx) {
    const std::string text(ctx.request().query_param("msgIds").value_or(""));
    const auto ids = id_list(text, "msgIds");
    if (ids.empty()) throw api::ApiError(api::code::kBadRequest, "missing query parameter `msgIds`");
    if (ids.size() > kMaxReadCountIds) throw api::ApiError(api::code::kBadRequest, "too many ids in `msgIds`");
    OJson list = OJson::array();
    s.db.read([&](SQLite::Database& db) {
        // One id that is unknown or not visible throws, so there is no partial list. Entries
        // follow the request's order, repeated ids included.
        for (auto id : ids) {
            const auto readers = readers_of(db, visible_message(db, id, ctx.uid()));
            list.push_back(OJson{{"msgId", std::to_string(id)},
                                 {"readCount", readers.read.size()},
                                 {"unReadCount", readers.unread.size()}});
        }
    });
    return api::success_response(list);
}

// GET im/chat/msg/read/page?msgId&searchType=1|2&pageSize&cursor: who read (1) or has not read (2)
// the user's own message, by uid; the cursor is the last uid of a full page.
http::Response read_list(Services& s, api::Context& ctx) {
    const std::int64_t msg_id = required_query_int(ctx, "msgId", 1, kMaxId);
    const auto search = query_int(ctx, "searchType", 1, 2).value_or(1);
    const auto page_size = query_int(ctx, "pageSize", 1, kMaxReadPage).value_or(20);
    const std::string cursor(ctx.request().query_param("cursor").value_or(""));
    std::vector<std::string> uids;
    std::vector<store::User> users;
    s.db.read([&](SQLite::Database& db) {
        const auto m = visible_message(db, msg_id, ctx.uid());
        // Any member may get the counts from read_counts, but who the readers are is told to the
        // sender alone.
        if (m.from_uid != ctx.uid()) throw api::ApiError(api::code::kForbidden, "只能查看自己消息的已读情况");
        auto readers = readers_of(db, m);
        // Both lists are sorted by uid, so taking the uids beyond the cursor goes on where the
        // last page ended. They are worked out anew for each request: a member who reads the
        // message between two pages changes lists.
        for (auto& uid : search == 1 ? readers.read : readers.unread)
            if (cursor.empty() || uid > cursor) uids.push_back(uid);
        // Keeps one entry beyond the page as the sign that more follow: with pageSize 20 and 25
        // matches, 21 stay.
        if (static_cast<std::int64_t>(uids.size()) > page_size + 1) uids.resize(page_size + 1);
        for (const auto& uid : uids)
            if (auto u = store::find_user(db, uid)) users.push_back(*u);
    });
    const bool is_last = static_cast<std::int64_t>(users.size()) <= page_size;
    if (!is_last) users.pop_back();
    OJson list = OJson::array();
    for (const auto& u : users) list.push_back(OJson{{"uid", u.uid}, {"name", u.name}, {"avatar", u.avatar}});
    OJson page = OJson::object();
    page["cursor"] = is_last ? std::string() : users.back().uid;
    page["isLast"] = is_last;
    page["list"] = std::move(list);
    return api::success_response(page);
}

// POST im/room/mergeMessage {fromRoomId, messageIds, roomIds}: the messages, all of one room of the
// user, go as one merged record (type 9) to each listed room of the user. Its body keeps what the
// receivers need to show them without access to the source room:
// {fromRoomId, messageIds, body: [{id, uid, nickname, avatar, sendTime, type, body}]}.
// Every member of a target room, the sender too, hears "receiveMessage"; the answer is the list.
http::Response merge_messages(Services& s, api::Context& ctx) {
    const Json& req = ctx.body();
    auto from_room = api::optional_id(req, "fromRoomId");
    if (!from_room) throw api::ApiError(api::code::kBadRequest, "missing field `fromRoomId`");
    // Repeats are dropped and the first place kept: [5, 3, 5] becomes [5, 3], so a room listed
    // twice gets the record once.
    auto ids_of = [&](const char* key, std::size_t max) {
        auto it = req.find(key);
        if (it == req.end() || !it->is_array() || it->empty())
            throw api::ApiError(api::code::kBadRequest, std::string("field `") + key + "` must be a non-empty list");
        if (it->size() > max) throw api::ApiError(api::code::kBadRequest, std::string("too many entries in `") + key + "`");
        std::vector<std::int64_t> ids;
        std::set<std::int64_t> seen;
        for (const auto& v : *it) {
            // optional_id reads a field of an object, so each entry is wrapped in one to get the
            // same id rules as other fields.
            auto id = api::optional_id(Json{{"id", v}}, "id");
            if (!id) throw api::ApiError(api::code::kBadRequest, std::string("invalid id in `") + key + "`");
            if (seen.insert(*id).second) ids.push_back(*id);
        }
        return ids;
    };
    const auto message_ids = ids_of("messageIds", kMaxMergedMessages);
    const auto room_ids = ids_of("roomIds", kMaxForwardRooms);

    std::vector<std::pair<std::vector<std::string>, std::string>> pushes;
    // Built as text because append_message_json produces text, not a JSON value; two rooms give
    // "[A,B]".
    std::string answer = "[";
    s.db.write([&](SQLite::Database& db) {
        require_member(db, *from_room, ctx.uid());
        // Every target is checked before the first insert, so a user missing from the last room is
        // refused before any room gets the record.
        for (auto room : room_ids) require_member(db, room, ctx.uid());
        std::vector<store::MessageRow> rows;
        for (auto id : message_ids) {
            auto row = store::find_message(db, id);
            // A message of another room is refused like an unknown id; otherwise membership of the
            // source room would open messages of rooms the user is not in.
            if (!row || row->room_id != *from_room)
                throw api::ApiError(api::code::kNotFound, "消息不存在: " + std::to_string(id));
            if (row->type == store::msg_type::kRecall)
                throw api::ApiError(api::code::kBadRequest, "已撤回的消息不能转发");
            rows.push_back(*row);
        }
        // The record runs in id order whatever the client sent: 7, 3 becomes 3, 7.
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        OJson entries = OJson::array();
        OJson ids = OJson::array();
        for (const auto& row : rows) {
            // The name and avatar of this moment are copied into the record, so later profile
            // changes do not reach it. For an author who is not found, the nickname kept with the
            // message is used.
            auto author = store::find_user(db, row.from_uid);
            // With exceptions turned off, text that is not JSON gives a discarded value, which
            // cannot be stored as JSON, so it becomes null like an absent body.
            OJson body = row.body ? OJson::parse(*row.body, nullptr, false) : OJson(nullptr);
            if (body.is_discarded()) body = nullptr;
            entries.push_back(OJson{{"id", std::to_string(row.id)},
                                    {"uid", row.from_uid},
                                    {"nickname", author ? author->name : row.nickname},
                                    {"avatar", author ? author->avatar : std::string()},
                                    {"sendTime", row.send_time},
                                    {"type", row.type},
                                    {"body", std::move(body)}});
            ids.push_back(std::to_string(row.id));
        }
        // By default dump throws on invalid UTF-8; the replace handler writes U+FFFD instead. An
        // indent of -1 gives compact text.
        const std::string body = OJson{{"fromRoomId", std::to_string(*from_room)}, {"messageIds", ids}, {"body", entries}}.dump(
            -1, ' ', false, OJson::error_handler_t::replace);
        bool first = true;
        for (auto room : room_ids) {
            auto row = store::insert_message(db, room, ctx.uid(), kMergeType, body, s.auth.now());
            std::string data;
            store::append_message_json(data, row, {});
            if (!first) answer += ',';
            first = false;
            // The copy into the answer must come before `data` is moved into `pushes`.
            answer += data;
            auto recipients = ws::room_recipients(db, room, ctx.uid());
            recipients.push_back(ctx.uid());
            pushes.emplace_back(std::move(recipients), std::move(data));
        }
    });
    answer += ']';
    // Runs after the write callback has returned, so if anything in it throws, nobody is told of a
    // message.
    for (const auto& [recipients, data] : pushes) s.push.to_users(recipients, "receiveMessage", data);
    return api::success_response_raw(std::move(answer));
}

}  // namespace

// The handlers hold a reference to `s`, so it has to outlive the router.
void add_chat_routes(api::Router& router, Services& s) {
    router.add("POST", "im/chat/setTop", api::Access::User,
               [&s](api::Context& ctx) { return set_flag(s, ctx, "top", "top"); });
    // The request field is `state` while the column is `shield`; for the pin both are `top`.
    router.add("POST", "im/chat/setShield", api::Access::User,
               [&s](api::Context& ctx) { return set_flag(s, ctx, "shield", "state"); });
    router.add("POST", "im/chat/notification", api::Access::User,
               [&s](api::Context& ctx) { return set_notification(s, ctx); });
    router.add("DELETE", "im/chat/delete", api::Access::User,
               [&s](api::Context& ctx) { return delete_conversation(s, ctx); });
    router.add("GET", "im/chat/contact/detail", api::Access::User,
               [&s](api::Context& ctx) { return conversation_detail(s, ctx); });
    router.add("GET", "im/chat/contact/detail/friend", api::Access::User,
               [&s](api::Context& ctx) { return conversation_with(s, ctx); });
    router.add("GET", "im/chat/msg/read", api::Access::User, [&s](api::Context& ctx) { return read_counts(s, ctx); });
    router.add("GET", "im/chat/msg/read/page", api::Access::User, [&s](api::Context& ctx) { return read_list(s, ctx); });
    router.add("POST", "im/room/mergeMessage", api::Access::User,
               [&s](api::Context& ctx) { return merge_messages(s, ctx); });
}

}  // namespace veko::devserver::routes
