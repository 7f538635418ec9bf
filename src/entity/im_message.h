#pragma once
// The cached messages of `im_message`, keyed by (`id`, `login_uid`). The table's `thumbnail_path`
// column is not part of the model: the message cache reads and writes it with its own statements,
// and updates through the model keep it.

#include "entity/entity.h"

namespace veko::entity::im_message {

#define VEKO_IM_MESSAGE_FIELDS(X)                         \
    X(id, std::string, nullptr)                           \
    X(uid, std::string, nullptr)                          \
    X(nickname, std::optional<std::string>, nullptr)      \
    X(room_id, std::string, nullptr)                      \
    X(send_time, std::optional<std::int64_t>, nullptr)    \
    X(message_type, std::optional<std::uint8_t>, nullptr) \
    X(body, std::optional<std::string>, nullptr)          \
    X(message_marks, std::optional<std::string>, nullptr) \
    X(create_time, std::optional<std::int64_t>, nullptr)  \
    X(update_time, std::optional<std::int64_t>, nullptr)  \
    X(login_uid, std::string, nullptr)                    \
    X(send_status, std::string, nullptr)                  \
    X(time_block, std::optional<std::int64_t>, nullptr)

VEKO_ENTITY(VEKO_IM_MESSAGE_FIELDS, "im_message", "id", "login_uid")
#undef VEKO_IM_MESSAGE_FIELDS

}  // namespace veko::entity::im_message
