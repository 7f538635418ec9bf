#pragma once
// The commands through which the page sets, reads and clears the signed-in user's token pair and
// records the user in the local database.

#include <string>

#include "app_data.h"
#include "command/command_result.h"
#include "common/json_read.h"
#include "core/json.h"

namespace veko {

struct UpdateUserTokenRequest {
    std::string uid;
    std::string token;
    std::string refresh_token;  // empty: keep the refresh token already held for this account
};

struct SaveUserInfoRequest {
    std::string uid;
};

json_read::R<UpdateUserTokenRequest> read_update_user_token_request(const Json& value);
json_read::R<SaveUserInfoRequest> read_save_user_info_request(const Json& value);

CommandResult update_token(const UpdateUserTokenRequest& req, AppData& app_data);
CommandResult get_user_tokens(AppData& app_data);
CommandResult remove_tokens(AppData& app_data);
CommandResult save_user_info(const SaveUserInfoRequest& user_info, AppData& app_data);
CommandResult update_user_last_opt_time(AppData& app_data);

}  // namespace veko
