#include "repository/im_user_repository.h"

#include "database/db.h"
#include "entity/im_user.h"
#include "log/log.h"

namespace veko {
namespace {

constexpr const char* kTarget = "veko_app_lib::repository::im_user_repository";

using User = entity::im_user::Entity;

db::DbResult<std::optional<User::Model>> find_user(const db::Connection& conn, const std::string& uid) {
    return entity::find_by_key<User>(*conn, {uid});
}

// The detailed form for the log: the error with its causes. It never holds a bound value.
std::string diagnostic(const DbError& error) { return CommonError(error).debug(); }

}  // namespace

CResult<void> save_user_tokens(const db::Connection& conn, const std::string& uid, const std::string& token,
                               const std::string& refresh_token) {
    auto found = find_user(conn, uid);
    if (!found) {
        VK_ERROR(kTarget, "Failed to query user for token update: {}", diagnostic(found.error()));
        return unexpected(CommonError(found.error()));
    }

    std::string refresh_to_store = refresh_token;
    if (refresh_to_store.empty() && *found && (*found)->refresh_token) refresh_to_store = *(*found)->refresh_token;

    if (*found) {
        auto user = entity::to_active<User>(**found);
        user.token.set(token);
        user.refresh_token.set(refresh_to_store);
        auto updated = entity::update<User>(*conn, user);
        if (!updated) {
            VK_ERROR(kTarget, "Failed to update user token info: {}", diagnostic(updated.error()));
            return unexpected(CommonError(updated.error()));
        }
        VK_INFO(kTarget, "User {} token info updated successfully", uid);
        return {};
    }

    User::ActiveModel user;
    user.id.set(uid);
    user.token.set(token);
    user.refresh_token.set(refresh_to_store);
    user.is_init.set(true);
    auto inserted = entity::insert<User>(*conn, user);
    if (!inserted) {
        VK_ERROR(kTarget, "Failed to create user with token info: {}", diagnostic(inserted.error()));
        return unexpected(CommonError(inserted.error()));
    }
    VK_INFO(kTarget, "New user {} created with token info", uid);
    return {};
}

CResult<std::optional<StoredTokens>> load_stored_tokens(const db::Connection& conn, const std::string& uid) {
    auto found = find_user(conn, uid);
    if (!found) {
        VK_ERROR(kTarget, "Failed to query user tokens: {}", diagnostic(found.error()));
        return unexpected(CommonError(found.error()));
    }
    if (!*found || !(*found)->token || !(*found)->refresh_token) return std::optional<StoredTokens>();
    return std::optional<StoredTokens>(StoredTokens{*(*found)->token, *(*found)->refresh_token});
}

Result<bool, DbError> user_exists(const db::Connection& conn, const std::string& uid) {
    auto found = find_user(conn, uid);
    if (!found) return unexpected(found.error());
    return found->has_value();
}

Result<void, DbError> insert_new_user(const db::Connection& conn, const std::string& uid) {
    User::ActiveModel user;
    user.id.set(uid);
    user.is_init.set(true);
    auto inserted = entity::insert<User>(*conn, user);
    if (!inserted) return unexpected(inserted.error());
    return {};
}

Result<void, DbError> update_last_opt_time(const db::Connection& conn, const std::string& uid, std::int64_t time_ms) {
    User::ActiveModel user;
    user.id = entity::ActiveValue<std::string>::unchanged(uid);
    user.last_opt_time.set(time_ms);
    auto updated = entity::update<User>(*conn, user);
    if (!updated) return unexpected(updated.error());
    return {};
}

}  // namespace veko
