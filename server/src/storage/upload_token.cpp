/*
 * Issues and verifies upload credentials of the form mac:payload, where the payload is encoded
 * JSON holding uid, keys and a deadline. Both directions run the same HMAC over the encoded text,
 * so a check looks up no stored token and needs only the key drawn at construction. What a grant
 * covers is a separate question, answered by UploadGrant::covers.
 */
#include "storage/upload_token.h"

#include "storage/base64url.h"
#include "util/crypto.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace veko::devserver::storage {

UploadTokens::UploadTokens(std::int64_t ttl_ms, Clock clock)
    : key_(crypto::random_hex(32)), ttl_ms_(ttl_ms), clock_(std::move(clock)) {}

std::string UploadTokens::sign(const std::string& payload) const {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(payload.data()),
         payload.size(), mac, &len);
    return base64url_encode(std::string(reinterpret_cast<const char*>(mac), len));
}

std::string UploadTokens::issue(const std::string& uid, const std::string& keys) const {
    nlohmann::json claims = {{"uid", uid}, {"keys", keys}, {"deadline", clock_() + ttl_ms_}};
    std::string payload = base64url_encode(claims.dump());
    return sign(payload) + ":" + payload;
}

std::optional<UploadGrant> UploadTokens::check(const std::string& token, std::string& why) const {
    auto colon = token.find(':');
    if (token.empty()) {
        why = "upload token is missing";
        return std::nullopt;
    }
    // The MAC is compared before the payload is decoded, so JSON is only parsed from text this
    // object signed.
    if (colon == std::string::npos || !crypto::constant_time_equal(token.substr(0, colon), sign(token.substr(colon + 1)))) {
        why = "bad upload token";
        return std::nullopt;
    }
    auto payload = base64_decode_any(token.substr(colon + 1));
    // With exceptions off, a parse failure gives a discarded value, which the is_object test below
    // rejects.
    nlohmann::json claims = payload ? nlohmann::json::parse(*payload, nullptr, false) : nlohmann::json();
    if (!claims.is_object() || !claims.contains("deadline") || !claims["deadline"].is_number_integer() ||
        !claims.contains("uid") || !claims["uid"].is_string() || !claims.contains("keys") || !claims["keys"].is_string()) {
        why = "bad upload token";
        return std::nullopt;
    }
    // The deadline itself still counts: issued at 1000 with a ttl of 500, a token passes at 1500
    // and fails at 1501.
    if (claims["deadline"].get<std::int64_t>() < clock_()) {
        why = "expired token";
        return std::nullopt;
    }
    return UploadGrant{claims["uid"].get<std::string>(), claims["keys"].get<std::string>()};
}

}  // namespace veko::devserver::storage
