#pragma once
// Base64 (RFC 4648) encoding of bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace veko::base64 {

enum class Alphabet { Standard, UrlSafe };

// `padded`: fill the last group with "=" to four characters.
std::string encode(const void* data, std::size_t size, Alphabet alphabet = Alphabet::Standard, bool padded = true);
inline std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::Standard, bool padded = true) {
    return encode(bytes.data(), bytes.size(), alphabet, padded);
}

}  // namespace veko::base64
