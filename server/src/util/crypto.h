#pragma once
// Small wrappers over OpenSSL for tokens, digests and credentials.

#include <cstdint>
#include <string>
#include <string_view>

namespace veko::devserver::crypto {

// `bytes` random bytes from the system generator, as lower-case hexadecimal.
std::string random_hex(std::size_t bytes);

// SHA-256 of `data` as lower-case hexadecimal.
std::string sha256_hex(std::string_view data);

std::string base64_encode(std::string_view data);

// Compares in time that depends only on the lengths, so a credential check leaks nothing by timing.
bool constant_time_equal(std::string_view a, std::string_view b);

// PBKDF2-HMAC-SHA256 password hashes, stored as "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>".
std::string hash_password(std::string_view password);
bool verify_password(std::string_view password, std::string_view stored);

}  // namespace veko::devserver::crypto
