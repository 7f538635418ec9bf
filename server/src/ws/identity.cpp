/*
 * Resolves a new connection's access token to a user and client through its SHA-256 digest, and
 * later answers from that digest alone whether the token is still unrevoked.
 */
#include "ws/identity.h"

#include "api/api_error.h"
#include "api/envelope.h"
#include "store/tokens.h"
#include "util/crypto.h"

#include <optional>

namespace veko::devserver::ws {

Identity identify(store::Database& db, const std::string& token, std::int64_t now_ms) {
    if (token.empty()) throw api::ApiError(api::code::kSignInAgain, "missing access token");
    std::optional<store::TokenRow> row;
    db.read([&](SQLite::Database& conn) { row = store::find_token(conn, crypto::sha256_hex(token)); });
    if (!row || row->kind != store::TokenKind::Access) throw api::ApiError(api::code::kSignInAgain, "invalid access token");
    if (row->revoked) {
        throw api::ApiError(api::code::kSignInAgain, "the access token was revoked, please sign in again");
    }
    // An expired token is returned rather than refused, so the caller can still tell its holder;
    // expires_at 5000 counts as expired from now_ms 5000 on.
    return Identity{row->uid, row->client, row->expires_at <= now_ms, row->expires_at, crypto::sha256_hex(token)};
}

bool still_valid(SQLite::Database& db, const std::string& digest) {
    auto row = store::find_token(db, digest);
    return row && !row->revoked;
}

}  // namespace veko::devserver::ws
