#pragma once
// The account rows of the local database (`im_user`): the stored token pair that automatic sign-in
// starts from, and the rows the user commands create and touch. Callers hold the connection for
// reading; nothing here takes a lock.

#include <cstdint>
#include <optional>
#include <string>

#include "app_data.h"
#include "common/common_error.h"

namespace veko {

// Writes the pair into the row of `uid`, creating the row (marked as still needing its first full
// message download) when there is none. An empty refresh token keeps a non-empty stored one.
CResult<void> save_user_tokens(const db::Connection& conn, const std::string& uid, const std::string& token,
                               const std::string& refresh_token);

struct StoredTokens {
    std::string token;
    std::string refresh_token;
};

// The stored pair of `uid`; none when the row is missing or either column is NULL.
CResult<std::optional<StoredTokens>> load_stored_tokens(const db::Connection& conn, const std::string& uid);

// Whether a row for `uid` exists.
Result<bool, DbError> user_exists(const db::Connection& conn, const std::string& uid);
// Creates the row of `uid` with only its id and the first-download mark set.
Result<void, DbError> insert_new_user(const db::Connection& conn, const std::string& uid);
// Sets the time of the user's last operation (epoch milliseconds) on an existing row.
Result<void, DbError> update_last_opt_time(const db::Connection& conn, const std::string& uid, std::int64_t time_ms);

}  // namespace veko
