// What the client's main window reports around the conversation list: rooms read.

#include "api/api_error.h"
#include "api/fields.h"
#include "routes/routes.h"
#include "store/conversations.h"
#include "store/users.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace veko::devserver::routes {
namespace {

using api::Json;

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

}  // namespace

void add_home_routes(api::Router& router, Services& s) {
    router.add("PUT", "im/chat/msg/read", api::Access::User, [&s](api::Context& ctx) { return mark_read(s, ctx); });
}

}  // namespace veko::devserver::routes
