/*
 * Produces random tokens, digests and base64 text, and stores passwords as hashes that can be
 * checked later. hash_password writes the Argon2id form through libsodium, while verify_password
 * picks its checker from the prefix of the stored text: libsodium for `$argon2id$`, the OpenSSL
 * PBKDF2 path for the rest. The stored text carries its own salt and cost, so checking needs no
 * other state. Failed hashing or random generation throws, whereas malformed stored text makes a
 * check return false.
 */
#include "util/crypto.h"

#include <sodium.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>
#include <vector>

namespace veko::devserver::crypto {
namespace {


std::string to_hex(const unsigned char* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(size * 2, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0f];
    }
    return out;
}

// Accepts either letter case and refuses an odd length before touching `out`. After a bad digit
// `out` is already resized and partly filled, so callers must not use it when this returns false.
// Empty input succeeds with an empty vector.
bool from_hex(std::string_view hex, std::vector<unsigned char>& out) {
    if (hex.size() % 2 != 0) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out.resize(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(hex[2 * i]);
        int lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // The high digit comes first: "4f" gives 4 << 4 | 15 = 79.
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

std::vector<unsigned char> pbkdf2(std::string_view password, const std::vector<unsigned char>& salt,
                                  int iterations, std::size_t length) {
    std::vector<unsigned char> out(length);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(),
                          static_cast<int>(out.size()), out.data()) != 1) {
        throw std::runtime_error("PBKDF2 failed");
    }
    return out;
}

}  // namespace

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
        throw std::runtime_error("the system random generator failed");
    }
    return to_hex(buf.data(), buf.size());
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return to_hex(digest, sizeof digest);
}

std::string base64_encode(std::string_view data) {
    // Every started group of three bytes takes four characters, so 4 bytes need 4 * ((4 + 2) / 3)
    // = 8. EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp takes one length for both buffers, so unequal sizes must be ruled out first or
    // it would read past the shorter one.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// OWASP's Argon2id floor (19 MiB, two passes): a sign-in stays well under a tenth of a second.
constexpr unsigned long long kArgonOps = 2;
constexpr std::size_t kArgonMemory = 19u * 1024 * 1024;

std::string hash_password(std::string_view password) {
    // sodium_init returns 1 when the library is already running, so repeating it is harmless and
    // only a negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), kArgonOps, kArgonMemory,
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
        throw std::runtime_error("out of memory while hashing a password");
    }
    return out;
}

bool needs_rehash(std::string_view stored) {
    // Without libsodium no new hash could be made either, so the caller is told to keep the one it
    // has.
    if (sodium_init() < 0) return false;
    // libsodium reads a NUL-terminated string, which a string_view does not promise, hence the
    // copy.
    const std::string text(stored);
    return text.rfind("$argon2id$", 0) != 0 ||
           crypto_pwhash_str_needs_rehash(text.c_str(), kArgonOps, kArgonMemory) != 0;
}

namespace {

// Expects `pbkdf2-sha256$iterations$salt$hash`, with salt and hash in hexadecimal, and derives as
// many bytes as the stored hash holds.
bool verify_pbkdf2(std::string_view password, std::string_view stored) {
    constexpr std::string_view scheme = "pbkdf2-sha256$";
    if (stored.substr(0, scheme.size()) != scheme) return false;
    stored.remove_prefix(scheme.size());
    auto d1 = stored.find('$');
    if (d1 == std::string_view::npos) return false;
    auto d2 = stored.find('$', d1 + 1);
    if (d2 == std::string_view::npos) return false;
    int iterations = 0;
    for (char c : stored.substr(0, d1)) {
        // The bound is tested before each multiplication, so the largest value that can still grow
        // is 100000000, giving at most 1000000009, which fits an int. An empty count stays 0 and
        // is refused below.
        if (c < '0' || c > '9' || iterations > 100000000) return false;
        iterations = iterations * 10 + (c - '0');
    }
    std::vector<unsigned char> salt, expected;
    // An empty hash has to be refused: comparing zero bytes reports equality, so any password
    // would match.
    if (iterations <= 0 || !from_hex(stored.substr(d1 + 1, d2 - d1 - 1), salt) ||
        !from_hex(stored.substr(d2 + 1), expected) || expected.empty()) {
        return false;
    }
    auto actual = pbkdf2(password, salt, iterations, expected.size());
    return CRYPTO_memcmp(actual.data(), expected.data(), expected.size()) == 0;
}

}  // namespace

bool verify_password(std::string_view password, std::string_view stored) {
    if (stored.rfind("$argon2id$", 0) == 0) {
        if (sodium_init() < 0) return false;
        const std::string text(stored);
        return crypto_pwhash_str_verify(text.c_str(), password.data(), password.size()) == 0;
    }
    return verify_pbkdf2(password, stored);
}

}  // namespace veko::devserver::crypto
