/*
 * Notices when a server call has changed the request client's token pair and saves the new pair
 * for the user. Both persist_tokens forms decide through renewed_tokens and write through
 * save_renewed; they differ in who holds the locks.
 */
#include "command/token_helper.h"

#include "log/log.h"
#include "repository/im_user_repository.h"

namespace veko {
namespace {

constexpr const char* kTarget = "veko_app_lib::command::token_helper";

void save_renewed(const TokenPair& pair, const db::Connection& conn, const std::string& uid) {
    // Both tokens are dereferenced unchecked, so `pair` must come from renewed_tokens.
    auto saved = save_user_tokens(conn, uid, *pair.token, *pair.refresh_token);
    if (saved) {
        VK_INFO(kTarget, "[TOKEN_PERSIST] SUCCESS: tokens saved for uid: {}, token_len: {}, refresh_len: {}", uid,
                pair.token->size(), pair.refresh_token->size());
    } else {
        VK_WARN(kTarget, "[TOKEN_PERSIST] FAILED: error saving tokens for uid {}: {}", uid, saved.error().display());
    }
}

}  // namespace

TokenPair read_tokens(const ImRequestClient& client) { return {client.token, client.refresh_token}; }

TokenPair read_tokens(fw::Mutex<ImRequestClient>& request_client) { return read_tokens(*request_client.lock()); }

std::optional<TokenPair> renewed_tokens(const TokenPair& before, const ImRequestClient& client) {
    TokenPair now = read_tokens(client);
    // A pair that was cleared also differs from `before`, but it is not returned, so the stored
    // tokens stay.
    if (now == before || !now.token || !now.refresh_token) return std::nullopt;
    return now;
}

void persist_tokens(const TokenPair& before, fw::Mutex<ImRequestClient>& request_client,
                    fw::RwLock<db::Connection>& db_conn, const std::string& uid) {
    if (uid.empty()) return;
    // The client's guard ends with this statement, before the database lock is taken.
    auto renewed = renewed_tokens(before, *request_client.lock());
    if (!renewed) return;
    save_renewed(*renewed, *db_conn.read(), uid);
}

void persist_tokens(const TokenPair& before, const ImRequestClient& client, const db::Connection& conn,
                    const std::string& uid) {
    if (uid.empty()) return;
    if (auto renewed = renewed_tokens(before, client)) save_renewed(*renewed, conn, uid);
}

SignedInClient lock_client_with_uid(AppData& data) {
    auto session = data.session->lock();
    std::string uid = session->uid;
    // `session` is still locked while the client's lock is being taken.
    return SignedInClient{std::move(uid), data.request_client->lock()};
}

}  // namespace veko
