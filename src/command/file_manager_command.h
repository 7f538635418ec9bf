#pragma once
// The file manager's commands: the fixed navigation entries, and one page of the file and video
// messages of the signed-in user's cache, grouped by local day with their senders.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "app_data.h"
#include "command/command_result.h"
#include "common/json_read.h"
#include "repository/im_message_repository.h"

namespace veko {

struct FileQueryParam {
    std::string navigation_type;  // "myFiles", "senders", "sessions" or "groups"
    std::optional<std::string> selected_user;
    std::optional<std::string> search_keyword;
    std::optional<std::string> room_id;
    std::uint32_t page = 0;  // from 1; 0 reads as 1
    std::uint32_t page_size = 0;
};
json_read::R<FileQueryParam> read_file_query_param(const Json& value);

CommandResult get_navigation_items();
CommandResult query_files(AppData& app_data, const FileQueryParam& param);

// ---- the answer, from the rows read ----

// The day's label: "今天", "昨天", "MM月DD日" this year, else "YYYY年MM月DD日". `today` is a local
// date (tm_year, tm_mon, tm_mday).
std::string format_display_date(const std::tm& day, const std::tm& today);

// A usable file or video message as its file record; none otherwise.
std::optional<OrderedJson> message_to_file_info(const repository::im_message_repository::MessageRow& row);

// {timeGroupedFiles, userList, hasMore, currentPage}. `hasMore` says whether the page was full,
// counting the rows read, so rows that are no usable file cannot end the paging early.
OrderedJson build_file_query_response(const std::vector<repository::im_message_repository::MessageRow>& rows,
                                      std::uint32_t page, std::uint32_t page_size);

}  // namespace veko
