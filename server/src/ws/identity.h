#pragma once
// Who opens a WebSocket connection: the holder of the access token in its "Token" query parameter.

#include <cstdint>
#include <string>

#include "store/database.h"

namespace veko::devserver::ws {

struct Identity {
    std::string uid;
    std::string client;
    bool expired = false;  // the token is known and not revoked, but past its lifetime
    std::int64_t expires_at = 0;
    std::string digest;  // of the token, to look it up again
};

// Whether the token of `digest` is still unrevoked (expiry is the caller's to compare).
bool still_valid(SQLite::Database& db, const std::string& digest);

// Throws api::ApiError 401 when the token is missing, unknown, not an access token or revoked.
Identity identify(store::Database& db, const std::string& token, std::int64_t now_ms);

}  // namespace veko::devserver::ws
