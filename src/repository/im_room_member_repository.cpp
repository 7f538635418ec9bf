/*
 * Pages through a room's cached members and writes the user's own name in a room. Paging carries
 * no state between calls: the last row of one page becomes a cursor text, which is parsed back
 * into a time and an id and turned into an extra WHERE condition, so the next query continues
 * below that row. This works only while the condition, the sort order and the cursor agree on the
 * same two columns. Failed statements come back as a CommonError that names the step.
 */
#include "repository/im_room_member_repository.h"

#include "common/decimal.h"
#include "log/log.h"

namespace veko::repository::im_room_member_repository {
namespace {

constexpr const char* kTarget = "veko_app_lib::repository::im_room_member_repository";

namespace member = entity::im_room_member;

}  // namespace

std::string member_cursor_text(const RoomMemberModel& last) {
    return last.id + "_" + std::to_string(last.last_opt_time);
}

std::optional<MemberCursor> parse_member_cursor(std::string_view cursor) {
    if (cursor.empty()) return std::nullopt;
    // The search runs from the end because ids can contain "_" themselves, as those built by
    // save_my_room_name do. "r1_u2_1700" gives the id "r1_u2" and the time 1700.
    const auto split = cursor.rfind('_');
    const std::string_view time = split == std::string_view::npos ? cursor : cursor.substr(split + 1);
    auto value = parse_decimal<std::int64_t>(time);
    if (!value) return std::nullopt;
    MemberCursor out{*value, std::nullopt};
    if (split != std::string_view::npos) out.id = std::string(cursor.substr(0, split));
    return out;
}

CResult<MemberPage> query_room_member_page(const db::Connection& conn, const std::string& room_id,
                                           std::uint32_t page_size, const std::optional<MemberCursor>& cursor,
                                           const std::string& login_uid) {
    MemberPage page;
    auto total = entity::count<member::Entity>(*conn, "WHERE \"room_id\" = ? AND \"login_uid\" = ?", {room_id, login_uid});
    if (!total) return unexpected(CommonError::wrap("Failed to query room member count", total.error()));
    page.total = static_cast<std::uint64_t>(*total);

    // Equal times are told apart by id, so a page that ends inside a run of equal times loses
    // none of that run to the next page.
    std::string rest = "WHERE \"room_id\" = ? AND \"login_uid\" = ?";
    db::Params params{room_id, login_uid};
    if (cursor && cursor->id) {
        // After the cursor (100, "b"), the rows (100, "a") and (99, "z") qualify, while (100, "c")
        // does not. The time is bound twice because it fills two placeholders, and the values must
        // be appended in the order of the question marks, with the page size last.
        rest += " AND (\"last_opt_time\" < ? OR (\"last_opt_time\" = ? AND \"id\" < ?))";
        params.insert(params.end(), {cursor->last_opt_time, cursor->last_opt_time, *cursor->id});
    } else if (cursor) {
        rest += " AND \"last_opt_time\" < ?";
        params.emplace_back(cursor->last_opt_time);
    }
    rest += " ORDER BY \"last_opt_time\" DESC, \"id\" DESC LIMIT ?";
    params.emplace_back(page_size);
    auto rows = entity::find<member::Entity>(*conn, rest, params);
    if (!rows) return unexpected(CommonError::wrap("Failed to query room members", rows.error()));
    page.list = std::move(*rows);
    return page;
}

CResult<void> save_my_room_name(const db::Connection& conn, const std::string& room_id, const std::string& uid,
                                const std::string& my_name, std::int64_t now_seconds) {
    // The uid is bound twice, as member and as account, so copies of this member cached for other
    // accounts are left alone.
    auto found = entity::find_one<member::Entity>(
        *conn, "WHERE \"room_id\" = ? AND \"uid\" = ? AND \"login_uid\" = ? LIMIT 1", {room_id, uid, uid});
    if (!found) return unexpected(CommonError::wrap("Failed to query room member record", found.error()));

    if (*found) {
        VK_DEBUG(kTarget, "Found room member record: {}", entity::debug_text<member::Entity>(**found));
        auto row = entity::to_active<member::Entity>(**found);
        row.my_name.set(my_name);
        if (auto updated = entity::update<member::Entity>(*conn, row); !updated)
            return unexpected(CommonError::wrap("Failed to update room member record", updated.error()));
        VK_INFO(kTarget, "Successfully updated member room member information");
        return {};
    }

    VK_DEBUG(kTarget, "Room member record not found, creating new record for room_id: {}, uid: {}", room_id, uid);
    member::ActiveModel row;
    row.id.set(room_id + "_" + uid);
    row.room_id.set(room_id);
    row.uid.set(uid);
    row.my_name.set(my_name);
    // Member pages sort by this column, so the value also decides where the new row appears in
    // them.
    row.last_opt_time.set(now_seconds);
    row.name.set(std::string());
    row.login_uid.set(uid);
    if (auto inserted = entity::insert<member::Entity>(*conn, row); !inserted)
        return unexpected(CommonError::wrap("Failed to insert new room member record", inserted.error()));
    VK_INFO(kTarget, "Successfully created new room member record with my_name");
    return {};
}

}  // namespace veko::repository::im_room_member_repository
