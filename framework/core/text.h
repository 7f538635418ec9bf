#pragma once
// Decoding text that arrives in URLs: percent escapes, and bytes that may not be valid UTF-8.

#include <string>
#include <string_view>

namespace veko::fw {

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is. "+" stays a "+".
std::string percent_decode(std::string_view in);

// Replaces every invalid UTF-8 sequence (its maximal valid prefix) with U+FFFD.
std::string utf8_lossy(std::string_view in);

}  // namespace veko::fw
