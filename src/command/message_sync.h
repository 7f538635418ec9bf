#pragma once
// The message download as sign-in and the other callers start it: skipped during its cooldown or
// while another download runs, otherwise a full or incremental download of the account's messages
// into the open database.

#include <string>

#include "app_data.h"
#include "common/common_error.h"
#include "im_request_client.h"

namespace veko {

// The caller holds the request client's lock and a read lock of the connection for the whole run.
CResult<void> check_user_init_and_fetch_messages(ImRequestClient& client, const db::Connection& conn,
                                                 const std::string& uid, bool async_data, bool full_sync);
// The same; `held_back` is set when the cooldown or a running download held this one back.
CResult<void> check_user_init_and_fetch_messages(ImRequestClient& client, const db::Connection& conn,
                                                 const std::string& uid, bool async_data, bool full_sync,
                                                 bool* held_back);

}  // namespace veko
