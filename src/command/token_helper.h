#pragma once
// Moving the request client's token pair into `im_user` after a server call that renewed it. Callers
// copy the pair with read_tokens before the call and hand the copy to persist_tokens afterwards, so
// an unchanged pair causes no write.

#include <optional>
#include <string>

#include "app_data.h"

namespace veko {

struct TokenPair {
    std::optional<std::string> token;
    std::optional<std::string> refresh_token;

    // Absent equals absent only; present values compare byte for byte.
    bool operator==(const TokenPair&) const = default;
};

// A copy of the client's pair, taken under its lock.
TokenPair read_tokens(fw::Mutex<ImRequestClient>& request_client);
TokenPair read_tokens(const ImRequestClient& client);

// The client's pair when it differs from `before` and holds both tokens: what a caller should store.
std::optional<TokenPair> renewed_tokens(const TokenPair& before, const ImRequestClient& client);

// Stores the client's pair for `uid` when the call changed it and both tokens are held. Takes the
// client's lock, releases it, then reads `db_conn`. Does nothing for an empty uid; never fails
// (a failed save is logged).
void persist_tokens(const TokenPair& before, fw::Mutex<ImRequestClient>& request_client,
                    fw::RwLock<db::Connection>& db_conn, const std::string& uid);

// The same for a caller that already holds the client locked and the connection read-locked.
void persist_tokens(const TokenPair& before, const ImRequestClient& client, const db::Connection& conn,
                    const std::string& uid);

// The request client, locked, with the uid of the signed-in user read while both locks were held.
// The client is taken before the session is let go: a sign-in that completes in between would
// otherwise leave what the call renews or downloads stored under the previous account's uid.
struct SignedInClient {
    std::string uid;
    fw::Mutex<ImRequestClient>::Guard client;
};
SignedInClient lock_client_with_uid(AppData& data);

}  // namespace veko
