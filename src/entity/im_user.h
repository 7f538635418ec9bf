#pragma once
// The account rows of `im_user`, keyed by `id` (the uid). The table's `num` column is not part of
// the model; it is never selected or written, so updates keep whatever it holds.

#include "entity/entity.h"

namespace veko::entity::im_user {

#define VEKO_IM_USER_FIELDS(X)                            \
    X(id, std::string, nullptr)                           \
    X(user_id, std::optional<std::int64_t>, nullptr)      \
    X(name, std::optional<std::string>, nullptr)          \
    X(avatar, std::optional<std::string>, nullptr)        \
    X(email, std::optional<std::string>, nullptr)         \
    X(account, std::optional<std::string>, nullptr)       \
    X(sex, std::optional<std::int32_t>, nullptr)          \
    X(open_id, std::optional<std::string>, nullptr)       \
    X(active_status, std::optional<std::int32_t>, nullptr) \
    X(user_state_id, std::optional<std::int64_t>, nullptr) \
    X(last_opt_time, std::optional<std::int64_t>, nullptr) \
    X(ip_info, std::optional<Json>, nullptr)              \
    X(item_id, std::optional<std::int64_t>, nullptr)      \
    X(state, std::optional<std::int32_t>, nullptr)        \
    X(create_time, std::optional<std::int64_t>, nullptr)  \
    X(update_time, std::optional<std::int64_t>, nullptr)  \
    X(password, std::optional<std::string>, nullptr)      \
    X(avatar_update_time, std::optional<std::int64_t>, nullptr) \
    X(context, std::optional<bool>, nullptr)              \
    X(user_type, std::optional<std::int32_t>, nullptr)    \
    X(is_init, bool, nullptr)                             \
    X(token, std::optional<std::string>, nullptr)         \
    X(refresh_token, std::optional<std::string>, nullptr)

VEKO_ENTITY(VEKO_IM_USER_FIELDS, "im_user", "id")
#undef VEKO_IM_USER_FIELDS

}  // namespace veko::entity::im_user
