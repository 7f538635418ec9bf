#include "store/tokens.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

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
                       const std::string& refresh_digest, std::int64_t refresh_expires_at, std::int64_t now_ms) {
    SQLite::Statement q(db,
                        "INSERT INTO tokens (digest, kind, uid, pair_digest, client, created_at, expires_at) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, refresh_digest);
    q.bind(2, 1);
    q.bind(3, uid);
    q.bind(4);
    q.bind(5, client);
    q.bind(6, now_ms);
    q.bind(7, refresh_expires_at);
    q.exec();
    q.reset();
    q.clearBindings();
    q.bind(1, access_digest);
    q.bind(2, 0);
    q.bind(3, uid);
    q.bind(4, refresh_digest);
    q.bind(5, client);
    q.bind(6, now_ms);
    q.bind(7, access_expires_at);
    q.exec();
}

void revoke_token(SQLite::Database& db, const std::string& digest) {
    SQLite::Statement q(db, "UPDATE tokens SET revoked = 1 WHERE digest = ?");
    q.bind(1, digest);
    q.exec();
}

}  // namespace veko::devserver::store
