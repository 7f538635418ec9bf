/*
 * Checks the client credential and turns passwords, refresh tokens or an already established uid
 * into token pairs. Sign-in, issue_for() and refresh() all end in issue(), which runs inside the
 * caller's database write and stores digests, so later requests are matched by hashing the
 * presented token again. Failed passwords are counted in memory under a mutex, apart from the
 * database. Failures leave as ApiError, whose code tells the client whether to refresh or to sign
 * in again.
 */
#include "api/auth.h"

#include "api/api_error.h"
#include "api/envelope.h"
#include "store/tokens.h"
#include "store/users.h"
#include "util/crypto.h"

#include <SQLiteCpp/Database.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace veko::devserver::api {
namespace {

constexpr std::size_t kTokenBytes = 32;
// Failures below this count cost no wait; the third in a row sets the first one.
constexpr int kFreeFailures = 3;
constexpr std::int64_t kMaxWaitMs = 5 * 60 * 1000;

std::string bearer_of(const http::Request& request) {
    auto token = request.header("token");
    if (!token || token->empty()) throw ApiError(code::kSignInAgain, "missing access token in the `token` header");
    return std::string(*token);
}

}  // namespace

std::int64_t system_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The credential is built from settings_, not from the parameter, which has been moved from by
// then. This relies on settings_ being declared before expected_authorization_ in the class.
AuthService::AuthService(store::Database& db, AuthSettings settings, Clock clock)
    : db_(db),
      settings_(std::move(settings)),
      expected_authorization_(crypto::base64_encode(settings_.client_id + ":" + settings_.client_secret)),
      clock_(std::move(clock)) {}

void AuthService::check_client(const http::Request& request) const {
    auto header = request.header("authorization");
    if (!header || header->empty()) {
        throw ApiError(code::kSignInAgain, "missing client credential in the Authorization header");
    }
    if (!crypto::constant_time_equal(*header, expected_authorization_)) {
        throw ApiError(code::kSignInAgain, "invalid client credential");
    }
}

std::string AuthService::authenticate(const http::Request& request) const {
    const std::string digest = crypto::sha256_hex(bearer_of(request));
    std::optional<store::TokenRow> row;
    db_.read([&](SQLite::Database& db) { row = store::find_token(db, digest); });
    if (!row || row->kind != store::TokenKind::Access) throw ApiError(code::kSignInAgain, "invalid access token");
    // Revocation is tested before expiry, so a token that is both sends the client to sign in and
    // not to a refresh.
    if (row->revoked) throw ApiError(code::kSignInAgain, "the access token was revoked, please sign in again");
    // A token is already expired in the millisecond equal to expires_at.
    if (row->expires_at <= clock_()) throw ApiError(code::kTokenExpired, "the access token has expired");
    return row->uid;
}

// Must run inside a write, on the handle that write supplies. Without a family the pair starts a
// new sign-in; refresh() passes one to keep the chain together.
IssuedTokens AuthService::issue(SQLite::Database& db, const std::string& uid, const std::string& client,
                                const std::optional<std::string>& family) {
    IssuedTokens tokens;
    const std::int64_t now = clock_();
    tokens.uid = uid;
    tokens.client = client;
    tokens.token = crypto::random_hex(kTokenBytes);
    tokens.refresh_token = crypto::random_hex(kTokenBytes);
    tokens.expires_at = now + settings_.access_token_ttl_ms;
    // Only digests go to the store, so the returned struct is the one place where the plain tokens
    // can still be read.
    store::insert_token_pair(db, uid, client, crypto::sha256_hex(tokens.token), tokens.expires_at,
                             crypto::sha256_hex(tokens.refresh_token), now + settings_.refresh_token_ttl_ms, now, family);
    return tokens;
}

