#pragma once
// The contact list of `im_contact`, keyed by (`id`, `login_uid`), with the JSON form the
// messaging server sends and the web application receives (`contact_type` is "type",
// `contact_name` is "name"; `login_uid` is never in it and reads as empty).

#include "common/json_duplicates.h"
#include "entity/entity.h"

namespace veko::entity::im_contact {

#define VEKO_IM_CONTACT_FIELDS(X)                                           \
    X(id, std::string, "id")                                                \
    X(detail_id, std::string, "detailId")                                   \
    X(room_id, std::string, "roomId")                                       \
    X(contact_type, std::optional<std::uint32_t>, "type")                   \
    X(hot_flag, std::optional<std::uint32_t>, "hotFlag")                    \
    X(top, std::optional<bool>, "top")                                      \
    X(account, std::optional<std::string>, "account")                       \
    X(operate, std::optional<std::uint32_t>, "operate")                     \
    X(remark, std::optional<std::string>, "remark")                         \
    X(my_name, std::optional<std::string>, "myName")                        \
    X(mute_notification, std::optional<std::uint32_t>, "muteNotification")  \
    X(hide, std::optional<bool>, "hide")                                    \
    X(active_time, std::optional<std::int64_t>, "activeTime")               \
    X(shield, std::optional<bool>, "shield")                                \
    X(avatar, std::optional<std::string>, "avatar")                         \
    X(contact_name, std::optional<std::string>, "name")                     \
    X(text, std::optional<std::string>, "text")                             \
    X(unread_count, std::optional<std::uint32_t>, "unreadCount")            \
    X(create_time, std::optional<std::int64_t>, "createTime")               \
    X(update_time, std::optional<std::int64_t>, "updateTime")               \
    X(login_uid, std::string, nullptr)

VEKO_ENTITY(VEKO_IM_CONTACT_FIELDS, "im_contact", "id", "login_uid")
#undef VEKO_IM_CONTACT_FIELDS

// A JSON array of contacts; one record that fails fails the whole list, and so does a key given
// twice in a record itself (`duplicates`, pointers relative to the list). What an unknown key
// holds is skipped unseen, repeated keys inside it included.
Result<std::vector<Model>, std::string> list_from_json(const Json& list, const json_dup::DuplicateKeys& duplicates = {});
// The same from JSON text.
Result<std::vector<Model>, std::string> list_from_json_text(std::string_view text);

}  // namespace veko::entity::im_contact
