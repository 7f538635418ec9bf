/*
 * Reads, orders and answers rooms and their members. The commands take the signed-in uid, go to
 * the local database, to the server, or to the server and then the database, and turn the outcome
 * into JSON or an error. Member and room lists from the server pass through the readers here,
 * which fill structs and stop on a missing required field, a wrong type or a repeated key; the
 * to_json functions write them back under the same key names. The server's member list is sorted
 * in between, while the local cursor pages keep the order the query gave.
 */
#include "command/room_member_command.h"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>

#include "command/message_records.h"
#include "command/server_call.h"
#include "log/log.h"
#include "repository/im_room_member_repository.h"

namespace veko {
namespace {

constexpr const char* kTarget = "veko_app_lib::command::room_member_command";

namespace member = entity::im_room_member;
namespace repo = repository::im_room_member_repository;
using json_read::R;

// Only id, lastOptTime and name must be present. A record may also come as an array, read by
// position (see read_room_model), so the order of the reads matters and the count of 17 has to
// change together with the fields.
R<RoomMemberResponse> read_room_member(const Json& value) {
    RecordReader r(value, "struct RoomMemberResponse", 17);
    RoomMemberResponse m;
    m.id = r.required<std::string>("id", json_read::as_string);
    m.room_id = r.optional<std::string>("roomId", json_read::as_string);
    m.uid = r.optional<std::string>("uid", json_read::as_string);
    m.account = r.optional<std::string>("account", json_read::as_string);
    m.my_name = r.optional<std::string>("myName", json_read::as_string);
    m.active_status = r.optional<std::uint8_t>("activeStatus", json_read::as_u8);
    m.role_id = r.optional<std::int64_t>("roleId", json_read::as_i64);
    m.loc_place = r.optional<std::string>("locPlace", json_read::as_string);
    m.last_opt_time = r.required<std::int64_t>("lastOptTime", json_read::as_i64);
    m.create_time = r.optional<std::int64_t>("createTime", json_read::as_i64);
    m.name = r.required<std::string>("name", json_read::as_string);
    m.avatar = r.optional<std::string>("avatar", json_read::as_string);
    m.user_state_id = r.optional<std::string>("userStateId", json_read::as_string);
    m.wearing_item_id = r.optional<std::string>("wearingItemId", json_read::as_string);
    m.item_ids = r.optional<std::vector<std::string>>("itemIds", json_read::as_string_list);
    m.linked_gitee = r.optional<bool>("linkedGitee", json_read::as_bool);
    m.linked_github = r.optional<bool>("linkedGithub", json_read::as_bool);
    // The reader keeps a failure while the reads go on, so one check at the end covers them all
    // and a half-filled record is not returned.
    if (!r.ok()) return unexpected(r.error());
    return m;
}

R<RoomModel> read_room_model(const Json& value) {
    // `id` may be missing (it reads as empty) but not null.
    const Json* id = nullptr;
    if (value.is_object()) {
        if (auto it = value.find("id"); it != value.end()) id = &*it;
    } else if (value.is_array() && !value.empty()) {
        id = &value[0];
    }
    // The optional read below falls back to an empty string, which would hide a null, so null is
    // refused first. A record with only roomId and roomName gets an empty id, while the same
    // record with "id": null is an error.
    if (id && id->is_null()) return unexpected(json_read::invalid_type(*id, "a string"));

    RecordReader r(value, "struct Model", 6);
    RoomModel m;
    m.id = r.optional<std::string>("id", json_read::as_string).value_or("");
    m.room_id = r.required<std::string>("roomId", json_read::as_string);
    m.group_id = r.optional<std::string>("groupId", json_read::as_string);
    m.room_name = r.required<std::string>("roomName", json_read::as_string);
    m.avatar = r.optional<std::string>("avatar", json_read::as_string);
    m.remark = r.optional<std::string>("remark", json_read::as_string);
    if (!r.ok()) return unexpected(r.error());
    return m;
}

// The name's full Unicode lower-case form, for ordering only.
class LowerCase {
public:
    LowerCase() {
        UErrorCode status = U_ZERO_ERROR;
        map_.reset(ucasemap_open("", 0, &status));
        // Without a map the object still works: it returns names unchanged, so sorting goes on but
        // tells upper from lower case.
        if (U_FAILURE(status)) map_.reset();
    }

