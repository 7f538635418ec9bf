// What the client's main window asks for around the conversation list: the online states, the
// user's custom emojis and badges, read reports, a group's details and the unread request counts.

#include "api/api_error.h"
#include "api/fields.h"
#include "routes/routes.h"
#include "store/conversations.h"
#include "store/users.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <charconv>

namespace veko::devserver::routes {
namespace {

using api::Json;
using OrderedJson = nlohmann::ordered_json;

// The states a user can show; ids are texts, as the client keeps them. The pictures are the
// client's own (its /status folder).
struct OnlineState {
    const char* id;
    const char* title;
    const char* picture;
};
constexpr OnlineState kStates[] = {
    {"1", "在线", "online"}, {"2", "忙碌", "busy"},       {"3", "离开", "leave"},
    {"4", "请勿打扰", "dnd"}, {"5", "隐身", "invisible"}, {"6", "离线", "offline"},
};

std::int64_t parse_id(std::string_view name, std::string_view text) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0) {
        throw api::ApiError(api::code::kBadRequest, "invalid query parameter `" + std::string(name) + "`: expected a positive id");
    }
    return value;
}

std::int64_t required_query_id(api::Context& ctx, std::string_view name) {
    auto value = ctx.request().query_param(name);
    if (!value) throw api::ApiError(api::code::kBadRequest, "missing query parameter `" + std::string(name) + "`");
    return parse_id(name, *value);
}

http::Response user_states() {
    OrderedJson list = OrderedJson::array();
    for (const auto& s : kStates) {
        list.push_back({{"id", s.id},
                        {"title", s.title},
                        {"url", std::string("/status/") + s.picture + ".png"},
                        {"bgUrl", nullptr}});
    }
    return api::success_response(list);
}

// PUT im/chat/msg/read {roomId}: everything up to the room's newest message counts as read.
http::Response mark_read(Services& s, api::Context& ctx) {
    auto room_id = api::optional_id(ctx.body(), "roomId");
    if (!room_id) throw api::ApiError(api::code::kBadRequest, "missing field `roomId`");
    s.db.write([&](SQLite::Database& db) {
        if (!store::room_exists(db, *room_id)) {
            throw api::ApiError(api::code::kNotFound, "会话不存在: " + std::to_string(*room_id));
        }
        if (!store::is_room_member(db, *room_id, ctx.uid())) throw api::ApiError(api::code::kForbidden, "你不是该会话的成员");
        store::mark_conversation_read(db, ctx.uid(), *room_id, s.auth.now());
    });
    return api::success_response(Json(true));
}

// GET im/room/group/detail {id}: a group room as its member sees it.
http::Response group_detail(Services& s, api::Context& ctx) {
    const std::int64_t room_id = required_query_id(ctx, "id");
    OrderedJson detail;
    s.db.read([&](SQLite::Database& db) {
        SQLite::Statement q(db, R"sql(
SELECT r.name, r.avatar, r.type, m.role, m.my_name,
       (SELECT COUNT(*) FROM room_members WHERE room_id = r.id)
FROM rooms r JOIN room_members m ON m.room_id = r.id AND m.uid = ?2 WHERE r.id = ?1)sql");
        q.bind(1, room_id);
        q.bind(2, ctx.uid());
        if (!q.executeStep()) {
            throw api::ApiError(api::code::kNotFound, "群聊不存在或你不是该群成员: " + std::to_string(room_id));
        }
        if (q.getColumn(2).getInt() != store::kGroupRoom) {
            throw api::ApiError(api::code::kBadRequest, "不是群聊: " + std::to_string(room_id));
        }
        detail = {{"roomId", std::to_string(room_id)},
                  {"groupName", q.getColumn(0).getString()},
                  {"avatar", q.getColumn(1).getString()},
                  {"account", std::to_string(room_id)},
                  {"memberNum", q.getColumn(5).getInt64()},
                  {"onlineNum", 0},
                  {"roleId", q.getColumn(3).getInt()},
                  {"myName", q.getColumn(4).getString()},
                  {"remark", ""},
                  {"allowScanEnter", true}};
    });
    return api::success_response(detail);
}

}  // namespace

void add_home_routes(api::Router& router, Services& s) {
    router.add("GET", "im/user/state/list", api::Access::User, [](api::Context&) { return user_states(); });
    // Badges are collected by users; the demo accounts have none yet.
    router.add("GET", "im/user/badges", api::Access::User,
               [](api::Context&) { return api::success_response(Json::array()); });
    router.add("GET", "im/room/notice/unread", api::Access::User, [](api::Context&) {
        return api::success_response(OrderedJson{{"unReadCount4Friend", 0}, {"unReadCount4Group", 0}});
    });
    router.add("PUT", "im/chat/msg/read", api::Access::User, [&s](api::Context& ctx) { return mark_read(s, ctx); });
    router.add("GET", "im/room/group/detail", api::Access::User,
               [&s](api::Context& ctx) { return group_detail(s, ctx); });
}

}  // namespace veko::devserver::routes
