// Group rooms: creating one, its details and settings, members joining, leaving and being
// removed, administrators, dissolving, and finding and asking to join a group.

#include "routes/query_params.h"
#include "routes/social_common.h"
#include "store/sql.h"

namespace veko::devserver::routes {
namespace {

using namespace social;
using store::execute;

// kMaxAvatar is compared with std::string::size(), so it counts bytes, while the name and
// description limits go through bounded_text. kMaxGroupMembers includes the owner.
constexpr std::size_t kMaxGroupName = 30;
constexpr std::size_t kMaxDescription = 200;
constexpr std::size_t kMaxAvatar = 2048;
constexpr std::size_t kMaxGroupMembers = 500;

// Takes the room's id from `roomId` or, only when that key is absent, from `id`. If both are sent,
// `roomId` decides, and `id` is not tried even when `roomId` is unusable.
std::int64_t room_of(const Json& body) {
    if (body.contains("roomId")) return required_id(body, "roomId");
    return required_id(body, "id");
}

// Builds the memberChange payload as JSON text. Both counts are read from the database during the
// call, so callers change the membership first: removing 2 of 10 members and then calling this
// reports a totalNum of 8. change_type is 1 when members are added, 2 when one leaves and 3 when
// they are removed.
std::string member_change(SQLite::Database& db, std::int64_t room_id, int change_type,
                          const std::vector<std::string>& uids) {
    OJson users = OJson::array();
    // A uid without a user row is left out, so userList can be shorter than uids.
    for (const auto& uid : uids)
        if (auto u = store::find_user(db, uid)) users.push_back(user_brief(*u));
    return OJson{{"roomId", std::to_string(room_id)},
                 {"changeType", change_type},
                 {"userList", std::move(users)},
                 {"totalNum", member_count(db, room_id)},
                 {"onlineNum", online_count(db, room_id)}}
        .dump();
}

// A group without a row here gives an empty string, so callers cannot tell a description that was
// never set from an emptied one.
std::string description_of(SQLite::Database& db, std::int64_t room_id) {
    SQLite::Statement q(db, "SELECT description FROM room_descriptions WHERE room_id = ?");
    q.bind(1, room_id);
    return q.executeStep() ? q.getColumn(0).getString() : std::string();
}

// The room's conversation and membership of `uid` end.
void drop_member(SQLite::Database& db, std::int64_t room_id, const std::string& uid) {
    // remove_members and exit_group both come through here, inside their write call. For a uid
    // with no rows both deletes do nothing, so a repeated uid raises no error.
    execute(db, "DELETE FROM room_members WHERE room_id = ? AND uid = ?", room_id, uid);
    execute(db, "DELETE FROM conversations WHERE room_id = ? AND uid = ?", room_id, uid);
}

// The names of the first members, for a group created without a name.
std::string default_name(SQLite::Database& db, const std::vector<std::string>& uids) {
    std::string name;
    // The limit is on positions, not on names found: a missing user among the first three uses up
    // its place. create_group puts the caller first, so caller X with friends A, B and C gives
    // "X、A、B".
    for (std::size_t i = 0; i < uids.size() && i < 3; ++i) {
        auto u = store::find_user(db, uids[i]);
        if (!u) continue;
        if (!name.empty()) name += "、";
        name += u->name;
    }
    // The limit here is 200, not kMaxGroupName, so three joined names can exceed the 30 allowed
    // for a typed name.
    return bounded_text(name, 200, "群名称");
}

// POST im/room/group {uidList, name?}: a new group of the caller (owner) and friends of theirs.
http::Response create_group(Services& s, api::Context& ctx) {
    const Json& body = ctx.body();
    auto uids = required_uids(body, "uidList");
    // The caller is added separately as owner; leaving its uid in the list would add it a second
    // time as a plain member. A list naming only the caller becomes empty here and is refused
    // next.
    std::erase(uids, ctx.uid());
    if (uids.empty()) throw api::ApiError(api::code::kBadRequest, "请至少选择一位好友");
    // The 1 is the owner: 499 friends fill the group to exactly 500, and 500 friends are refused.
    if (uids.size() + 1 > kMaxGroupMembers) throw api::ApiError(api::code::kBadRequest, "群成员太多");
    std::string name = bounded_text(api::optional_string(body, "name").value_or(""), kMaxGroupName, "群名称");
    std::int64_t room_id = 0;
    // Messages are collected during the write and sent after it returns. An exception from the
    // lambda skips the send, so nobody hears of a group whose creation failed. The other writing
    // handlers keep the same order.
    Outbox out;
    s.db.write([&](SQLite::Database& db) {
        // The whole list is checked before the room is inserted, so one stranger in it refuses the
        // request.
        for (const auto& uid : uids) {
            require_user(db, uid);
            if (!store::are_friends(db, ctx.uid(), uid)) throw api::ApiError(api::code::kForbidden, "只能邀请好友进群: " + uid);
        }
        std::vector<std::string> everyone{ctx.uid()};
        everyone.insert(everyone.end(), uids.begin(), uids.end());
        if (name.empty()) name = default_name(db, everyone);
        const auto now = s.auth.now();
        room_id = store::insert_room(db, store::next_room_id(db), store::kGroupRoom, name, "", ctx.uid(), now);
        store::add_room_member(db, room_id, ctx.uid(), store::kOwner, now);
        for (const auto& uid : uids) store::add_room_member(db, room_id, uid, store::kMember, now);
        // ensure_conversations is given a uid but no room id, so it runs once the membership rows
        // are in place.
        for (const auto& uid : everyone) store::ensure_conversations(db, uid, now);
        out.add(everyone, "memberChange", member_change(db, room_id, 1, everyone));
    });
    out.send(s.push);
    const std::string id = std::to_string(room_id);
    return api::success_response(OJson{{"id", id}, {"roomId", id}});
}

// Describes a group from the viewpoint of `uid`, who need not be a member: an outsider gets
// isMember false, a null roleId and empty myName and remark. It does no access check, so
// group_detail and update_room_info call require_group_role first, while search_group uses it for
// outsiders too and picks out a few fields.
OJson group_json(SQLite::Database& db, std::int64_t room_id, const std::string& uid) {
    // The type filter makes a room of another kind look the same as a missing one: both end in
    // kNotFound.
    SQLite::Statement q(db, "SELECT name, avatar, owner_uid FROM rooms WHERE id = ? AND type = 1");
    q.bind(1, room_id);
    if (!q.executeStep()) throw api::ApiError(api::code::kNotFound, "群聊不存在: " + std::to_string(room_id));
    const std::string id = std::to_string(room_id);
    auto role = store::member_role(db, room_id, uid);
    std::string my_name, remark;
    if (role) {
        // The LEFT JOIN keeps the membership row when the user has no conversation for the room;
        // COALESCE then turns the missing remark into an empty string.
        SQLite::Statement mine(db, R"sql(
SELECT rm.my_name, COALESCE(c.remark, '') FROM room_members rm
LEFT JOIN conversations c ON c.uid = rm.uid AND c.room_id = rm.room_id
WHERE rm.room_id = ? AND rm.uid = ?)sql");
        store::bind_all(mine, room_id, uid);
        if (mine.executeStep()) {
            my_name = mine.getColumn(0).getString();
            remark = mine.getColumn(1).getString();
        }
    }
    // `account` is the room id again, the number search_group looks a group up by. A NULL
    // owner_uid is passed on as a JSON null, and allowScanEnter is a constant, not a stored
    // setting.
    return OJson{{"roomId", id},
                 {"groupName", q.getColumn(0).getString()},
                 {"avatar", q.getColumn(1).getString()},
                 {"account", id},
                 {"ownerUid", q.getColumn(2).isNull() ? OJson(nullptr) : OJson(q.getColumn(2).getString())},
                 {"description", description_of(db, room_id)},
                 {"memberNum", member_count(db, room_id)},
                 {"onlineNum", online_count(db, room_id)},
                 {"roleId", role ? OJson(*role) : OJson(nullptr)},
                 {"myName", my_name},
                 {"remark", remark},
                 {"isMember", role.has_value()},
                 {"allowScanEnter", true}};
}

// GET im/room/group/detail?id and im/room/group/info?id: a group as its member sees it.
http::Response group_detail(Services& s, api::Context& ctx) {
    const auto room_id = required_query_int(ctx, "id", 1, INT64_MAX);
    OJson detail;
    s.db.read([&](SQLite::Database& db) {
        // Called for its check alone: the returned role is dropped because any member may read the
        // details.
        require_group_role(db, room_id, ctx.uid());
        detail = group_json(db, room_id, ctx.uid());
    });
    return api::success_response(detail);
}

// POST im/room/updateRoomInfo {id, name?, avatar?, description?}: owner and administrators only.
http::Response update_room_info(Services& s, api::Context& ctx) {
    const Json& body = ctx.body();
    const std::int64_t room_id = room_of(body);
    auto name = api::optional_string(body, "name");
    auto avatar = api::optional_string(body, "avatar");
    auto description = api::optional_string(body, "description");
    if (name) {
        *name = bounded_text(*name, kMaxGroupName, "群名称");
        // An absent name leaves the old one in place, but a name that is sent must have text. An
        // empty description, by contrast, is accepted and clears the old one.
        if (name->empty()) throw api::ApiError(api::code::kBadRequest, "群名称不能为空");
    }
    if (avatar && avatar->size() > kMaxAvatar) throw api::ApiError(api::code::kBadRequest, "头像地址太长");
    if (description) *description = bounded_text(*description, kMaxDescription, "群介绍");
    Outbox out;
    s.db.write([&](SQLite::Database& db) {
        // The inner call yields the caller's role in this room and the outer one refuses a role
        // that may not manage it. Both run before the first update.
        require_manager(require_group_role(db, room_id, ctx.uid()));
        if (name) execute(db, "UPDATE rooms SET name = ? WHERE id = ?", *name, room_id);
        if (avatar) execute(db, "UPDATE rooms SET avatar = ? WHERE id = ?", *avatar, room_id);
        if (description)
            execute(db, "INSERT OR REPLACE INTO room_descriptions (room_id, description) VALUES (?, ?)", room_id, *description);
        // Read back after the updates, so the message holds the current name, avatar and
        // description even if the request changed just one of them.
        OJson info = group_json(db, room_id, ctx.uid());
        out.add(store::member_uids(db, room_id), "roomInfoChange",
                OJson{{"roomId", std::to_string(room_id)},
                      {"name", info["groupName"]},
                      {"avatar", info["avatar"]},
                      {"description", info["description"]}}
                    .dump());
    });
    out.send(s.push);
    return api::success_response(Json(true));
}

// POST im/room/group/member {roomId, uidList}: a member brings friends in.
http::Response invite(Services& s, api::Context& ctx) {
    const Json& body = ctx.body();
    const std::int64_t room_id = room_of(body);
    auto uids = required_uids(body, "uidList");
    Outbox out;
    s.db.write([&](SQLite::Database& db) {
        require_group_role(db, room_id, ctx.uid());
        // This first pass only checks. A failure on the last uid still throws before the second
        // loop starts, so a list is added whole or not at all.
        for (const auto& uid : uids) {
            auto user = require_user(db, uid);
            if (store::member_role(db, room_id, uid)) throw api::ApiError(api::code::kBadRequest, user.name + " 已经在群里了");
            if (!store::are_friends(db, ctx.uid(), uid)) throw api::ApiError(api::code::kForbidden, "只能邀请好友进群: " + uid);
            // The argument order matters: this asks whether the invited user has blocked the
            // caller, not the reverse.
            if (store::has_blocked(db, uid, ctx.uid())) throw api::ApiError(api::code::kForbidden, user.name + " 拒绝了你的邀请");
        }
        // With 498 members, inviting 2 reaches 500 and passes; inviting 3 would make 501 and is
        // refused. The casts keep the comparison between signed values.
        if (member_count(db, room_id) + static_cast<std::int64_t>(uids.size()) > static_cast<std::int64_t>(kMaxGroupMembers))
            throw api::ApiError(api::code::kBadRequest, "群成员太多");
        const auto now = s.auth.now();
        for (const auto& uid : uids) {
            store::add_room_member(db, room_id, uid, store::kMember, now);
            store::ensure_conversations(db, uid, now);
            add_notice(db, uid, store::kGroupApply, 4, std::nullopt, ctx.uid(), room_id, "", now);
        }
        // Recipients are read after the inserts, so the newcomers receive the change along with
        // the existing members.
        out.add(store::member_uids(db, room_id), "memberChange", member_change(db, room_id, 1, uids));
    });
    out.send(s.push);
    return api::success_response(Json(true));
}

// DELETE im/room/group/member {roomId, uidList | uid}: the owner removes anyone but itself, an
// administrator only plain members.
http::Response remove_members(Services& s, api::Context& ctx) {
    const Json& body = ctx.body();
    const std::int64_t room_id = room_of(body);
    std::vector<std::string> uids;
    // `uidList` wins when both keys are present; a single `uid` becomes a list of one, so the code
    // below has one path.
    if (body.contains("uidList")) uids = required_uids(body, "uidList");
    else if (auto uid = api::optional_id(body, "uid")) uids.push_back(std::to_string(*uid));
    else throw api::ApiError(api::code::kBadRequest, "missing field `uidList`");
    Outbox out;
    s.db.write([&](SQLite::Database& db) {
        const int role = require_group_role(db, room_id, ctx.uid());
        require_manager(role);
        for (const auto& uid : uids) {
            if (uid == ctx.uid()) throw api::ApiError(api::code::kBadRequest, "不能移除自己，请使用退出群聊");
            auto target = store::member_role(db, room_id, uid);
            if (!target) throw api::ApiError(api::code::kBadRequest, "对方不是群成员: " + uid);
            // A refused uid throws before the first deletion, so an administrator who sends one
            // plain member and one fellow administrator removes neither.
            if (*target == store::kOwner || (role == store::kAdmin && *target == store::kAdmin))
                throw api::ApiError(api::code::kForbidden, "没有权限移除该成员");
        }
        // Taken before the rows are deleted: afterwards the list would lack the removed members,
        // who are to be told as well.
        auto recipients = store::member_uids(db, room_id);
        const auto now = s.auth.now();
        for (const auto& uid : uids) {
            drop_member(db, room_id, uid);
            add_notice(db, uid, store::kGroupApply, 5, std::nullopt, ctx.uid(), room_id, "", now);
        }
        out.add(recipients, "memberChange", member_change(db, room_id, 3, uids));
    });
    out.send(s.push);
    return api::success_response(Json(true));
}

// DELETE im/room/group/member/exit {roomId}: a member leaves; the owner leaving dissolves the group.
http::Response exit_group(Services& s, api::Context& ctx) {
    const std::int64_t room_id = room_of(ctx.body());
    Outbox out;
    s.db.write([&](SQLite::Database& db) {
        const int role = require_group_role(db, room_id, ctx.uid());
        // Read before the branches delete anything, so the leaver is among the recipients; after a
        // dissolution there would be no member rows left to read.
        auto recipients = store::member_uids(db, room_id);
        if (role == store::kOwner) {
            // The rooms row itself stays. With no members left, member_count is 0, which is what
            // search_group and apply_group test to treat the group as gone.
            execute(db, "DELETE FROM room_members WHERE room_id = ?", room_id);
            execute(db, "DELETE FROM conversations WHERE room_id = ?", room_id);
            execute(db, "DELETE FROM announcements WHERE room_id = ?", room_id);
            // Applications still waiting (status 0) are closed, since no manager is left to answer
            // them. Those already settled keep their status.
            execute(db, "UPDATE applies SET status = 2 WHERE room_id = ? AND status = 0", room_id);
            // The payload is a bare JSON string, such as "42" with its quotes, not an object as
            // for memberChange.
            out.add(recipients, "roomDissolution", Json(std::to_string(room_id)).dump());
        } else {
            drop_member(db, room_id, ctx.uid());
            out.add(recipients, "memberChange", member_change(db, room_id, 2, {ctx.uid()}));
        }
    });
    out.send(s.push);
    return api::success_response(Json(true));
}

// PUT / DELETE im/room/group/admin {roomId, uidList}: only the owner names administrators.
http::Response set_admins(Services& s, api::Context& ctx, bool add) {
    const Json& body = ctx.body();
    const std::int64_t room_id = room_of(body);
    auto uids = required_uids(body, "uidList");
    Outbox out;
    s.db.write([&](SQLite::Database& db) {
        if (require_group_role(db, room_id, ctx.uid()) != store::kOwner)
            throw api::ApiError(api::code::kForbidden, "只有群主可以设置管理员");
        for (const auto& uid : uids) {
            auto role = store::member_role(db, room_id, uid);
            if (!role) throw api::ApiError(api::code::kBadRequest, "对方不是群成员: " + uid);
            if (*role == store::kOwner) throw api::ApiError(api::code::kBadRequest, "群主不能设为管理员");
        }
        // Withdrawing the role makes an administrator a plain member, not an outsider. Repeating a
        // request writes the same role again without an error, and the whole group is notified
        // again.
        for (const auto& uid : uids)
            execute(db, "UPDATE room_members SET role = ? WHERE room_id = ? AND uid = ?", add ? store::kAdmin : store::kMember,
                    room_id, uid);
        out.add(store::member_uids(db, room_id), "groupSetAdmin",
                OJson{{"roomId", std::to_string(room_id)}, {"uids", uids}, {"status", add}}.dump());
    });
    out.send(s.push);
    return api::success_response(Json(true));
}

// GET im/room/search?account: a group by its number.
http::Response search_group(Services& s, api::Context& ctx) {
    const std::string account(ctx.request().query_param("account").value_or(""));
    OJson list = OJson::array();
    std::int64_t room_id = 0;
    // Anything but digits, a minus sign included, means no match rather than an error.
    for (char c : account)
        if (c < '0' || c > '9') return api::success_response(list);
    // Both checks must come before std::stoll, which throws on empty text and on overflow. The
    // largest 18-digit number, 999999999999999999, is below INT64_MAX (about 9.22e18), so whatever
    // passes fits.
    if (account.empty() || account.size() > 18) return api::success_response(list);
    room_id = std::stoll(account);
    s.db.read([&](SQLite::Database& db) {
        auto type = store::room_type(db, room_id);
        // A dissolved group keeps its room row but has no members, so it is hidden here. The bare
        // return leaves the list empty.
        if (!type || *type != store::kGroupRoom || member_count(db, room_id) == 0) return;
        OJson g = group_json(db, room_id, ctx.uid());
        // Outsiders reach this, and the reply leaves out the owner, description and online count
        // that group_detail returns.
        list.push_back(OJson{{"roomId", g["roomId"]},
                             {"name", g["groupName"]},
                             {"avatar", g["avatar"]},
                             {"account", g["account"]},
                             {"memberNum", g["memberNum"]},
                             {"isMember", g["isMember"]}});
    });
    return api::success_response(list);
}

// POST im/room/apply/group {roomId, msg}: asks the owner and administrators to let the caller in.
http::Response apply_group(Services& s, api::Context& ctx) {
    const Json& body = ctx.body();
    const std::int64_t room_id = room_of(body);
    const std::string msg = bounded_text(api::optional_string(body, "msg").value_or(""), 100, "申请理由");
    Outbox out;
    s.db.write([&](SQLite::Database& db) {
        auto type = store::room_type(db, room_id);
        if (!type || *type != store::kGroupRoom || member_count(db, room_id) == 0)
            throw api::ApiError(api::code::kNotFound, "群聊不存在: " + std::to_string(room_id));
        if (store::member_role(db, room_id, ctx.uid())) throw api::ApiError(api::code::kBadRequest, "你已经是群成员了");
        const auto now = s.auth.now();
        // A second request while the first is still open reuses its row instead of adding another.
        // Its message and time are refreshed, and the earlier notices to managers are deleted
        // because the loop below writes new ones.
        SQLite::Statement pending(db, "SELECT id FROM applies WHERE type = 2 AND uid = ? AND room_id = ? AND status = 0");
        store::bind_all(pending, ctx.uid(), room_id);
        std::int64_t apply_id = 0;
        if (pending.executeStep()) {
            apply_id = pending.getColumn(0).getInt64();
            execute(db, "UPDATE applies SET msg = ?, updated_at = ? WHERE id = ?", msg, now, apply_id);
            execute(db, "DELETE FROM notices WHERE apply_id = ? AND event = 1", apply_id);
        } else {
            execute(db, "INSERT INTO applies (type, uid, room_id, msg, created_at, updated_at) VALUES (2, ?, ?, ?, ?, ?)",
                    ctx.uid(), room_id, msg, now, now);
            // Read straight after the insert, before add_notice runs, because a later insert on
            // this connection would change the value.
            apply_id = db.getLastInsertRowid();
        }
        SQLite::Statement managers(db, "SELECT uid FROM room_members WHERE room_id = ? AND role IN (1, 2)");
        managers.bind(1, room_id);
        while (managers.executeStep()) {
            const std::string uid = managers.getColumn(0).getString();
            add_notice(db, uid, store::kGroupApply, 1, apply_id, ctx.uid(), room_id, msg, now);
            // unread_json is asked per recipient and after add_notice, so each manager's message
            // is built from its own state with the new notice already stored. The applicant's uid
            // and the room are then added to that object.
            OJson data = OJson::parse(unread_json(db, uid));
            data["uid"] = ctx.uid();
            data["roomId"] = std::to_string(room_id);
            out.add(uid, "newApply", data.dump());
        }
    });
    out.send(s.push);
    return api::success_response(Json(true));
}

}  // namespace

// The handlers hold `s` by reference, so the Services object must outlive the router. Two paths
// share group_detail, and PUT and DELETE on group/admin differ only in the flag passed to
// set_admins.
void add_group_routes(api::Router& router, Services& s) {
    using api::Access;
    router.add("POST", "im/room/group", Access::User, [&s](api::Context& c) { return create_group(s, c); });
    router.add("GET", "im/room/group/detail", Access::User, [&s](api::Context& c) { return group_detail(s, c); });
    router.add("GET", "im/room/group/info", Access::User, [&s](api::Context& c) { return group_detail(s, c); });
    router.add("POST", "im/room/updateRoomInfo", Access::User, [&s](api::Context& c) { return update_room_info(s, c); });
    router.add("POST", "im/room/group/member", Access::User, [&s](api::Context& c) { return invite(s, c); });
    router.add("DELETE", "im/room/group/member", Access::User, [&s](api::Context& c) { return remove_members(s, c); });
    router.add("DELETE", "im/room/group/member/exit", Access::User, [&s](api::Context& c) { return exit_group(s, c); });
    router.add("PUT", "im/room/group/admin", Access::User, [&s](api::Context& c) { return set_admins(s, c, true); });
    router.add("DELETE", "im/room/group/admin", Access::User, [&s](api::Context& c) { return set_admins(s, c, false); });
    router.add("GET", "im/room/search", Access::User, [&s](api::Context& c) { return search_group(s, c); });
    router.add("POST", "im/room/apply/group", Access::User, [&s](api::Context& c) { return apply_group(s, c); });
}

}  // namespace veko::devserver::routes