    std::string operator()(const std::string& text) const {
        if (!map_ || text.empty()) return text;
        // Lower-casing can lengthen UTF-8, hence the 8 spare bytes and a second try. Ten letters
        // U+023A take 20 bytes and become ten U+2C65 of 3 bytes each: the 28-byte buffer
        // overflows, ICU reports 30 in n, and the second pass fits exactly.
        std::string out(text.size() + 8, '\0');
        for (int attempt = 0; attempt < 2; ++attempt) {
            UErrorCode status = U_ZERO_ERROR;
            int32_t n = ucasemap_utf8ToLower(map_.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                             static_cast<int32_t>(text.size()), &status);
            if (status == U_BUFFER_OVERFLOW_ERROR) {
                out.assign(static_cast<std::size_t>(n), '\0');
                continue;
            }
            if (U_FAILURE(status)) return text;
            out.resize(static_cast<std::size_t>(n));
            return out;
        }
        return text;
    }

private:
    struct Close {
        void operator()(UCaseMap* m) const { ucasemap_close(m); }
    };
    std::unique_ptr<UCaseMap, Close> map_;
};

}  // namespace

// ---- records ----------------------------------------------------------------------------------

R<CursorPageRoomMemberParam> read_cursor_page_room_member_param(const Json& value) {
    constexpr std::string_view kName = "struct CursorPageRoomMemberParam";
    // The cursor keys sit on the same level as `roomId`, so only the object form exists.
    if (!value.is_object()) return unexpected(json_read::invalid_type(value, kName));
    RecordReader r(value, kName, 0);
    CursorPageRoomMemberParam p;
    p.room_id = r.required<std::string>("roomId", json_read::as_string);
    p.page_size = r.required<std::uint32_t>("pageSize", json_read::as_u32);
    p.cursor = r.required<std::string>("cursor", json_read::as_string);
    p.create_id = r.optional<std::string>("createId", json_read::as_string);
    p.create_time = r.optional<std::int64_t>("createTime", json_read::as_i64);
    p.update_time = r.optional<std::int64_t>("updateTime", json_read::as_i64);
    if (!r.ok()) return unexpected(r.error());
    return p;
}

R<MyRoomInfoReq> read_my_room_info_req(const Json& value) {
    RecordReader r(value, "struct MyRoomInfoReq", 3);
    MyRoomInfoReq req;
    req.id = r.required<std::string>("id", json_read::as_string);
    req.my_name = r.required<std::string>("myName", json_read::as_string);
    req.remark = r.required<std::string>("remark", json_read::as_string);
    if (!r.ok()) return unexpected(r.error());
    return req;
}

R<PageParam> read_page_param(const Json& value) {
    RecordReader r(value, "struct PageParam", 2);
    PageParam p;
    p.current = r.required<std::uint32_t>("current", json_read::as_u32);
    p.size = r.required<std::uint32_t>("size", json_read::as_u32);
    if (!r.ok()) return unexpected(r.error());
    return p;
}

R<std::vector<RoomMemberResponse>> read_room_member_list(const Json& value, const json_dup::DuplicateKeys& duplicates) {
    // Paths in `duplicates` start at the list itself here, unlike in read_room_page, where the
    // records lie one level down.
    return json_dup::read_list<RoomMemberResponse>(value, duplicates, "", read_room_member);
}

// Writes all 17 keys, the optional ones too when they hold nothing, so the answer has the same
// keys for each member, in the order read_room_member takes them.
OrderedJson to_json(const RoomMemberResponse& m) {
    OrderedJson out = OrderedJson::object();
    out["id"] = m.id;
    out["roomId"] = optional_json(m.room_id);
    out["uid"] = optional_json(m.uid);
    out["account"] = optional_json(m.account);
    out["myName"] = optional_json(m.my_name);
    out["activeStatus"] = optional_json(m.active_status);
    out["roleId"] = optional_json(m.role_id);
    out["locPlace"] = optional_json(m.loc_place);
    out["lastOptTime"] = m.last_opt_time;
    out["createTime"] = optional_json(m.create_time);
    out["name"] = m.name;
    out["avatar"] = optional_json(m.avatar);
    out["userStateId"] = optional_json(m.user_state_id);
    out["wearingItemId"] = optional_json(m.wearing_item_id);
    out["itemIds"] = optional_json(m.item_ids);
    out["linkedGitee"] = optional_json(m.linked_gitee);
    out["linkedGithub"] = optional_json(m.linked_github);
    return out;
}

void sort_room_members(std::vector<RoomMemberResponse>& members) {
    // Comparing whole keys makes a strict weak order even when only some members have a role;
    // comparing roles only when both have one would not be transitive over such a list.
    struct Key {
        // The defaulted comparison goes through the fields in the order they are declared, so
        // moving one changes the display order. false sorts before true, which puts members with a
        // role first.
        bool no_role;
        std::int64_t role;
        std::uint8_t active_status;
        std::string name;
        auto operator<=>(const Key&) const = default;
    };
    const LowerCase lower;
    std::vector<Key> keys;
    keys.reserve(members.size());
    // Keys are built once per member, so a name is lower-cased once and not at each comparison.
    // The role 0 of a member without one is only a filler, because no_role has already separated
    // it from members with a role. Roles 3, none and 1 give (false, 3), (true, 0) and (false, 1),
    // and end as 1, 3, none.
    for (const auto& m : members)
        keys.push_back({!m.role_id, m.role_id.value_or(0), m.active_status.value_or(255), lower(m.name)});
    // Positions are sorted instead of members, because keys[i] must go on describing members[i]
    // during the sort. For names b, A, c with equal role and state, the keys are b, a, c and the
    // order becomes 1, 0, 2.
    std::vector<std::size_t> order(members.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<RoomMemberResponse> sorted;
    sorted.reserve(members.size());
    for (auto i : order) sorted.push_back(std::move(members[i]));
    members = std::move(sorted);
}

R<RoomPage> read_room_page(const Json& value, const json_dup::DuplicateKeys& duplicates) {
    // A key repeated in the page itself fails it before any field is read; repeats inside the
    // records are left to read_list below.
    if (auto dup = json_dup::find(duplicates, "")) return unexpected(json_dup::duplicate_text(*dup));
    RecordReader r(value, "struct Page", 3);
    RoomPage page;
    const bool is_array = value.is_array();
    page.records = r.required<std::vector<RoomModel>>("records", [&](const Json& records) {
        // The prefix must match where the records lie, or repeated keys in them would be missed.
        // The third record is at /records/2 in an object and at /0/2 in an array, where the
        // records are the first field.
        return json_dup::read_list<RoomModel>(records, duplicates, is_array ? "/0" : "/records", read_room_model);
    });
    page.total = r.required<std::string>("total", json_read::as_string);
    page.size = r.required<std::string>("size", json_read::as_string);
    if (!r.ok()) return unexpected(r.error());
    return page;
}

OrderedJson to_json(const RoomPage& page) {
    OrderedJson records = OrderedJson::array();
    for (const auto& m : page.records) {
        OrderedJson one = OrderedJson::object();
        one["id"] = m.id;
        one["roomId"] = m.room_id;
        one["groupId"] = optional_json(m.group_id);
        one["roomName"] = m.room_name;
        one["avatar"] = optional_json(m.avatar);
        one["remark"] = optional_json(m.remark);
        records.push_back(std::move(one));
    }
    OrderedJson out = OrderedJson::object();
    out["records"] = std::move(records);
    out["total"] = page.total;
    out["size"] = page.size;
    return out;
}

// ---- commands ---------------------------------------------------------------------------------

CommandResult cursor_page_room_members(const CursorPageRoomMemberParam& param, AppData& data) {
    const std::string uid = signed_in_uid(data);
    auto page = [&] {
        auto conn = data.db_conn->read();
        return repo::query_room_member_page(*conn, param.room_id, param.page_size,
                                            repo::parse_member_cursor(param.cursor), uid);
    }();
    if (!page) return command_error(page.error());

    // A short page is the last one. With page_size 20, 7 rows end the listing, while 20 rows do
    // not, even if no more follow; an empty next page then ends it. The empty test also covers
    // page_size 0, where 0 < 0 is false, and keeps back() below from being called on an empty
    // list.
    const bool is_last = page->list.empty() || page->list.size() < param.page_size;
    OrderedJson list = OrderedJson::array();
    for (const auto& row : page->list) list.push_back(entity::to_json<member::Entity>(row));
    OrderedJson out = OrderedJson::object();
    // The next cursor is made from the last row sent and comes back through param.cursor, so
    // member_cursor_text and parse_member_cursor must agree on its form.
    out["cursor"] = is_last ? std::string() : repo::member_cursor_text(page->list.back());
    out["isLast"] = is_last;
    out["list"] = std::move(list);
    out["total"] = page->total;
    return out;
}

CommandResult get_room_members(const std::string& room_id, AppData& data) {
    VK_INFO(kTarget, "Calling to get all member list of room with room_id");
    const std::string uid = signed_in_uid(data);
    auto reply = call_server(data, uid, [&](ImRequestClient& client) {
        return client.request_checked_as<std::vector<RoomMemberResponse>>(
            UrlKind::GroupListMember, std::nullopt, Json{{"roomId", room_id}},
            [](Json&& value, const json_dup::DuplicateKeys& duplicates) {
                return read_room_member_list(value, duplicates);
            });
    });
    if (!reply) {
        VK_ERROR(kTarget, "Failed to get all room member data: {}", reply.error());
        return unexpected(std::move(reply).error());
    }
    // A successful reply without data counts as an empty list here; page_room treats the same case
    // as an error.
    std::vector<RoomMemberResponse> members = std::move(*reply).value_or(std::vector<RoomMemberResponse>{});
    sort_room_members(members);
    OrderedJson out = OrderedJson::array();
    out.get_ref<OrderedJson::array_t&>().reserve(members.size());
    for (const auto& m : members) out.push_back(to_json(m));
    return out;
}

CommandResult update_my_room_info(const MyRoomInfoReq& req, AppData& data) {
    const std::string uid = signed_in_uid(data);
    auto updated = [&]() -> CResult<void> {
        // The server is asked first and the local save follows only on success, so a refused
        // change is not written locally. The remark goes to the server alone; the save below takes
        // only the name.
        auto reply = call_server(data, uid, [&](ImRequestClient& client) {
            OrderedJson body = OrderedJson::object();
            body["id"] = req.id;
            body["myName"] = req.my_name;
            body["remark"] = req.remark;
            return client.request_as<bool>(UrlKind::UpdateMyRoomInfo, body, std::nullopt,
                                           [](Json&& value) { return json_read::as_bool(value); });
        });
        if (!reply) return unexpected(CommonError::general(std::move(reply).error()));

        const auto now_seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        auto saved = [&] {
            auto conn = data.db_conn->read();
            return repo::save_my_room_name(*conn, req.id, uid, req.my_name, now_seconds);
        }();
        if (!saved)
            return unexpected(
                CommonError::wrap("[src/command/room_member_command:84] Failed to update local database", saved.error()));
        return {};
    }();
    // Server and database failures meet here as one error type, so either is logged once and
    // answered the same way. A database failure is reported although the server has already
    // accepted the request.
    if (!updated) {
        VK_ERROR(kTarget, "Failed to update room information: {}", updated.error().display());
        return command_error(updated.error());
    }
    return OrderedJson(nullptr);
}

CommandResult page_room(const PageParam& param, AppData& data) {
    const std::string uid = signed_in_uid(data);
    auto page = [&]() -> CResult<RoomPage> {
        auto reply = call_server(data, uid, [&](ImRequestClient& client) {
            return client.request_checked_as<RoomPage>(UrlKind::GroupList, std::nullopt,
                                                       Json{{"current", param.current}, {"size", param.size}},
                                                       [](Json&& value, const json_dup::DuplicateKeys& duplicates) {
                                                           return read_room_page(value, duplicates);
                                                       });
        });
        if (!reply) return unexpected(CommonError::general(std::move(reply).error()));
        // Two layers have to be opened: the outer one tells whether the call worked, the inner one
        // whether it brought data. A page cannot be built without data, so an empty success
        // becomes an error before **reply is taken.
        if (!*reply) return unexpected(CommonError::general("No data returned from backend"));
        return std::move(**reply);
    }();
    if (!page) {
        VK_ERROR(kTarget, "Failed to get paginated room data: {}", page.error().display());
        return command_error(page.error());
    }
    return to_json(*page);
}

}  // namespace veko
