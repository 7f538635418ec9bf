// Finding people, friend and group requests with the notices they leave, remarks, removing and
// blocking friends.

#include "routes/query_params.h"
#include "routes/social_common.h"
#include "store/sql.h"

namespace veko::devserver::routes {
namespace {

using namespace social;
using store::execute;

constexpr std::size_t kMaxApplyMsg = 100;
constexpr std::size_t kMaxRemark = 30;
// Applied as the query's LIMIT: further matches are dropped without notice, and the reply doesn't
// say that there were more.
constexpr std::int64_t kMaxSearchResults = 20;
constexpr std::int64_t kMaxNoticePage = 100;

// Reads the other user's id for the handlers that act on one. The field is mandatory, and the
// number is returned as decimal text because uids are compared and stored as strings.
std::string target_uid(const Json& body) {
    auto id = api::optional_id(body, "targetUid");
    if (!id) throw api::ApiError(api::code::kBadRequest, "missing field `targetUid`");
    return std::to_string(*id);
}

// GET im/user/friend/search?key: users whose account or uid is the key, or whose name holds it.
http::Response search(Services& s, api::Context& ctx) {
    std::string key(ctx.request().query_param("key").value_or(""));
    key = bounded_text(key, 64, "搜索内容");
    // An empty key would produce the pattern "%%", which matches every name.
    if (key.empty()) throw api::ApiError(api::code::kBadRequest, "请输入要搜索的账号或昵称");
    OJson list = OJson::array();
    s.db.read([&](SQLite::Database& db) {
        // LIKE's wildcards in the key are matched as themselves.
        std::string pattern = "%";
        for (char c : key) {
            // The backslash is escaped too, since it is the ESCAPE character itself. The key 50%_a
            // becomes the pattern %50\%\_a%, which finds only names holding those exact
            // characters.
            if (c == '%' || c == '_' || c == '\\') pattern += '\\';
            pattern += c;
        }
        pattern += '%';
        // Each comparison yields 1 or 0, so descending order puts an exact account first, then an
        // exact uid, then matches by name in uid order. Because LIMIT comes after sorting, many
        // name matches can't push out an exact one.
        SQLite::Statement q(db, R"sql(
SELECT uid, account, name, avatar FROM users
WHERE account = ?1 OR uid = ?1 OR name LIKE ?2 ESCAPE '\'
ORDER BY account = ?1 DESC, uid = ?1 DESC, uid LIMIT ?3)sql");
        store::bind_all(q, key, pattern, kMaxSearchResults);
        while (q.executeStep()) {
            const std::string uid = q.getColumn(0).getString();
            // The caller can turn up among the results, so isSelf and isFriend let the client
            // decide what to offer for each user.
            list.push_back(OJson{{"uid", uid},
                                 {"account", q.getColumn(1).getString()},
                                 {"name", q.getColumn(2).getString()},
                                 {"avatar", q.getColumn(3).getString()},
                                 {"isFriend", store::are_friends(db, ctx.uid(), uid)},
                                 {"isSelf", uid == ctx.uid()}});
        }
    });
    return api::success_response(list);
}

// POST im/room/apply/apply {targetUid, msg}: asks the user to be friends; a second request while
// the first waits replaces its greeting.
http::Response send_friend_request(Services& s, api::Context& ctx) {
    const Json& body = ctx.body();
    const std::string target = target_uid(body);
    const std::string msg = bounded_text(api::optional_string(body, "msg").value_or(""), kMaxApplyMsg, "申请理由");
    if (target == ctx.uid()) throw api::ApiError(api::code::kBadRequest, "不能添加自己为好友");
    // Pushes are collected during the write and sent after it. If a check throws inside the
    // callback, nothing goes out.
    Outbox out;
    s.db.write([&](SQLite::Database& db) {
        require_user(db, target);
        if (store::are_friends(db, ctx.uid(), target)) throw api::ApiError(api::code::kBadRequest, "对方已经是你的好友");
        // The question is whether the target has blocked the caller, so the target comes first. A
        // block set by the caller isn't tested here.
        if (store::has_blocked(db, target, ctx.uid())) throw api::ApiError(api::code::kForbidden, "对方拒绝接收你的好友申请");
        const auto now = s.auth.now();
        // Only an unanswered request in this same direction counts. After a refusal the status is
        // no longer 0, so asking again creates a new request.
        SQLite::Statement pending(db, "SELECT id FROM applies WHERE type = 1 AND uid = ? AND target_uid = ? AND status = 0");
        store::bind_all(pending, ctx.uid(), target);
        std::int64_t apply_id = 0;
        if (pending.executeStep()) {
            apply_id = pending.getColumn(0).getInt64();
            execute(db, "UPDATE applies SET msg = ?, updated_at = ? WHERE id = ?", msg, now, apply_id);
            // The existing notice is reused, so the target doesn't collect one per attempt.
            // Marking it unread and renewing its time brings it back to the top of notice_page.
            // Event 1 is the request itself; notices of an answer carry 2 or 3.
            execute(db, "UPDATE notices SET content = ?, is_read = 0, created_at = ? WHERE apply_id = ? AND event = 1", msg,
                    now, apply_id);
        } else {
            execute(db, "INSERT INTO applies (type, uid, target_uid, msg, created_at, updated_at) VALUES (1, ?, ?, ?, ?, ?)",
                    ctx.uid(), target, msg, now, now);
            // Must be read before add_notice, whose own insert would change the last row id.
            apply_id = db.getLastInsertRowid();
            add_notice(db, target, store::kFriendApply, 1, apply_id, ctx.uid(), std::nullopt, msg, now);
        }
        // Built after the notice has been added or made unread again, so that the counts include
        // it. The applicant's uid is then added to the same object.
        OJson data = OJson::parse(unread_json(db, target));
        data["uid"] = ctx.uid();
        out.add(target, "newApply", data.dump());
    });
    out.send(s.push);
    return api::success_response(Json(true));
}

// POST im/room/apply/handler/apply {applyId, state}: state 1 agrees, 2 refuses; only the
// addressee (for a group: its owner or an administrator) may answer, once.
http::Response handle_request(Services& s, api::Context& ctx) {
    const Json& body = ctx.body();
    const std::int64_t apply_id = required_id(body, "applyId");
    // The value is written to the request's status as it stands, so 1 and 2 here must stay in step
    // with the stored status values.
    const auto state = api::optional_int(body, "state", 1, 2);
    if (!state) throw api::ApiError(api::code::kBadRequest, "missing field `state`");
    Outbox out;
    s.db.write([&](SQLite::Database& db) {
        SQLite::Statement q(db, "SELECT type, uid, target_uid, room_id, status FROM applies WHERE id = ?");
        q.bind(1, apply_id);
        if (!q.executeStep()) throw api::ApiError(api::code::kNotFound, "申请不存在");
        const int type = q.getColumn(0).getInt();
        const std::string applicant = q.getColumn(1).getString();
        // A request may have no target or no room. Empty text and 0 stand for null, and the 0 is
        // turned back into "no room" when the answer's notice is written.
        const std::string target = q.getColumn(2).isNull() ? std::string() : q.getColumn(2).getString();
        const std::int64_t room_id = q.getColumn(3).isNull() ? 0 : q.getColumn(3).getInt64();
        const int status = q.getColumn(4).getInt();
        if (type == store::kFriendApply) {
            if (target != ctx.uid()) throw api::ApiError(api::code::kForbidden, "这条申请不是发给你的");
        } else {
            // The role is looked up at the time of answering, so an administrator who has since
            // lost the role can't decide. Someone outside the room has no role and is refused as
            // well.
            auto role = store::member_role(db, room_id, ctx.uid());
            if (!role || (*role != store::kOwner && *role != store::kAdmin))
                throw api::ApiError(api::code::kForbidden, "只有群主和管理员可以处理入群申请");
        }
        // Checked after the permission, so outsiders don't learn whether a request has been
        // answered. It also ensures that a second answer can't overturn the first.
        if (status != store::kApplyPending) throw api::ApiError(api::code::kBadRequest, "该申请已处理");
        const auto now = s.auth.now();
        execute(db, "UPDATE applies SET status = ?, updated_at = ? WHERE id = ?", static_cast<int>(*state), now, apply_id);
        // Every addressee's notice of it counts as read now that one of them answered.
        execute(db, "UPDATE notices SET is_read = 1 WHERE apply_id = ? AND event = 1", apply_id);
        if (*state == store::kApplyAgreed) {
            if (type == store::kFriendApply) {
                // Two users may have asked each other. Once one request is accepted they are
                // friends, and accepting the other must not create a second friendship or room; it
                // is still marked as answered and its applicant still gets a notice.
                if (!store::are_friends(db, applicant, target)) {
                    const auto room = store::add_friendship(db, applicant, target, store::next_room_id(db), now);
                    // Each user has a conversation row of their own for the room, so both sides
                    // need the call.
                    store::ensure_conversations(db, applicant, now);
                    store::ensure_conversations(db, target, now);
                    const std::string data = OJson{{"uid", ctx.uid()}, {"roomId", std::to_string(room)}}.dump();
                    // Both users get the same message, in which uid is the one who agreed, not the
                    // other party.
                    out.add(std::vector<std::string>{applicant, target}, "requestApprovalFriend", data);
                }
            } else if (!store::member_role(db, room_id, applicant)) {
                // Reached only if the applicant isn't a member yet. Someone who joined another way
                // in the meantime isn't added twice, and the members aren't told again.
                store::add_room_member(db, room_id, applicant, store::kMember, now);
                store::ensure_conversations(db, applicant, now);
                auto user = require_user(db, applicant);
                // Built after the member has been added, so totalNum includes the newcomer.
                OJson change{{"roomId", std::to_string(room_id)},
                             {"changeType", 1},
                             {"userList", OJson::array({user_brief(user)})},
                             {"totalNum", member_count(db, room_id)},
                             {"onlineNum", online_count(db, room_id)}};
                // The member list is read after the join as well, so the newcomer is among those
                // told.
                out.add(store::member_uids(db, room_id), "memberChange", change.dump());
            }
        }
        // Event 2 reports agreement and 3 refusal. The applicant is told in both cases, and the
        // notice keeps the request's type, so it appears in the same list of notice_page.
        add_notice(db, applicant, type, *state == store::kApplyAgreed ? 2 : 3, apply_id, ctx.uid(),
                   room_id ? std::optional<std::int64_t>(room_id) : std::nullopt, "", now);
        // Comes after add_notice so that the unread counts sent to the applicant already include
        // the answer.
        out.add(applicant, "notifyEvent", unread_json(db, applicant));
    });
    out.send(s.push);
    return api::success_response(Json(true));
}

// GET im/room/notice/page?applyType&pageNo&pageSize&click: the user's notices of one kind, newest
// first; with click=true they count as read from then on.
http::Response notice_page(Services& s, api::Context& ctx) {
    const auto type = required_query_int(ctx, "applyType", 1, 2);
    const auto page_no = query_int(ctx, "pageNo", 1, INT32_MAX).value_or(1);
    const auto page_size = query_int(ctx, "pageSize", 1, kMaxNoticePage).value_or(20);
    // Only the exact text "true" marks notices as read; "1" or "TRUE" leaves them alone.
    const bool click = ctx.request().query_param("click").value_or("") == "true";
    OJson list = OJson::array();
    std::int64_t total = 0;
    // Uses the write path even for plain reading, because click may change rows in the same
    // callback.
    s.db.write([&](SQLite::Database& db) {
        SQLite::Statement count(db, "SELECT COUNT(*) FROM notices WHERE uid = ? AND type = ?");
        store::bind_all(count, ctx.uid(), type);
        count.executeStep();
        total = count.getColumn(0).getInt64();
        // The outer joins keep a notice whose request, sender or room no longer exists; those
        // columns then come back null and are replaced below. The id settles equal times, so
        // entries don't move between pages.
        SQLite::Statement q(db, R"sql(
SELECT n.id, n.event, n.apply_id, n.sender_uid, n.room_id, n.content, n.is_read, n.created_at,
       a.status, u.account, u.name, u.avatar, r.name, r.avatar
FROM notices n
LEFT JOIN applies a ON a.id = n.apply_id
LEFT JOIN users u ON u.uid = n.sender_uid
LEFT JOIN rooms r ON r.id = n.room_id
WHERE n.uid = ? AND n.type = ?
ORDER BY n.created_at DESC, n.id DESC LIMIT ? OFFSET ?)sql");
        // Pages count from 1: page 3 with a size of 20 skips 40 rows.
        store::bind_all(q, ctx.uid(), type, page_size, (page_no - 1) * page_size);
        while (q.executeStep()) {
            OJson n = OJson::object();
            n["id"] = std::to_string(q.getColumn(0).getInt64());
            n["type"] = type;
            n["eventType"] = q.getColumn(1).getInt();
            n["applyId"] = q.getColumn(2).isNull() ? OJson(nullptr) : OJson(std::to_string(q.getColumn(2).getInt64()));
            n["senderId"] = q.getColumn(3).getString();
            n["senderAccount"] = q.getColumn(9).isNull() ? "" : q.getColumn(9).getString();
            n["senderName"] = q.getColumn(10).isNull() ? "" : q.getColumn(10).getString();
            n["senderAvatar"] = q.getColumn(11).isNull() ? "" : q.getColumn(11).getString();
            n["roomId"] = q.getColumn(4).isNull() ? OJson(nullptr) : OJson(std::to_string(q.getColumn(4).getInt64()));
            n["roomName"] = q.getColumn(12).isNull() ? OJson(nullptr) : OJson(q.getColumn(12).getString());
            n["roomAvatar"] = q.getColumn(13).isNull() ? OJson(nullptr) : OJson(q.getColumn(13).getString());
            n["content"] = q.getColumn(5).getString();
            n["status"] = q.getColumn(8).isNull() ? OJson(nullptr) : OJson(q.getColumn(8).getInt());
            n["isRead"] = q.getColumn(6).getInt() != 0;
            n["createTime"] = q.getColumn(7).getInt64();
            list.push_back(std::move(n));
        }
        // Runs after the rows have been read, so this reply still shows as unread what was unread
        // until now. It covers all the user's notices of the type, not just those on the requested
        // page.
        if (click) execute(db, "UPDATE notices SET is_read = 1 WHERE uid = ? AND type = ? AND is_read = 0", ctx.uid(), type);
    });
    OJson page = OJson::object();
    page["list"] = std::move(list);
    page["total"] = total;
    page["pageNo"] = page_no;
    page["pageSize"] = page_size;
    return api::success_response(page);
}

// unread_json already returns JSON text, so it goes out through the raw variant; the ordinary one
// would be given a string to encode.
http::Response unread(Services& s, api::Context& ctx) {
    std::string data;
    s.db.read([&](SQLite::Database& db) { data = unread_json(db, ctx.uid()); });
    return api::success_response_raw(data);
}

// DELETE im/user/friend {targetUid}: both stop being friends and lose their conversation.
http::Response delete_friend(Services& s, api::Context& ctx) {
    const std::string target = target_uid(ctx.body());
    s.db.write([&](SQLite::Database& db) {
        // Finding the room is also the friendship test. It has to happen before the deletes, which
        // need the room id after the friendship row is gone.
        auto room = store::friend_room(db, ctx.uid(), target);
        if (!room) throw api::ApiError(api::code::kBadRequest, "对方不是你的好友");
        // The row is addressed with the smaller uid in uid_a, and the comparison is between
        // strings: for "9" and "10", a is "10" because '1' sorts before '9'. Comparing them as
        // numbers would swap the pair, and the delete would match nothing.
        const std::string& a = ctx.uid() < target ? ctx.uid() : target;
        const std::string& b = ctx.uid() < target ? target : ctx.uid();
        execute(db, "DELETE FROM friendships WHERE uid_a = ? AND uid_b = ?", a, b);
        // Selecting by room alone removes the conversation on both sides, not only the caller's.
        execute(db, "DELETE FROM conversations WHERE room_id = ?", *room);
        execute(db, "DELETE FROM room_members WHERE room_id = ?", *room);
    });
    // Only the other user is pushed; the caller has the reply. The payload is a bare JSON string,
    // the caller's uid in quotes, not an object.
    s.push.to_user(target, "deleteFriend", Json(ctx.uid()).dump());
    return api::success_response(Json(true));
}

// POST im/user/friend/updateRemark {targetUid, remark}: the user's own name for a friend.
http::Response update_remark(Services& s, api::Context& ctx) {
    const Json& body = ctx.body();
    const std::string target = target_uid(body);
    // A missing remark counts as empty text, and storing that clears the earlier one.
    const std::string remark = bounded_text(api::optional_string(body, "remark").value_or(""), kMaxRemark, "备注");
    s.db.write([&](SQLite::Database& db) {
        auto room = store::friend_room(db, ctx.uid(), target);
        if (!room) throw api::ApiError(api::code::kBadRequest, "对方不是你的好友");
        // The remark lives in the caller's conversation row. An UPDATE without a matching row
        // would change nothing and still report success, so the row is ensured first.
        store::ensure_conversations(db, ctx.uid(), s.auth.now());
        // The uid condition limits the change to the caller's side; the friend's row for the same
        // room keeps its own remark.
        execute(db, "UPDATE conversations SET remark = ?, updated_at = ? WHERE uid = ? AND room_id = ?", remark,
                s.auth.now(), ctx.uid(), *room);
    });
    return api::success_response(Json(true));
}

// PUT im/user/black {targetUid, block}: blocked users cannot ask to be friends; the conversation
// with a blocked friend is shielded.
http::Response block_user(Services& s, api::Context& ctx) {
    const Json& body = ctx.body();
    const std::string target = target_uid(body);
    // Leaving the field out means blocking; only an explicit false lifts a block.
    const bool block = api::optional_bool(body, "block").value_or(true);
    if (target == ctx.uid()) throw api::ApiError(api::code::kBadRequest, "不能拉黑自己");
    s.db.write([&](SQLite::Database& db) {
        require_user(db, target);
        // Repeating a request does no harm: a block that conflicts with an existing row is ignored
        // and the first time is kept, and lifting one that isn't there deletes nothing.
        if (block)
            execute(db, "INSERT OR IGNORE INTO blocks (uid, blocked_uid, created_at) VALUES (?, ?, ?)", ctx.uid(), target,
                    s.auth.now());
        else
            execute(db, "DELETE FROM blocks WHERE uid = ? AND blocked_uid = ?", ctx.uid(), target);
        // Blocking doesn't end a friendship. For a friend, the caller's own conversation is also
        // shielded, or opened again with block false; for anyone else, only the blocks table
        // changes.
        if (auto room = store::friend_room(db, ctx.uid(), target)) {
            store::ensure_conversations(db, ctx.uid(), s.auth.now());
            execute(db, "UPDATE conversations SET shield = ? WHERE uid = ? AND room_id = ?", block ? 1 : 0, ctx.uid(), *room);
        }
    });
    return api::success_response(Json(true));
}

}  // namespace

// Registers each handler for signed-in users through Access::User. The lambdas hold the services
// by reference, so that object must outlive the router.
void add_friend_routes(api::Router& router, Services& s) {
    using api::Access;
    router.add("GET", "im/user/friend/search", Access::User, [&s](api::Context& c) { return search(s, c); });
    router.add("POST", "im/room/apply/apply", Access::User, [&s](api::Context& c) { return send_friend_request(s, c); });
    router.add("POST", "im/room/apply/handler/apply", Access::User, [&s](api::Context& c) { return handle_request(s, c); });
    router.add("GET", "im/room/notice/page", Access::User, [&s](api::Context& c) { return notice_page(s, c); });
    router.add("GET", "im/room/notice/unread", Access::User, [&s](api::Context& c) { return unread(s, c); });
    router.add("DELETE", "im/user/friend", Access::User, [&s](api::Context& c) { return delete_friend(s, c); });
    router.add("POST", "im/user/friend/updateRemark", Access::User, [&s](api::Context& c) { return update_remark(s, c); });
    router.add("PUT", "im/user/black", Access::User, [&s](api::Context& c) { return block_user(s, c); });
}

}  // namespace veko::devserver::routes
