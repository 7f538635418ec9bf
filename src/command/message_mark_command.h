#pragma once
// save_message_mark: the current count of one kind of mark on every cached copy of a message.

#include <cstdint>
#include <string>

#include "app_data.h"
#include "command/command_result.h"
#include "common/json_read.h"

namespace veko {

struct ChatMessageMarkReq {
    std::string msg_id;
    std::int32_t mark_type = 0;
    std::uint8_t act_type = 0;  // 1: the user set the mark, 2: the user took it back
    std::string uid;            // who marked
    std::uint32_t mark_count = 0;
};

// An object with the five keys, or an array of the five values in the order msgId, markType,
// actType, uid, markCount.
json_read::R<ChatMessageMarkReq> read_chat_message_mark_req(const Json& value);

// Sets the count of `markType` in the stored marks of every cached copy of the message (copies
// without marks stay without); the copy's own user's flag follows that user's own action only. Each copy is read, changed and written in one transaction, so two
// marks at once both count.
CommandResult save_message_mark(AppData& app_data, const ChatMessageMarkReq& data);

}  // namespace veko
