#pragma once
// query_chat_history: one numbered page of a room's cached messages, by category, keyword and time.

#include <cstdint>
#include <optional>
#include <string>

#include "app_data.h"
#include "command/command_result.h"
#include "common/json_read.h"

namespace veko {

struct DateRange {
    std::optional<std::int64_t> start_time;
    std::optional<std::int64_t> end_time;
};

struct PaginationParam {
    std::uint32_t page = 0;  // from 1; 0 reads as 1
    std::uint32_t page_size = 0;
};

struct ChatHistoryQueryParam {
    std::string room_id;
    std::optional<std::string> message_type;  // "file", "image", anything else: all
    std::optional<std::string> search_keyword;
    std::optional<std::string> sort_order;  // "asc", anything else: newest first
    std::optional<DateRange> date_range;
    PaginationParam pagination;
};

// An object with the six keys, or an array of the six values in that order.
json_read::R<ChatHistoryQueryParam> read_chat_history_query_param(const Json& value);

// {"messages": [MessageResp...], "hasMore": bool, "currentPage": page}
CommandResult query_chat_history(AppData& app_data, const ChatHistoryQueryParam& param);

}  // namespace veko
