#pragma once
// Rooms and their members: the local cursor pages of the cached members, the member list of a
// group from the server in display order, the user's own name in a room, and the server's pages
// of the user's group rooms.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_data.h"
#include "command/command_result.h"
#include "common/json_duplicates.h"
#include "common/json_read.h"

namespace veko {

// The argument of cursor_page_room_members: the room and the cursor-page keys on one level.
struct CursorPageRoomMemberParam {
    std::string room_id;
    std::uint32_t page_size = 0;
    std::string cursor;
    std::optional<std::string> create_id;
    std::optional<std::int64_t> create_time;
    std::optional<std::int64_t> update_time;
};
json_read::R<CursorPageRoomMemberParam> read_cursor_page_room_member_param(const Json& value);

struct MyRoomInfoReq {
    std::string id;  // the room
    std::string my_name;
    std::string remark;
};
json_read::R<MyRoomInfoReq> read_my_room_info_req(const Json& value);

struct PageParam {
    std::uint32_t current = 0;
    std::uint32_t size = 0;
};
json_read::R<PageParam> read_page_param(const Json& value);

// One member as the server sends it and the command answers it.
struct RoomMemberResponse {
    std::string id;
    std::optional<std::string> room_id;
    std::optional<std::string> uid;
    std::optional<std::string> account;
    std::optional<std::string> my_name;
    std::optional<std::uint8_t> active_status;
    std::optional<std::int64_t> role_id;
    std::optional<std::string> loc_place;
    std::int64_t last_opt_time = 0;
    std::optional<std::int64_t> create_time;
    std::string name;
    std::optional<std::string> avatar;
    std::optional<std::string> user_state_id;
    std::optional<std::string> wearing_item_id;
    std::optional<std::vector<std::string>> item_ids;
    std::optional<bool> linked_gitee;
    std::optional<bool> linked_github;

    bool operator==(const RoomMemberResponse&) const = default;
};

// A list of members; a key given twice in a member (`duplicates`, pointers relative to the list)
// fails it like any other unreadable member.
json_read::R<std::vector<RoomMemberResponse>> read_room_member_list(const Json& value,
                                                                     const json_dup::DuplicateKeys& duplicates = {});
OrderedJson to_json(const RoomMemberResponse& member);

// Display order: role (owner 1 first; a member without a role after every member with one), then
// online state (a missing one as 255), then the name lower-cased by the full Unicode mapping and
// compared byte by byte. Stable, so members that compare equal keep the server's order.
void sort_room_members(std::vector<RoomMemberResponse>& members);

// One group room of a page.
struct RoomModel {
    std::string id;
    std::string room_id;
    std::optional<std::string> group_id;
    std::string room_name;
    std::optional<std::string> avatar;
    std::optional<std::string> remark;
};

struct RoomPage {
    std::vector<RoomModel> records;
    std::string total;  // as the server writes it: a JSON string
    std::string size;
};
json_read::R<RoomPage> read_room_page(const Json& value, const json_dup::DuplicateKeys& duplicates = {});
OrderedJson to_json(const RoomPage& page);

CommandResult cursor_page_room_members(const CursorPageRoomMemberParam& param, AppData& data);
CommandResult get_room_members(const std::string& room_id, AppData& data);
CommandResult update_my_room_info(const MyRoomInfoReq& req, AppData& data);
CommandResult page_room(const PageParam& param, AppData& data);

}  // namespace veko
