// Sending, recalling and marking messages, and the message list that clients download.

#include "api/api_error.h"
#include "api/fields.h"
#include "routes/routes.h"
#include "store/messages.h"
#include "store/users.h"
#include "util/json_text.h"
#include "ws/push.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <limits>

namespace veko::devserver::routes {
namespace {

using api::Json;

constexpr std::int64_t kMaxPageSize = 10000;

// POST im/chat/msg/list. Without `pageSize` the answer is the whole list of the user's messages,
// which is what the desktop client's download asks for. With `pageSize` (and `cursor`, the last
// id of the previous page, empty for the first) it is one page {cursor, isLast, list, total}, so
// that very long histories can also be fetched piece by piece.
http::Response list_messages(Services& s, api::Context& ctx) {
    const Json& body = ctx.body();
    api::optional_bool(body, "async");
    auto page_size = api::optional_int(body, "pageSize", 1, kMaxPageSize);
    std::int64_t after = 0;
    if (auto cursor = api::optional_string(body, "cursor"); cursor && !cursor->empty()) {
        after = *api::optional_id(body, "cursor");
    }
    if (!page_size && after != 0) {
        throw api::ApiError(api::code::kBadRequest, "field `cursor` needs `pageSize`");
    }

    store::MessageList list;
    std::uint64_t total = 0;
    s.db.read([&](SQLite::Database& db) {
        SQLite::Transaction snapshot(db);  // the count and the page from one state
        list = store::list_messages(db, ctx.uid(), after, page_size ? std::optional<std::size_t>(*page_size)
                                                                    : std::nullopt);
        if (page_size) total = store::count_messages(db, ctx.uid());
    });
    if (!page_size) return api::success_response_raw(std::move(list.json));

    std::string data;
    data.reserve(list.json.size() + 96);
    data += R"({"cursor":)";
    json_text::append_string(data, list.more ? std::to_string(list.last_id) : std::string());
    data += R"(,"isLast":)";
    data += list.more ? "false" : "true";
    data += R"(,"list":)";
    data += list.json;
    data += R"(,"total":)";
    data += std::to_string(total);
    data += '}';
    return api::success_response_raw(std::move(data));
}

// POST im/chat/msg: {id, roomId, msgType, body, skip, isTemp, isPushMessage}. The sender is the
// signed-in user and must belong to the room; the answer is the stored message under its
// server id.
http::Response send_message(Services& s, api::Context& ctx) {
    const Json& req = ctx.body();
    // The sender's own id of the message: a send repeated under it (a retry after a lost answer)
    // answers the stored message instead of storing it twice.
    const auto client_id = api::optional_string(req, "id");
    for (const char* key : {"skip", "isTemp", "isPushMessage"}) api::optional_bool(req, key);
    auto room_id = api::optional_id(req, "roomId");
    if (!room_id) throw api::ApiError(api::code::kBadRequest, "missing field `roomId`");
    auto type = api::optional_int(req, "msgType", 0, 255);
    if (!type) throw api::ApiError(api::code::kBadRequest, "missing field `msgType`");
    if (store::msg_type::server_only(static_cast<int>(*type))) {
        throw api::ApiError(api::code::kBadRequest, "msgType " + std::to_string(*type) + " is written by the server only");
    }

    std::optional<std::string> body_json;
    auto body = req.find("body");
    if (body != req.end() && !body->is_null()) {
        if (*type == store::msg_type::kText &&
            (!body->is_object() || !body->contains("content") || !(*body)["content"].is_string())) {
            throw api::ApiError(api::code::kBadRequest, "a text message needs a body with a string `content`");
        }
        body_json = body->dump(-1, ' ', false, Json::error_handler_t::replace);
    } else if (*type == store::msg_type::kText) {
        throw api::ApiError(api::code::kBadRequest, "a text message needs a body with a string `content`");
    }

    std::string data;
    std::string pushed;
    std::vector<std::string> recipients;
    s.db.write([&](SQLite::Database& db) {
        if (!store::room_exists(db, *room_id)) {
            throw api::ApiError(api::code::kNotFound, "房间不存在: " + std::to_string(*room_id));
        }
        if (!store::is_room_member(db, *room_id, ctx.uid())) {
            throw api::ApiError(api::code::kForbidden, "你不是该房间的成员，无法发送消息");
        }
        if (client_id && !client_id->empty()) {
            if (auto earlier = store::find_by_client_id(db, ctx.uid(), *client_id)) {
                if (earlier->room_id != *room_id)
                    throw api::ApiError(api::code::kBadRequest, "消息 id 已用于另一个房间: " + *client_id);
                store::append_message_json(data, *earlier, store::marks_of(db, earlier->id, ctx.uid()));
                return;  // already delivered: nobody hears it again
            }
        }
        auto row = store::insert_message(db, *room_id, ctx.uid(), static_cast<int>(*type), body_json, s.auth.now());
        store::append_message_json(pushed, row, {});
        if (client_id && !client_id->empty()) {
            store::record_client_id(db, row.id, ctx.uid(), *client_id);
            row.client_msg_id = *client_id;
        }
        store::append_message_json(data, row, {});
        recipients = ws::room_recipients(db, *room_id, ctx.uid());
    });
    // After the commit: a pushed message is one the list already returns. The others never see
    // the sender's own id.
    if (!recipients.empty()) s.push.to_users(recipients, "receiveMessage", pushed);
    return api::success_response_raw(std::move(data));
}

// The message a recall or a mark names, which must lie in a room of the signed-in user.
store::MessageRow message_of_member(SQLite::Database& db, const Json& req, const std::string& uid) {
    auto id = api::optional_id(req, "msgId");
    if (!id) throw api::ApiError(api::code::kBadRequest, "missing field `msgId`");
    auto row = store::find_message(db, *id);
    if (!row || !store::is_room_member(db, row->room_id, uid)) {
        throw api::ApiError(api::code::kNotFound, "消息不存在: " + std::to_string(*id));
    }
    return *row;
}

// How long after sending its sender may recall a message.
constexpr std::int64_t kRecallWindowMs = 2 * 60 * 1000;

// A group's owner recalls anyone's message, an administrator those of ordinary members.
bool may_recall_others(SQLite::Database& db, std::int64_t room_id, const std::string& uid, const std::string& author) {
    SQLite::Statement q(db, R"sql(
SELECT r.type, me.role, COALESCE(them.role, 3) FROM rooms r
JOIN room_members me ON me.room_id = r.id AND me.uid = ?2
LEFT JOIN room_members them ON them.room_id = r.id AND them.uid = ?3
WHERE r.id = ?1)sql");
    q.bind(1, room_id);
    q.bind(2, uid);
    q.bind(3, author);
    if (!q.executeStep() || q.getColumn(0).getInt() != store::kGroupRoom) return false;
    const int mine = q.getColumn(1).getInt();
    const int theirs = q.getColumn(2).getInt();
    return mine == 1 || (mine == 2 && theirs == 3);
}

// PUT im/chat/msg/recall: {msgId, roomId}. The sender recalls a message within two minutes (a
// group's owner and administrators also others' messages at any time); it stays in the list as a
// recall notice, and the room's other members hear "msgRecall" {msgId, roomId, recallUid}.
http::Response recall_message(Services& s, api::Context& ctx) {
    const Json& req = ctx.body();
    auto room_id = api::optional_id(req, "roomId");
    std::string notice;
    std::vector<std::string> recipients;
    s.db.write([&](SQLite::Database& db) {
        auto row = message_of_member(db, req, ctx.uid());
        if (room_id && *room_id != row.room_id) {
            throw api::ApiError(api::code::kBadRequest, "the message is not in room " + std::to_string(*room_id));
        }
        if (row.type == store::msg_type::kRecall) throw api::ApiError(api::code::kBadRequest, "消息已撤回");
        if (row.from_uid == ctx.uid()) {
            if (s.auth.now() - row.send_time > kRecallWindowMs)
                throw api::ApiError(api::code::kForbidden, "超过2分钟的消息不能撤回");
        } else if (!may_recall_others(db, row.room_id, ctx.uid(), row.from_uid)) {
            throw api::ApiError(api::code::kForbidden, "只能撤回自己的消息");
        }
        store::recall_message(db, row.id, ctx.uid(), s.auth.now());
        notice = Json{{"msgId", std::to_string(row.id)}, {"roomId", std::to_string(row.room_id)}, {"recallUid", ctx.uid()}}
                     .dump();
        recipients = ws::room_recipients(db, row.room_id, ctx.uid());
    });
    s.push.to_users(recipients, "msgRecall", notice);
    return api::success_response(Json(nullptr));
}

// PUT im/chat/msg/mark: {msgId, markType, actType}; actType 1 sets the user's mark, 2 takes it
// back. The answer is the mark's new count; the room's other members hear "msgMarkItem"
// {markList: [{msgId, markType, markCount, actType, uid}]}.
http::Response mark_message(Services& s, api::Context& ctx) {
    const Json& req = ctx.body();
    auto mark_type = api::optional_int(req, "markType", std::numeric_limits<std::int32_t>::min(),
                                         std::numeric_limits<std::int32_t>::max());
    if (!mark_type) throw api::ApiError(api::code::kBadRequest, "missing field `markType`");
    auto act_type = api::optional_int(req, "actType", 1, 2);
    if (!act_type) throw api::ApiError(api::code::kBadRequest, "missing field `actType`");

    std::uint32_t count = 0;
    std::int64_t msg_id = 0;
    std::vector<std::string> recipients;
    s.db.write([&](SQLite::Database& db) {
        auto row = message_of_member(db, req, ctx.uid());
        if (*act_type == 1) store::add_mark(db, row.id, ctx.uid(), static_cast<int>(*mark_type));
        else store::remove_mark(db, row.id, ctx.uid(), static_cast<int>(*mark_type));
        for (const auto& mark : store::marks_of(db, row.id, ctx.uid())) {
            if (mark.type == *mark_type) count = mark.count;
        }
        msg_id = row.id;
        recipients = ws::room_recipients(db, row.room_id, ctx.uid());
    });
    const Json item = {{"msgId", std::to_string(msg_id)},
                       {"markType", *mark_type},
                       {"markCount", count},
                       {"actType", *act_type},
                       {"uid", ctx.uid()}};
    s.push.to_users(recipients, "msgMarkItem", Json{{"markList", Json::array({item})}}.dump());
    return api::success_response(Json{{"msgId", req.contains("msgId") ? req["msgId"] : Json(nullptr)},
                                      {"markType", *mark_type},
                                      {"markCount", count}});
}

}  // namespace

void add_message_routes(api::Router& router, Services& s) {
    router.add("POST", "im/chat/msg/list", api::Access::User,
               [&s](api::Context& ctx) { return list_messages(s, ctx); });
    router.add("POST", "im/chat/msg", api::Access::User, [&s](api::Context& ctx) { return send_message(s, ctx); });
    router.add("PUT", "im/chat/msg/recall", api::Access::User, [&s](api::Context& ctx) { return recall_message(s, ctx); });
    router.add("PUT", "im/chat/msg/mark", api::Access::User, [&s](api::Context& ctx) { return mark_message(s, ctx); });
}

}  // namespace veko::devserver::routes
