#pragma once
// The room members of `im_room_member`, keyed by (`id`, `login_uid`), with the JSON form of the
// member pages (`group_role` is "roleId"; `login_uid` is never written).

#include "entity/entity.h"

namespace veko::entity::im_room_member {

#define VEKO_IM_ROOM_MEMBER_FIELDS(X)                                 \
    X(id, std::string, "id")                                          \
    X(room_id, std::optional<std::string>, "roomId")                  \
    X(uid, std::optional<std::string>, "uid")                         \
    X(account, std::optional<std::string>, "account")                 \
    X(my_name, std::optional<std::string>, "myName")                  \
    X(active_status, std::optional<std::uint8_t>, "activeStatus")     \
    X(group_role, std::optional<std::int64_t>, "roleId")              \
    X(loc_place, std::optional<std::string>, "locPlace")              \
    X(last_opt_time, std::int64_t, "lastOptTime")                     \
    X(create_time, std::optional<std::int64_t>, "createTime")         \
    X(name, std::string, "name")                                      \
    X(avatar, std::optional<std::string>, "avatar")                   \
    X(user_state_id, std::optional<std::string>, "userStateId")       \
    X(login_uid, std::string, nullptr)

VEKO_ENTITY(VEKO_IM_ROOM_MEMBER_FIELDS, "im_room_member", "id", "login_uid")
#undef VEKO_IM_ROOM_MEMBER_FIELDS

}  // namespace veko::entity::im_room_member
