/*
 * Reads minisign public keys and signatures and checks a message against them with libsodium. Both
 * parsers accept the file's text or the Base64 of the whole file, cut it into lines and copy the
 * decoded fields into fixed arrays, reporting a refusal through error. Parsing proves nothing
 * about a signature; that is left to verify, which needs a parsed key and a parsed signature.
 * verify returns nothing on success and the reason on failure, so a filled result means refusal.
 */
#include "plugins/updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace veko::fw::minisign {
namespace {

bool init_sodium() {
    // A static local, so sodium_init runs once even with several threads; a negative result means
    // failure.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
    // Four characters carry three bytes, and the spare three cover rounding: a key line of 56
    // characters gets 45 bytes of room for its 42.
    std::vector<std::uint8_t> out(text.size() * 3 / 4 + 3);
    std::size_t size = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &size, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        // Without a further newline, end is npos and substr takes the rest.
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The text itself when it is a minisign file, else what its Base64 decodes to.
std::optional<std::string> file_text(std::string_view text) {
    auto start = text.find_first_not_of(" \t\r\n");
    // Leading white space is dropped, so callers can look for the prefix at position 0.
    if (start != std::string_view::npos && text.substr(start).rfind(kUntrusted, 0) == 0) return std::string(text.substr(start));
    auto decoded = from_base64(text);
    if (!decoded) return std::nullopt;
    return std::string(decoded->begin(), decoded->end());
}

}  // namespace

std::optional<PublicKey> parse_public_key(std::string_view text, std::string& error) {
    init_sodium();
    std::string key_line;
    auto file = file_text(text);
    // A key line alone may also decode as Base64, but its bytes do not start with the comment
    // prefix, so it takes the other branch.
    if (file && file->rfind(kUntrusted, 0) == 0) {
        auto lines = lines_of(*file);
        if (lines.size() != 2) {
            error = "the public key is not a minisign public-key file";
            return std::nullopt;
        }
        key_line = std::string(lines[1]);
    } else {
        key_line = std::string(text);  // the key line alone
    }
    auto raw = from_base64(key_line);
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
        error = "the public key is not a minisign Ed25519 key";
        return std::nullopt;
    }
    PublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

std::optional<Signature> parse_signature(std::string_view text, std::string& error) {
    init_sodium();
    auto file = file_text(text);
    // The lines are views into file, which must stay alive and unchanged while they are used.
    auto lines = file ? lines_of(*file) : std::vector<std::string_view>();
    if (lines.size() != 4 || lines[0].rfind(kUntrusted, 0) != 0 || lines[2].rfind(kTrusted, 0) != 0) {
        error = "the signature is not a minisign signature file";
        return std::nullopt;
    }
    auto raw = from_base64(lines[1]);
    auto global = from_base64(lines[3]);
    // The second line holds 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the
    // signature. The fourth is a bare signature of 64.
    if (!raw || raw->size() != 74 || !global || global->size() != 64) {
        error = "the signature is malformed";
        return std::nullopt;
    }
    Signature sig;
    // The letter's case decides what was signed: "Ed" the message itself, "ED" its hash.
    if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
        sig.prehashed = false;
    } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
        sig.prehashed = true;
    } else {
        error = "the signature uses an unknown algorithm";
        return std::nullopt;
    }
    std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
    std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
    // Kept without its prefix, because the global signature covers only the text after it.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::copy_n(global->begin(), 64, sig.global_signature.begin());
    return sig;
}

std::optional<std::string> verify(const PublicKey& key, const Signature& sig, std::string_view message) {
    if (!init_sodium()) return std::string("the signature library cannot start");
    if (key.key_id != sig.key_id) return std::string("the package was signed with another key");
    int ok;
    if (sig.prehashed) {
        // The digest takes the full 64 bytes, since a prehashed signature is made over a BLAKE2b
        // hash of that length; a shorter one would never match.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
                           message.size(), nullptr, 0);
        ok = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data());
    } else {
        ok = crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                         message.size(), key.key.data());
    }
    if (ok != 0) return std::string("the signature does not match the package");
    // The global signature covers the 64 signature bytes followed by the trusted comment, so a
    // comment of 20 characters gives 84 bytes. This ties the comment to this one signature; the
    // comment means something only after this check has passed.
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0) {
        return std::string("the signature's trusted comment has been altered");
    }
    return std::nullopt;
}

}  // namespace veko::fw::minisign
