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

// Argon2id password hashes in libsodium's self-describing form ("$argon2id$v=19$m=…,t=…,p=1$…").
// Hashes of the older PBKDF2 form ("pbkdf2-sha256$…") still verify; `needs_rehash` tells the
// caller to store a fresh hash once the password is known to be right.
std::string hash_password(std::string_view password);
bool verify_password(std::string_view password, std::string_view stored);
bool needs_rehash(std::string_view stored);

}  // namespace veko::devserver::crypto