IssuedTokens AuthService::sign_in(const std::string& login, const std::string& password, const std::string& client) {
    std::string account = login;
    // Failures are counted under the lowercased login, so changing letter case does not start a
    // new count. The cast matters because tolower is undefined for negative char values.
    for (char& c : account) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    {
        // The lock is released before the password is hashed, so a slow hash does not hold up
        // other sign-ins.
        std::lock_guard lock(failures_mutex_);
        auto it = failures_.find(account);
        if (it != failures_.end() && it->second.next_attempt_at > clock_()) {
            // Rounds up to whole seconds: 1 ms left gives 1, 1001 ms gives 2.
            auto seconds = (it->second.next_attempt_at - clock_() + 999) / 1000;
            throw ApiError(code::kTooManyRequests, "密码错误次数过多，请 " + std::to_string(seconds) + " 秒后再试");
        }
    }
    std::optional<store::User> user;
    db_.read([&](SQLite::Database& db) { user = store::find_user_by_login(db, login); });
    // Hash even for an unknown account, so that timing does not tell which accounts exist.
    static const std::string dummy = crypto::hash_password("not a password");
    // verify_password stands first so that && cannot skip it for an unknown account. When ok is
    // true, user is set, which the code below the throw relies on.
    bool ok = crypto::verify_password(password, user ? user->password_hash : dummy) && user.has_value();
    {
        std::lock_guard lock(failures_mutex_);
        if (ok) {
            // Only a success clears the count; a wait that has run out leaves it, so the next
            // failure waits longer still.
            failures_.erase(account);
        } else {
            auto& f = failures_[account];
            ++f.count;
            if (f.count >= kFreeFailures) {
                // Failure 3 waits 1 s, failure 4 waits 2 s, failure 11 waits 256 s, and from
                // failure 12 the five-minute cap applies. Limiting the doublings to 20 keeps the
                // shift from overflowing as the count grows.
                const int doublings = std::min(f.count - kFreeFailures, 20);
                f.next_attempt_at = clock_() + std::min<std::int64_t>(std::int64_t{1000} << doublings, kMaxWaitMs);
            }
        }
    }
    if (!ok) throw ApiError(code::kBadRequest, "账号或密码错误");
    // A hash of the older form is replaced now that the password is known.
    std::optional<std::string> rehashed;
    if (crypto::needs_rehash(user->password_hash)) rehashed = crypto::hash_password(password);
    IssuedTokens tokens;
    db_.write([&](SQLite::Database& db) {
        if (rehashed) store::set_password_hash(db, user->uid, *rehashed);
        tokens = issue(db, user->uid, client);
    });
    return tokens;
}

IssuedTokens AuthService::issue_for(const std::string& uid, const std::string& client) {
    IssuedTokens tokens;
    db_.write([&](SQLite::Database& db) { tokens = issue(db, uid, client); });
    return tokens;
}

IssuedTokens AuthService::refresh(const std::string& refresh_token) {
    const std::string digest = crypto::sha256_hex(refresh_token);
    IssuedTokens tokens;
    bool replayed = false;
    // Lookup, revocation and the new pair share one write, so an exception from issue() does not
    // leave the old pair revoked without a successor.
    db_.write([&](SQLite::Database& db) {
        auto row = store::find_token(db, digest);
        if (!row || row->kind != store::TokenKind::Refresh) {
            throw ApiError(code::kSignInAgain, "invalid refresh token");
        }
        // A refresh row without a pair_digest is the first of its sign-in, and its own digest then
        // names the family.
        const std::string family = row->pair_digest.value_or(digest);
        if (row->revoked) {
            // Used before: whoever holds the newer tokens of this sign-in may not be its owner.
            store::revoke_family(db, family);
            replayed = true;
            return;
        }
        if (row->expires_at <= clock_()) throw ApiError(code::kSignInAgain, "the refresh token has expired");
        store::revoke_token(db, digest);
        store::revoke_access_of(db, digest);
        tokens = issue(db, row->uid, row->client, family);
    });
    // Thrown after the write, so that the revocation is kept.
    if (replayed) throw ApiError(code::kSignInAgain, "the refresh token was already used or revoked");
    return tokens;
}

void AuthService::sign_out(const http::Request& request) {
    const std::string digest = crypto::sha256_hex(bearer_of(request));
    db_.write([&](SQLite::Database& db) {
        auto row = store::find_token(db, digest);
        if (!row || row->kind != store::TokenKind::Access) throw ApiError(code::kSignInAgain, "invalid access token");
        if (row->revoked) throw ApiError(code::kSignInAgain, "the access token was already revoked");
        store::revoke_token(db, digest);
        // For an access row pair_digest is the digest of its refresh token, unlike the family that
        // refresh() reads from a refresh row.
        if (row->pair_digest) store::revoke_token(db, *row->pair_digest);
    });
}

}  // namespace veko::devserver::api
