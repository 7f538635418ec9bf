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
    // An access token's refresh token; a refresh token's family (the first refresh token of the
    // sign-in it descends from; absent: itself).
    std::optional<std::string> pair_digest;
    std::string client;
    std::int64_t expires_at = 0;
    bool revoked = false;
};

std::optional<TokenRow> find_token(SQLite::Database& db, const std::string& digest);

// Stores a new pair: the access token names its refresh token, the refresh token its family
// (nullopt for a new sign-in).
void insert_token_pair(SQLite::Database& db, const std::string& uid, const std::string& client,
                       const std::string& access_digest, std::int64_t access_expires_at,
                       const std::string& refresh_digest, std::int64_t refresh_expires_at, std::int64_t now_ms,
                       const std::optional<std::string>& family = std::nullopt);

void revoke_token(SQLite::Database& db, const std::string& digest);

// Revokes the access tokens issued with the refresh token `refresh_digest`.
void revoke_access_of(SQLite::Database& db, const std::string& refresh_digest);

// Revokes every refresh token of the family and every access token issued with one of them.
void revoke_family(SQLite::Database& db, const std::string& family);

}  // namespace veko::devserver::store
