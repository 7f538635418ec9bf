#pragma once
// Database access for `im_user`: one row per account that signed in on this machine, keyed by uid.

#include <string>

#include "app_data.h"
#include "common/common_error.h"

namespace veko {

// Writes the pair into the row of `uid`: updates only `token` and `refresh_token` of an existing
// row (an empty refresh token keeps a stored non-empty one), or creates the row with `is_init`
// true. The caller holds the connection for reading.
CResult<void> save_user_tokens(const db::Connection& conn, const std::string& uid, const std::string& token,
                               const std::string& refresh_token);

}  // namespace veko
