#pragma once
// Access and refresh tokens, kept only as digests.

#include <cstdint>
#include <optional>
#include <string>

namespace SQLite {
class Database;
}

namespace veko::devserver::store {

enum class TokenKind { Access = 0, Refresh = 1 };

struct TokenRow {
    TokenKind kind = TokenKind::Access;
    std::string uid;
    std::optional<std::string> pair_digest;  // an access token's refresh token
    std::string client;
    std::int64_t expires_at = 0;
    bool revoked = false;
};

std::optional<TokenRow> find_token(SQLite::Database& db, const std::string& digest);

// Stores a new pair: the access token names its refresh token.
void insert_token_pair(SQLite::Database& db, const std::string& uid, const std::string& client,
                       const std::string& access_digest, std::int64_t access_expires_at,
                       const std::string& refresh_digest, std::int64_t refresh_expires_at, std::int64_t now_ms);

void revoke_token(SQLite::Database& db, const std::string& digest);

}  // namespace veko::devserver::store
