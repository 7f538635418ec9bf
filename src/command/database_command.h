#pragma once
// The user-database switch command.

#include <string>

#include "app_data.h"
#include "command/command_result.h"
#include "core/app_handle.h"

namespace veko {

// Opens and migrates the uid's database file (db.sqlite for the empty uid) and makes it the
// connection every later query uses. The session, the request client and the settings in
// AppData stay as they are. Answers null.
CommandResult switch_user_database(AppData& app_data, fw::AppHandle& app, const std::string& uid);

}  // namespace veko
