#pragma once
// Signing a user in: with the sign-in form (the server's login exchange) or automatically from the
// token pair stored in the account's own database. Both end by switching to the account's database
// file, filling the session, storing the pair and running the message download.

#include <optional>
#include <string>

#include "app_data.h"
#include "command/command_result.h"
#include "common/json_read.h"
#include "core/app_handle.h"
#include "core/json.h"

namespace veko {

// The sign-in form as the page sends it; every member but the last three is forwarded unread.
struct LoginReq {
    std::string grant_type;
    std::string system_type;
    std::string device_type;
    std::string client_id;
    std::optional<std::string> code;
    std::optional<std::string> redirect_uri;
    std::string account;
    std::string password;
    bool is_auto_login = false;
    bool async_data = false;
    std::optional<std::string> uid;
};

// The server's answer to a sign-in, and the command's answer.
struct LoginResp {
    std::string token;
    std::string client;
    std::string refresh_token;
    std::string uid;
    std::string expire;
};

json_read::R<LoginReq> read_login_req(const Json& value);
json_read::R<LoginResp> read_login_resp(const Json& value);
// The login request body: all eleven members in declaration order, absent ones as null.
OrderedJson login_body(const LoginReq& req);
OrderedJson login_resp_json(const LoginResp& resp);

// Answers the LoginResp, null when the server's login reply carries no data, or the error text.
CommandResult login_command(const LoginReq& req, AppData& app_data, fw::AppHandle& app);

// Opens (creating and migrating) db_<uid>.sqlite and swaps it into AppData.
Result<void, std::string> prepare_user_database(fw::AppHandle& app, AppData& app_data, const std::string& uid);
// Puts the account into the session and the request client, stores its pair and runs the message
// download, holding the session, the client and a read lock of the database until it has ended.
Result<void, std::string> finish_login(AppData& app_data, const LoginResp& resp, bool async_data);

}  // namespace veko
