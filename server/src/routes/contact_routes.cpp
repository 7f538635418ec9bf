// The conversation list, hiding a conversation, and the friend list.

#include "api/api_error.h"
#include "api/fields.h"
#include "routes/contact_json.h"
#include "routes/query_params.h"
#include "routes/routes.h"
#include "store/conversations.h"
#include "store/messages.h"
#include "store/users.h"

#include <SQLiteCpp/Database.h>

namespace veko::devserver::routes {
namespace {

using api::Json;
using OJson = nlohmann::ordered_json;

// Gives a user's conversations and friends as JSON and hides or shows a conversation. Each
// conversation row passes through contact_json, which chat_routes.cpp also uses for a single
// record, so a change there shows in both answers. It stands between two unnamed namespaces
// because a header declares it for other files. Conversations are sent all at once, while friends
// are paged by uid with a cursor.
constexpr std::int64_t kMaxFriendPage = 1000;
// The same number is defined in chat_routes.cpp, which stores messages with it; change both
// together, or merged records lose their own summary.
constexpr int kMergeType = 9;

// What the conversation list shows of the newest message.
std::string summary(const store::ConversationRow& row) {
    // A conversation without a newest message gets empty text.
    if (!row.last_type) return "";
    switch (*row.last_type) {
        case store::msg_type::kText: {
            // Parsing does not throw: broken text gives a discarded value and a missing body gives
            // null. Neither is an object, so both end as empty text.
            Json body = Json::parse(row.last_body.value_or("null"), nullptr, false);
            if (body.is_object() && body.contains("content") && body["content"].is_string())
                return body["content"].get<std::string>();
            return "";
        }
        case store::msg_type::kImage: return "[图片]";
        case store::msg_type::kFile: return "[文件]";
        case kMergeType: return "[聊天记录]";
        // Types without a case of their own, recalled messages among them, get this general label.
        default: return "[消息]";
    }
}

OJson optional_text(const std::string& text) { return text.empty() ? OJson(nullptr) : OJson(text); }

}  // namespace

// One contact record: {id, detailId, roomId, type, hotFlag, top, account, operate, remark, myName,
// muteNotification, hide, activeTime, shield, avatar, name, text, unreadCount, createTime,
// updateTime}. A one-to-one room shows the other member; a group shows itself.
OJson contact_json(const store::ConversationRow& row) {
    const bool group = row.room_type == store::kGroupRoom;
    OJson c = OJson::object();
    c["id"] = std::to_string(row.id);
    // Together with `type`, this is what im/chat/contact/detail/friend takes as `id` and
    // `roomType`: the room id for a group, the other member's uid otherwise.
    c["detailId"] = group ? std::to_string(row.room_id) : row.peer_uid.value_or("");
    c["roomId"] = std::to_string(row.room_id);
    c["type"] = row.room_type;
    // Fixed at 0, as is `operate` below; no stored value stands behind either.
    c["hotFlag"] = 0;
    c["top"] = row.top;
    c["account"] = group ? OJson(nullptr) : optional_text(row.peer_account);
    c["operate"] = 0;
    c["remark"] = optional_text(row.remark);
    c["myName"] = group ? optional_text(row.my_name) : OJson(nullptr);
    c["muteNotification"] = row.mute;
    c["hide"] = row.hide;
    c["activeTime"] = row.active_time;
    c["shield"] = row.shield;
    c["avatar"] = group ? row.room_avatar : row.peer_avatar;
    c["name"] = group ? row.room_name : row.peer_name;
    c["text"] = summary(row);
    c["unreadCount"] = row.unread;
    c["createTime"] = row.created_at;
    c["updateTime"] = row.updated_at;
    return c;
}

namespace {

// GET im/chat/contact/list: every conversation of the user, pinned first, then the most recently
// active; hidden ones too, flagged.
http::Response contact_list(Services& s, api::Context& ctx) {
    std::vector<store::ConversationRow> rows;
    // A write callback although the request is a GET, because ensure_conversations runs before the
    // list is read.
    s.db.write([&](SQLite::Database& db) {
        store::ensure_conversations(db, ctx.uid(), s.auth.now());
        rows = store::list_conversations(db, ctx.uid());
    });
    OJson list = OJson::array();
    // The order is the one list_conversations returns; nothing is sorted here.
    for (const auto& row : rows) list.push_back(contact_json(row));
    return api::success_response(list);
}

// POST im/chat/setHide {roomId, hide}: answers true.
http::Response set_hide(Services& s, api::Context& ctx) {
    const Json& body = ctx.body();
    auto room_id = api::optional_id(body, "roomId");
    if (!room_id) throw api::ApiError(api::code::kBadRequest, "missing field `roomId`");
    auto hide = api::optional_bool(body, "hide");
    // Tests presence only: hide false is valid and shows the conversation again.
    if (!hide) throw api::ApiError(api::code::kBadRequest, "missing field `hide`");
    s.db.write([&](SQLite::Database& db) {
        // Both checks come before the change and give the same answers as require_member in
        // chat_routes.cpp: not found first, then forbidden.
        if (!store::room_exists(db, *room_id)) throw api::ApiError(api::code::kNotFound, "会话不存在: " + std::to_string(*room_id));
        if (!store::is_room_member(db, *room_id, ctx.uid()))
            throw api::ApiError(api::code::kForbidden, "你不是该会话的成员");
        store::set_conversation_hidden(db, ctx.uid(), *room_id, *hide, s.auth.now());
    });
    return api::success_response(Json(true));
}

// GET im/user/friend/page?pageSize&cursor: {cursor, isLast, list, total}, friends by uid; the
// cursor is the last uid of a full page.
http::Response friend_page(Services& s, api::Context& ctx) {
    const auto page_size = routes::query_int(ctx, "pageSize", 1, kMaxFriendPage).value_or(100);
    const std::string cursor(ctx.request().query_param("cursor").value_or(""));
    std::vector<store::FriendRow> rows;
    std::int64_t total = 0;
    s.db.read([&](SQLite::Database& db) {
        // Asks for one row more than the page, to learn whether another page follows without a
        // second query.
        rows = store::friends_of(db, ctx.uid(), cursor, page_size + 1);
        // Counts all friends, whatever the cursor, so `total` does not shrink from page to page.
        total = store::count_friends(db, ctx.uid());
    });
    // With pageSize 100, 101 rows mean more follow: the extra one is dropped and the 100th uid
    // becomes the cursor. Exactly 100 rows are the last page.
    const bool is_last = static_cast<std::int64_t>(rows.size()) <= page_size;
    if (!is_last) rows.pop_back();
    OJson list = OJson::array();
    for (const auto& f : rows) {
        list.push_back(OJson{{"uid", f.uid},
                             {"account", f.account},
                             {"name", f.name},
                             {"avatar", f.avatar},
                             {"roomId", std::to_string(f.room_id)},
                             {"activeStatus", f.active_status},
                             {"lastOptTime", f.last_opt_time},
                             {"remark", f.remark},
                             {"userStateId", f.user_state_id ? OJson(*f.user_state_id) : OJson(nullptr)}});
    }
    OJson page = OJson::object();
    page["cursor"] = is_last || rows.empty() ? std::string() : rows.back().uid;
    page["isLast"] = is_last;
    page["list"] = std::move(list);
    page["total"] = total;
    return api::success_response(page);
}

}  // namespace

// The handlers keep a reference to `s`, which must live as long as the router.
void add_contact_routes(api::Router& router, Services& s) {
    router.add("GET", "im/chat/contact/list", api::Access::User, [&s](api::Context& ctx) { return contact_list(s, ctx); });
    router.add("POST", "im/chat/setHide", api::Access::User, [&s](api::Context& ctx) { return set_hide(s, ctx); });
    router.add("GET", "im/user/friend/page", api::Access::User, [&s](api::Context& ctx) { return friend_page(s, ctx); });
}

}  // namespace veko::devserver::routes
