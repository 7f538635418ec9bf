/*
 * Keeps one user's token pair in three places: the session, the request client and the local
 * database. update_token writes them in that order, get_user_tokens answers from the session
 * alone, and remove_tokens clears the client alone. A token in the client marks an account as
 * signed in, so it must be gone before update_token accepts another uid in place of a non-blank
 * one. The remaining commands look the user up first, then either insert a missing user or stamp
 * an existing one with the current time.
 */
#include "command/user_command.h"

#include <chrono>

#include "log/log.h"
#include "repository/im_user_repository.h"

namespace veko {
namespace {

constexpr const char* kTarget = "veko_app_lib::command::user_command";

// Wall-clock milliseconds since the Unix epoch, so the value keeps its meaning across restarts but
// can step back when the system clock is changed.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An empty text counts as blank too: the search finds no other character and returns npos, just as
// it does for a lone space.
bool is_blank(const std::string& text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

}  // namespace

// The refreshToken key must be present even when its text is empty; update_token decides what an
// empty one means. ok() is asked once after the three reads, so a request is returned only if none
// of them failed.
json_read::R<UpdateUserTokenRequest> read_update_user_token_request(const Json& value) {
    json_read::ObjectReader reader(value, "struct UpdateUserTokenRequest");
    UpdateUserTokenRequest req;
    req.uid = reader.required<std::string>("uid");
    req.token = reader.required<std::string>("token");
    req.refresh_token = reader.required<std::string>("refreshToken");
    if (!reader.ok()) return unexpected(reader.error());
    return req;
}

json_read::R<SaveUserInfoRequest> read_save_user_info_request(const Json& value) {
    json_read::ObjectReader reader(value, "struct SaveUserInfoRequest");
    SaveUserInfoRequest req;
    req.uid = reader.required<std::string>("uid");
    if (!reader.ok()) return unexpected(reader.error());
    return req;
}

CommandResult update_token(const UpdateUserTokenRequest& req, AppData& app_data) {
    VK_INFO(kTarget, "Updating user token");

    // Copied out so that the session lock is released before the client lock is taken; the two are
    // not held together here.
    std::string session_uid;
    std::string session_refresh_token;
    {
        auto session = app_data.session->lock();
        session_uid = session->uid;
        session_refresh_token = session->refresh_token;
    }
    // Also picks the fallback below. With uid "7" and refresh token "r1" in the session, a request
    // for "7" with an empty refreshToken keeps "r1", while an accepted one for "8" ends with an
    // empty token.
    const bool same_account = session_uid == req.uid;
    if (!same_account && !is_blank(session_uid)) {
        // Another account is still signed in (it has not handed its tokens back with
        // remove_tokens): taking this pair would mix the two accounts' tokens and data.
        bool other_account_active = app_data.request_client->lock()->token.has_value();
        if (other_account_active) {
            VK_WARN(kTarget, "Refusing token update for uid {}: uid {} is signed in", req.uid, session_uid);
            return unexpected("Refused to update tokens: uid " + req.uid + " is not the signed-in user");
        }
    }

    // Only this account's own refresh token may stand in for an empty one.
    std::string refresh_token = !req.refresh_token.empty() ? req.refresh_token
                                : same_account             ? session_refresh_token
                                                           : std::string();
    {
        auto session = app_data.session->lock();
        session->uid = req.uid;
        session->token = req.token;
        session->refresh_token = refresh_token;
    }
    {
        auto client = app_data.request_client->lock();
        client->token = req.token;
        // When both the request and the session have no refresh token for the same account, the
        // client keeps whatever it holds; after a change of account the old value is dropped.
        if (!refresh_token.empty()) client->refresh_token = refresh_token;
        else if (!same_account) client->refresh_token.reset();
    }

    auto conn = app_data.db_conn->read();
    auto saved = save_user_tokens(*conn, req.uid, req.token, refresh_token);
    // The session and the client already hold the new pair at this point, so this error concerns
    // the database copy only.
    if (!saved) return command_error(saved.error());
    return OrderedJson(nullptr);
}

CommandResult get_user_tokens(AppData& app_data) {
    VK_INFO(kTarget, "Getting user token info");
    // Held until the return, so both tokens come from the same update: update_token writes them
    // under this lock.
    auto session = app_data.session->lock();
    OrderedJson answer = OrderedJson::object();
    answer["token"] = session->token;
    answer["refreshToken"] = session->refresh_token;
    VK_INFO(kTarget, "Successfully retrieved user token info: token_len: {}, refresh_len: {}", session->token.size(),
            session->refresh_token.size());
    return answer;
}

// The session keeps its uid and tokens. update_token can therefore still recognise the same
// account afterwards and reuse its refresh token.
CommandResult remove_tokens(AppData& app_data) {
    VK_INFO(kTarget, "Removing user token info");
    {
        auto client = app_data.request_client->lock();
        client->token.reset();
        client->refresh_token.reset();
    }
    VK_INFO(kTarget, "Successfully removed user token info");
    return OrderedJson(nullptr);
}

// Can be repeated for the same uid: a user already present is answered with null, like a fresh
// insert. A failed lookup is an error and does not lead to an insert.
CommandResult save_user_info(const SaveUserInfoRequest& user_info, AppData& app_data) {
    auto conn = app_data.db_conn->read();
    auto exists = user_exists(*conn, user_info.uid);
    if (!exists) return unexpected("Failed to query user: " + exists.error().display());
    if (*exists) {
        VK_DEBUG(kTarget, "User already exists, no need to insert");
        return OrderedJson(nullptr);
    }
    VK_INFO(kTarget, "User does not exist, preparing to insert new user");
    auto inserted = insert_new_user(*conn, user_info.uid);
    if (!inserted) return unexpected("Failed to insert user: " + inserted.error().display());
    return OrderedJson(nullptr);
}

CommandResult update_user_last_opt_time(AppData& app_data) {
    VK_INFO(kTarget, "Updating user last operation time");
    // The lock guard is a temporary that ends with this statement, so the session is not locked
    // during the database work; the uid is a copy.
    std::string uid = app_data.session->lock()->uid;

    auto conn = app_data.db_conn->read();
    auto exists = user_exists(*conn, uid);
    if (!exists) return unexpected("Failed to query user: " + exists.error().display());
    // An unknown uid is not an error: nothing is stamped and the answer is null.
    if (!*exists) return OrderedJson(nullptr);
    auto updated = update_last_opt_time(*conn, uid, now_ms());
    if (!updated) return unexpected("Failed to update user last operation time: " + updated.error().display());
    return OrderedJson(nullptr);
}

}  // namespace veko
