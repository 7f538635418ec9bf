#pragma once
// Base64 of object keys and credentials.

#include <optional>
#include <string>
#include <string_view>

namespace veko::devserver::storage {

// URL-safe alphabet, padded.
std::string base64url_encode(std::string_view bytes);
// Either alphabet, padding optional (clients differ in what they send); nullopt when malformed.
std::optional<std::string> base64_decode_any(std::string_view text);

}  // namespace veko::devserver::storage
