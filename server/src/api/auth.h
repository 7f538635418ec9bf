#pragma once
// The application's client credential, access and refresh tokens.
//
// Access tokens expire after a configurable time; an expired one is answered with 406 so that the
// client refreshes, an unknown or revoked one with 401 so that it signs in again. A refresh issues
// a new pair and revokes the pair it replaces; a refresh token used a second time (stolen, or
// replayed) revokes every token descended from the same sign-in. Signing out revokes both tokens
// of the pair. Wrong passwords for an account are answered ever more slowly.

#include "http/message.h"
#include "store/database.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace veko::devserver::api {

struct AuthSettings {
    std::string client_id = "veko_pc";
    std::string client_secret = "veko_pc_secret";
    std::int64_t access_token_ttl_ms = 2 * 60 * 60 * 1000;          // two hours
    std::int64_t refresh_token_ttl_ms = 30LL * 24 * 60 * 60 * 1000;  // thirty days
};

struct IssuedTokens {
    std::string uid;
    std::string token;
    std::string refresh_token;
    std::string client;
    std::int64_t expires_at = 0;  // of the access token, ms since the epoch
};

using Clock = std::function<std::int64_t()>;  // ms since the epoch

std::int64_t system_now_ms();

class AuthService {
public:
    AuthService(store::Database& db, AuthSettings settings, Clock clock = system_now_ms);

    // Throws ApiError 401 unless the Authorization header carries the client credential
    // (Base64 of "id:secret", no scheme word).
    void check_client(const http::Request& request) const;

    // The uid of the access token in the `token` header; throws ApiError 401 (missing, unknown,
    // revoked) or 406 (expired).
    std::string authenticate(const http::Request& request) const;

    // Throws ApiError when the account or the password is wrong.
    IssuedTokens sign_in(const std::string& login, const std::string& password, const std::string& client);

    // A new pair for an account whose identity the caller has already established (a QR code
    // confirmed on a signed-in device).
    IssuedTokens issue_for(const std::string& uid, const std::string& client);

    // Throws ApiError 401 when the refresh token is unknown, revoked or expired.
    IssuedTokens refresh(const std::string& refresh_token);

    // Revokes the pair of the access token in the `token` header (also an expired one); throws
    // ApiError 401 when the token is missing, unknown or already revoked.
    void sign_out(const http::Request& request);

    std::int64_t now() const { return clock_(); }

private:
    IssuedTokens issue(SQLite::Database& db, const std::string& uid, const std::string& client,
                       const std::optional<std::string>& family = std::nullopt);

    // Wrong passwords in a row for one account: after a few, the account's next attempt waits
    // longer each time (answered 429 before it is checked).
    struct Failures {
        int count = 0;
        std::int64_t next_attempt_at = 0;
    };
    std::mutex failures_mutex_;
    std::map<std::string, Failures> failures_;

    store::Database& db_;
    AuthSettings settings_;
    std::string expected_authorization_;
    Clock clock_;
};

}  // namespace veko::devserver::api
