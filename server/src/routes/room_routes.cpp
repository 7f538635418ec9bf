// Group rooms: their members, the user's own name in one, and the user's groups by page.

#include "api/api_error.h"
#include "api/fields.h"
#include "routes/query_params.h"
#include "routes/routes.h"
#include "store/conversations.h"
#include "store/users.h"

#include <SQLiteCpp/Database.h>

#include <algorithm>
#include <charconv>

namespace veko::devserver::routes {
namespace {

using api::Json;
using OJson = nlohmann::ordered_json;

// Bounds pageSize only; a request without it gets every member, however many.
constexpr std::int64_t kMaxMemberPage = 1000;
constexpr std::int64_t kMaxGroupPage = 100;
constexpr std::size_t kMaxMyNameLength = 64;

// Contains an underscore itself: room 12 and uid 7 give "12_7". parse_cursor() and the tie order
// in list_members() depend on this form.
std::string member_id(std::int64_t room_id, const std::string& uid) { return std::to_string(room_id) + "_" + uid; }

// {id, roomId, uid, account, myName, activeStatus, roleId, locPlace, lastOptTime, createTime,
// name, avatar, userStateId, wearingItemId, itemIds, linkedGitee, linkedGithub}
OJson member_json(std::int64_t room_id, const store::MemberRow& m) {
    OJson j = OJson::object();
    j["id"] = member_id(room_id, m.uid);
    j["roomId"] = std::to_string(room_id);
    j["uid"] = m.uid;
    j["account"] = m.account;
    j["myName"] = m.my_name.empty() ? OJson(nullptr) : OJson(m.my_name);
    j["activeStatus"] = m.active_status;
    j["roleId"] = m.role;
    j["locPlace"] = m.loc_place.empty() ? OJson(nullptr) : OJson(m.loc_place);
    j["lastOptTime"] = m.last_opt_time;
    j["createTime"] = m.joined_at;
    j["name"] = m.name;
    j["avatar"] = m.avatar;
    j["userStateId"] = m.user_state_id ? OJson(*m.user_state_id) : OJson(nullptr);
    // This and the next three fields are fixed values; nothing in MemberRow is read for them.
    j["wearingItemId"] = nullptr;
    j["itemIds"] = nullptr;
    j["linkedGitee"] = false;
    j["linkedGithub"] = false;
    return j;
}

// A group the signed-in user belongs to; 404 or 403 otherwise.
void check_group_member(SQLite::Database& db, std::int64_t room_id, const std::string& uid) {
    auto type = store::room_type(db, room_id);
    // A room that does not exist and one that is not a group get the same 404. This comes before
    // the membership check, so a 403 means that the group exists.
    if (!type || *type != store::kGroupRoom) throw api::ApiError(api::code::kNotFound, "群聊不存在: " + std::to_string(room_id));
    if (!store::is_room_member(db, room_id, uid)) throw api::ApiError(api::code::kForbidden, "你不是该群成员");
}

// "<id>_<lastOptTime>" of a page's last member; the time is after the last "_".
struct MemberCursor {
    std::int64_t time = 0;
    std::string id;
};
MemberCursor parse_cursor(std::string_view cursor) {
    // Splits at the last underscore because the id has one too: "12_7_1700" gives id "12_7" and
    // time 1700.
    const auto split = cursor.rfind('_');
    std::int64_t time = 0;
    const std::string_view digits = split == std::string_view::npos ? cursor : cursor.substr(split + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
    // from_chars may stop early, so the end is checked as well: "12_7_17x" is refused. Without an
    // underscore the whole text is taken as digits, and the split test here rejects it even if it
    // parses.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || split == std::string_view::npos)
        throw api::ApiError(api::code::kBadRequest, "malformed cursor \"" + std::string(cursor) + "\"");
    return {time, std::string(cursor.substr(0, split))};
}

// GET im/room/group/listMember?roomId: every member in the server's order. With pageSize (and
// cursor, empty for the first) one page {cursor, isLast, list, total}, most recently active
// first, ties by member id.
http::Response list_members(Services& s, api::Context& ctx) {
    const auto room_id = required_query_int(ctx, "roomId", 1, INT64_MAX);
    const auto page_size = query_int(ctx, "pageSize", 1, kMaxMemberPage);
    std::vector<store::MemberRow> members;
    s.db.read([&](SQLite::Database& db) {
        check_group_member(db, room_id, ctx.uid());
        members = store::room_members_of(db, room_id);
    });
    if (!page_size) {
        OJson list = OJson::array();
        for (const auto& m : members) list.push_back(member_json(room_id, m));
        return api::success_response(list);
    }

    const auto total = members.size();
    std::vector<std::pair<std::string, const store::MemberRow*>> ordered;
    // The pairs point into members, so that vector must not be changed while ordered is in use.
    for (const auto& m : members) ordered.emplace_back(member_id(room_id, m.uid), &m);
    // Newest time first, then the larger id, compared as text: "12_9" comes before "12_10".
    // Because the id settles equal times, the same data gives the same order at each request,
    // which paging needs.
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        if (a.second->last_opt_time != b.second->last_opt_time) return a.second->last_opt_time > b.second->last_opt_time;
        return a.first > b.first;
    });
    std::size_t begin = 0;
    if (auto cursor = ctx.request().query_param("cursor"); cursor && !cursor->empty()) {
        const auto after = parse_cursor(*cursor);
        // Skips what sorts up to and including the cursor, so the test must mirror the comparator
        // above. With cursor "12_7_500", entries at time 600 and "12_9" and "12_7" at 500 are
        // passed over, and the page starts at "12_3" at 500. Comparing values instead of looking
        // the member up works even if that member has left.
        while (begin < ordered.size() && (ordered[begin].second->last_opt_time > after.time ||
                                          (ordered[begin].second->last_opt_time == after.time && ordered[begin].first >= after.id)))
            ++begin;
    }
    const std::size_t end = std::min(ordered.size(), begin + static_cast<std::size_t>(*page_size));
    OJson list = OJson::array();
    for (std::size_t i = begin; i < end; ++i) list.push_back(member_json(room_id, *ordered[i].second));
    const bool is_last = end == ordered.size();
    OJson page = OJson::object();
    // ordered[end - 1] exists whenever this is not the last page: end is then begin plus a
    // pageSize of at least 1. A cursor past everybody gives an empty last page and does not index
    // at all.
    page["cursor"] = is_last ? std::string()
                             : ordered[end - 1].first + "_" + std::to_string(ordered[end - 1].second->last_opt_time);
    page["isLast"] = is_last;
    page["list"] = std::move(list);
    page["total"] = total;
    return api::success_response(page);
}

// POST im/room/updateMyRoomInfo {id, myName, remark}: the user's name in the group and remark on
// it; answers true.
http::Response update_my_room_info(Services& s, api::Context& ctx) {
    const Json& body = ctx.body();
    auto room_id = api::optional_id(body, "id");
    if (!room_id) throw api::ApiError(api::code::kBadRequest, "missing field `id`");
    const std::string my_name = api::required_string(body, "myName");
    const std::string remark = api::optional_string(body, "remark").value_or("");
    // size() counts bytes, and a common Chinese character takes three in UTF-8, so 21 of them (63
    // bytes) fit and 22 do not.
    if (my_name.size() > kMaxMyNameLength)
        throw api::ApiError(api::code::kBadRequest, "群昵称不能超过 " + std::to_string(kMaxMyNameLength) + " 字节");
    std::vector<std::string> others;
    s.db.write([&](SQLite::Database& db) {
        check_group_member(db, *room_id, ctx.uid());
        store::set_my_room_info(db, *room_id, ctx.uid(), my_name, remark, s.auth.now());
        // Collected in the write, while the push below waits until it has returned, so that a
        // failed write is not announced.
        others = ws::room_recipients(db, *room_id, ctx.uid());
    });
    // The remark stays out of the push; the others get the name only.
    s.push.to_users(others, "myRoomInfoChange",
                    OJson{{"roomId", std::to_string(*room_id)}, {"uid", ctx.uid()}, {"myName", my_name}}.dump());
    return api::success_response(Json(true));
}

// GET im/room/group/list?current&size: {records, total, size}, the user's groups by room id;
// `total` and `size` are written as strings.
http::Response group_list(Services& s, api::Context& ctx) {
    const auto current = required_query_int(ctx, "current", 1, INT32_MAX);
    const auto size = required_query_int(ctx, "size", 1, kMaxGroupPage);
    std::vector<store::GroupRow> groups;
    std::int64_t total = 0;
    s.db.read([&](SQLite::Database& db) {
        // Turns the page number, counted from 1, into an offset: current 3 with size 20 skips 40
        // rows. The bounds on both keep the product far inside 64 bits.
        groups = store::groups_of(db, ctx.uid(), (current - 1) * size, size);
        // Counts all the user's groups, not just those of this page.
        total = store::count_groups(db, ctx.uid());
    });
    OJson records = OJson::array();
    for (const auto& g : groups) {
        const std::string id = std::to_string(g.room_id);
        records.push_back(OJson{{"id", id},
                                {"roomId", id},
                                {"groupId", id},
                                {"roomName", g.name},
                                {"avatar", g.avatar.empty() ? OJson(nullptr) : OJson(g.avatar)},
                                {"remark", g.remark.empty() ? OJson(nullptr) : OJson(g.remark)}});
    }
    OJson page = OJson::object();
    page["records"] = std::move(records);
    page["total"] = std::to_string(total);
    page["size"] = std::to_string(size);
    return api::success_response(page);
}

}  // namespace

// The handlers hold s by reference, so it must stay alive as long as the router can call them.
void add_room_routes(api::Router& router, Services& s) {
    router.add("GET", "im/room/group/listMember", api::Access::User, [&s](api::Context& ctx) { return list_members(s, ctx); });
    router.add("POST", "im/room/updateMyRoomInfo", api::Access::User,
               [&s](api::Context& ctx) { return update_my_room_info(s, ctx); });
    router.add("GET", "im/room/group/list", api::Access::User, [&s](api::Context& ctx) { return group_list(s, ctx); });
}

}  // namespace veko::devserver::routes
