#pragma once
// Checking minisign signatures (Ed25519, the plain and the prehashed form) with libsodium.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veko::fw::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest of the file
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};  // covers the signature and the trusted comment
};

// A public-key file ("untrusted comment: …" and the key line), the key line alone, or either as
// Base64 text (how configurations carry it). An error text otherwise.
std::optional<PublicKey> parse_public_key(std::string_view text, std::string& error);

// A signature file (four lines), or its Base64 text (how release descriptions carry it).
std::optional<Signature> parse_signature(std::string_view text, std::string& error);

// Whether `signature` by `key` covers exactly `message`, trusted comment included; an error text
// that says why not.
std::optional<std::string> verify(const PublicKey& key, const Signature& signature, std::string_view message);

}  // namespace veko::fw::minisign
