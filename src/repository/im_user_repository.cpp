/*
 * Stores each user's token pair and last operation time in a row keyed by uid. Reads go through
 * one lookup whose result has three outcomes: an error, no row, or a row. The two token functions
 * log a failure and return it as CommonError, while the others pass the DbError up unlogged,
 * leaving any logging to the caller. Saving tokens is a read followed by a separate write, and no
 * transaction is opened here.
 */
#include "repository/im_user_repository.h"

#include "database/db.h"
#include "entity/im_user.h"
#include "log/log.h"

namespace veko {
namespace {

constexpr const char* kTarget = "veko_app_lib::repository::im_user_repository";
namespace user = entity::im_user;

// Logs the failed step with the error's diagnostic form (which never holds a bound value) and
// hands the error up.
Unexpected<CommonError> failed(const char* step, DbError db_error) {
    CommonError error(std::move(db_error));
    // Logging comes before the return because the error is moved into the result there.
    VK_ERROR(kTarget, "{}: {}", step, error.debug());
    return unexpected(std::move(error));
}

db::DbResult<std::optional<user::Model>> find_user(const db::Connection& conn, const std::string& uid) {
    return entity::find_by_key<user::Entity>(*conn, {uid});
}

}  // namespace

CResult<void> save_user_tokens(const db::Connection& conn, const std::string& uid, const std::string& token,
                               const std::string& refresh_token) {
    auto found = find_user(conn, uid);
    if (!found) return failed("Failed to query user for token update", std::move(found).error());

    // An empty refresh token means "keep the one already in use".
    std::string refresh = refresh_token;
    // With "r1" stored, saving token "t2" and an empty refresh token leaves the pair "t2" and
    // "r1". Without a row, or with a NULL or empty stored value, the empty text itself is written.
    if (refresh.empty() && *found && (*found)->refresh_token && !(*found)->refresh_token->empty())
        refresh = *(*found)->refresh_token;

    if (*found) {
        auto row = entity::to_active<user::Entity>(**found);
        row.token.set(token);
        row.refresh_token.set(refresh);
        auto updated = entity::update<user::Entity>(*conn, row);
        if (!updated) return failed("Failed to update user token info", std::move(updated).error());
        VK_INFO(kTarget, "User {} token info updated successfully", uid);
        return {};
    }

    user::ActiveModel row;
    row.id.set(uid);
    row.token.set(token);
    row.refresh_token.set(refresh);
    row.is_init.set(true);
    auto inserted = entity::insert<user::Entity>(*conn, row);
    if (!inserted) return failed("Failed to create user with token info", std::move(inserted).error());
    VK_INFO(kTarget, "New user {} created with token info", uid);
    return {};
}

CResult<std::optional<StoredTokens>> load_stored_tokens(const db::Connection& conn, const std::string& uid) {
    auto found = find_user(conn, uid);
    if (!found) return failed("Failed to query user tokens", std::move(found).error());
    // A NULL in either column counts as having no tokens, so a caller never gets half a pair.
    // Empty text is not NULL and is returned as it is.
    if (!*found || !(*found)->token || !(*found)->refresh_token) return std::optional<StoredTokens>();
    return std::optional<StoredTokens>(StoredTokens{*(*found)->token, *(*found)->refresh_token});
}

Result<bool, DbError> user_exists(const db::Connection& conn, const std::string& uid) {
    auto found = find_user(conn, uid);
    if (!found) return unexpected(found.error());
    // A row counts even when its tokens are NULL, a case in which load_stored_tokens returns none.
    return found->has_value();
}

Result<void, DbError> insert_new_user(const db::Connection& conn, const std::string& uid) {
    user::ActiveModel row;
    row.id.set(uid);
    row.is_init.set(true);
    auto inserted = entity::insert<user::Entity>(*conn, row);
    if (!inserted) return unexpected(inserted.error());
    return {};
}

Result<void, DbError> update_last_opt_time(const db::Connection& conn, const std::string& uid, std::int64_t time_ms) {
    user::ActiveModel row;
    // The key is marked unchanged because it only identifies the row to update. The time is the
    // one value set, so no prior read of the row is needed.
    row.id = entity::ActiveValue<std::string>::unchanged(uid);
    row.last_opt_time.set(time_ms);
    auto updated = entity::update<user::Entity>(*conn, row);
    if (!updated) return unexpected(updated.error());
    return {};
}

}  // namespace veko
