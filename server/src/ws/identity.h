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
};

// Throws api::ApiError 401 when the token is missing, unknown, not an access token or revoked.
Identity identify(store::Database& db, const std::string& token, std::int64_t now_ms);

}  // namespace veko::devserver::ws
