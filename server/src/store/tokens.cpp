/*
 * Stores token pairs, looks tokens up by digest and revokes them singly, by pair or by family.
 * Revoking sets a flag and keeps the row, so find_token also returns revoked and expired tokens,
 * and its caller must check both fields.
 */
#include "store/tokens.h"

#include "store/sql.h"


namespace veko::devserver::store {

std::optional<TokenRow> find_token(SQLite::Database& db, const std::string& digest) {
    SQLite::Statement q(db, "SELECT kind, uid, pair_digest, client, expires_at, revoked FROM tokens WHERE digest = ?");
    q.bind(1, digest);
    if (!q.executeStep()) return std::nullopt;
    TokenRow row;
    row.kind = q.getColumn(0).getInt() == 1 ? TokenKind::Refresh : TokenKind::Access;
    row.uid = q.getColumn(1).getString();
    if (!q.getColumn(2).isNull()) row.pair_digest = q.getColumn(2).getString();
    row.client = q.getColumn(3).getString();
    row.expires_at = q.getColumn(4).getInt64();
    row.revoked = q.getColumn(5).getInt() != 0;
    return row;
}

void insert_token_pair(SQLite::Database& db, const std::string& uid, const std::string& client,
                       const std::string& access_digest, std::int64_t access_expires_at,
                       const std::string& refresh_digest, std::int64_t refresh_expires_at, std::int64_t now_ms,
                       const std::optional<std::string>& family) {
    const char* sql =
        "INSERT INTO tokens (digest, kind, uid, pair_digest, client, created_at, expires_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)";
    // Both rows go in as separate statements, so a caller that needs both or neither must hold a
    // transaction.
    execute(db, sql, refresh_digest, static_cast<int>(TokenKind::Refresh), uid, family, client, now_ms,
            refresh_expires_at);
    execute(db, sql, access_digest, static_cast<int>(TokenKind::Access), uid, refresh_digest, client, now_ms,
            access_expires_at);
}

void revoke_token(SQLite::Database& db, const std::string& digest) {
    execute(db, "UPDATE tokens SET revoked = 1 WHERE digest = ?", digest);
}

void revoke_access_of(SQLite::Database& db, const std::string& refresh_digest) {
    execute(db, "UPDATE tokens SET revoked = 1 WHERE kind = 0 AND pair_digest = ?", refresh_digest);
}

void revoke_family(SQLite::Database& db, const std::string& family) {
    // Say R1 began the sign-in and R2 names R1 as its family. Passing R1 revokes R1, R2 and the
    // access tokens that name either; passing R2 would miss R1, so callers must pass the first
    // digest, which for a token without pair_digest is its own.
    execute(db,
            "UPDATE tokens SET revoked = 1 WHERE (kind = 1 AND (digest = ?1 OR pair_digest = ?1)) OR "
            "(kind = 0 AND pair_digest IN (SELECT digest FROM tokens WHERE kind = 1 AND (digest = ?1 OR pair_digest = ?1)))",
            family);
}

}  // namespace veko::devserver::store
