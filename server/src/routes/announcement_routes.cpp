// Group announcements: members read them, the owner and administrators publish, edit, pin and
// delete them.

#include "routes/query_params.h"
#include "routes/social_common.h"
#include "store/sql.h"

namespace veko::devserver::routes {
namespace {

using namespace social;
using store::execute;

constexpr std::size_t kMaxContent = 2000;
// Limits the `size` of one page, not the page number.
constexpr std::int64_t kMaxPage = 100;

// Callers append their own WHERE clause. The author's name and avatar come from the join, so they
// show the user's present profile, not the one at publishing time.
constexpr const char* kColumns = R"sql(
SELECT a.id, a.room_id, a.uid, a.content, a.top, a.created_at, a.updated_at, u.name, u.avatar
FROM announcements a JOIN users u ON u.uid = a.uid)sql";

// Column numbers follow the SELECT in kColumns; change the two together.
OJson announcement_json(SQLite::Statement& q) {
    return OJson{{"id", std::to_string(q.getColumn(0).getInt64())},
                 {"roomId", std::to_string(q.getColumn(1).getInt64())},
                 {"uid", q.getColumn(2).getString()},
                 {"content", q.getColumn(3).getString()},
                 {"top", q.getColumn(4).getInt() != 0},
                 {"createTime", q.getColumn(5).getInt64()},
                 {"updateTime", q.getColumn(6).getInt64()},
                 {"userName", q.getColumn(7).getString()},
                 {"userAvatar", q.getColumn(8).getString()}};
}

// Matching the room as well as the id ties the announcement to the room whose role the caller was
// checked for. Without it, a manager of one room could name an announcement of another. edit and
// remove call it just for the exception.
OJson find_announcement(SQLite::Database& db, std::int64_t room_id, std::int64_t id) {
    SQLite::Statement q(db, std::string(kColumns) + " WHERE a.id = ? AND a.room_id = ?");
    store::bind_all(q, id, room_id);
    if (!q.executeStep()) throw api::ApiError(api::code::kNotFound, "公告不存在");
    return announcement_json(q);
}

// Tests the text bounded_text returned, not the raw field. Callers run it before opening the
// write, so bad content never reaches the database.
std::string content_of(const Json& body) {
    std::string content = bounded_text(api::required_string(body, "content"), kMaxContent, "公告内容");
    if (content.empty()) throw api::ApiError(api::code::kBadRequest, "公告内容不能为空");
    return content;
}

// GET im/room/announcement/list?roomId&current&size: pinned first, then the newest.
http::Response list(Services& s, api::Context& ctx) {
    const auto room_id = required_query_int(ctx, "roomId", 1, INT64_MAX);
    const auto current = query_int(ctx, "current", 1, INT32_MAX).value_or(1);
    // A request without paging parameters gets page 1 with 10 records.
    const auto size = query_int(ctx, "size", 1, kMaxPage).value_or(10);
    OJson records = OJson::array();
    std::int64_t total = 0;
    bool can_publish = false;
    s.db.read([&](SQLite::Database& db) {
        const int role = require_group_role(db, room_id, ctx.uid());
        // Only a hint for the client's buttons; publish, edit and remove check the role again
        // themselves.
        can_publish = role == store::kOwner || role == store::kAdmin;
        SQLite::Statement count(db, "SELECT COUNT(*) FROM announcements WHERE room_id = ?");
        count.bind(1, room_id);
        count.executeStep();
        total = count.getColumn(0).getInt64();
        // The id settles ties between equal times, which keeps the order fixed from one page to
        // the next.
        SQLite::Statement q(db, std::string(kColumns) + " WHERE a.room_id = ? ORDER BY a.top DESC, a.created_at DESC, a.id DESC LIMIT ? OFFSET ?");
        // Page 3 with size 10 skips 20 rows. The bounds on both parameters keep the product far
        // below the 64-bit limit.
        store::bind_all(q, room_id, size, (current - 1) * size);
        while (q.executeStep()) records.push_back(announcement_json(q));
    });
    return api::success_response(OJson{{"records", std::move(records)},
                                       {"total", total},
                                       {"current", current},
                                       {"size", size},
                                       {"canPublish", can_publish}});
}

// GET im/room/announcement?roomId&announcementId
http::Response one(Services& s, api::Context& ctx) {
    const auto room_id = required_query_int(ctx, "roomId", 1, INT64_MAX);
    const auto id = required_query_int(ctx, "announcementId", 1, INT64_MAX);
    OJson item;
    s.db.read([&](SQLite::Database& db) {
        // Called for its check alone; the role itself is not needed for reading.
        require_group_role(db, room_id, ctx.uid());
        item = find_announcement(db, room_id, id);
    });
    return api::success_response(item);
}

// POST im/room/announcement/push {roomId, content, top}
http::Response publish(Services& s, api::Context& ctx) {
    const Json& body = ctx.body();
    const std::int64_t room_id = required_id(body, "roomId");
    const std::string content = content_of(body);
    const bool top = api::optional_bool(body, "top").value_or(false);
    OJson item;
    // Filled inside the write and sent after it returns, so an exception in the callback means no
    // push goes out.
    Outbox out;
    s.db.write([&](SQLite::Database& db) {
        require_manager(require_group_role(db, room_id, ctx.uid()));
        // One value for both times, so createTime and updateTime are equal until the first edit.
        const auto now = s.auth.now();
        execute(db, "INSERT INTO announcements (room_id, uid, content, top, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                room_id, ctx.uid(), content, top ? 1 : 0, now, now);
        // Read back through the join, because the response and the push also carry the author's
        // name and avatar.
        item = find_announcement(db, room_id, db.getLastInsertRowid());
        out.add(store::member_uids(db, room_id), "roomGroupNoticeMsg", item.dump());
    });
    out.send(s.push);
    return api::success_response(item);
}

// POST im/room/announcement/edit {id, roomId, content, top}
http::Response edit(Services& s, api::Context& ctx) {
    const Json& body = ctx.body();
    const std::int64_t room_id = required_id(body, "roomId");
    const std::int64_t id = required_id(body, "id");
    const std::string content = content_of(body);
    // Left optional, unlike in publish: a request without `top` keeps the present pin instead of
    // removing it.
    auto top = api::optional_bool(body, "top");
    OJson item;
    Outbox out;
    s.db.write([&](SQLite::Database& db) {
        require_manager(require_group_role(db, room_id, ctx.uid()));
        find_announcement(db, room_id, id);
        // The author and created_at stay as they were, so an edit by another manager keeps the
        // publisher's name and does not move the announcement up the list.
        execute(db, "UPDATE announcements SET content = ?, updated_at = ? WHERE id = ?", content, s.auth.now(), id);
        if (top) execute(db, "UPDATE announcements SET top = ? WHERE id = ?", *top ? 1 : 0, id);
        // Read again after both updates, so members and the caller receive the new state.
        item = find_announcement(db, room_id, id);
        out.add(store::member_uids(db, room_id), "roomEditGroupNoticeMsg", item.dump());
    });
    out.send(s.push);
    return api::success_response(item);
}

// POST im/room/announcement/delete {id, roomId}
http::Response remove(Services& s, api::Context& ctx) {
    const Json& body = ctx.body();
    const std::int64_t room_id = required_id(body, "roomId");
    const std::int64_t id = required_id(body, "id");
    Outbox out;
    s.db.write([&](SQLite::Database& db) {
        require_manager(require_group_role(db, room_id, ctx.uid()));
        find_announcement(db, room_id, id);
        execute(db, "DELETE FROM announcements WHERE id = ?", id);
        // Shares its event name with edit, so clients must look at `deleted` to tell them apart.
        // The row is gone by now, so the message carries just the two ids and the flag.
        out.add(store::member_uids(db, room_id), "roomEditGroupNoticeMsg",
                OJson{{"id", std::to_string(id)}, {"roomId", std::to_string(room_id)}, {"deleted", true}}.dump());
    });
    out.send(s.push);
    return api::success_response(Json(true));
}

}  // namespace

// Access::User applies to every route here; the room role is checked inside each handler, as it
// depends on the request's roomId. The handlers hold `s` by reference, so it must outlive the
// router.
void add_announcement_routes(api::Router& router, Services& s) {
    using api::Access;
    router.add("GET", "im/room/announcement/list", Access::User, [&s](api::Context& c) { return list(s, c); });
    router.add("GET", "im/room/announcement", Access::User, [&s](api::Context& c) { return one(s, c); });
    router.add("POST", "im/room/announcement/push", Access::User, [&s](api::Context& c) { return publish(s, c); });
    router.add("POST", "im/room/announcement/edit", Access::User, [&s](api::Context& c) { return edit(s, c); });
    router.add("POST", "im/room/announcement/delete", Access::User, [&s](api::Context& c) { return remove(s, c); });
}

}  // namespace veko::devserver::routes
