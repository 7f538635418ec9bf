#pragma once
// Text from outside: percent escapes, bytes that may not be valid UTF-8, and letter case.

#include <string>
#include <string_view>

namespace veko::fw {

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is. "+" stays a "+".
std::string percent_decode(std::string_view in);

// Replaces every invalid UTF-8 sequence (its maximal valid prefix) with U+FFFD.
std::string utf8_lossy(std::string_view in);

// The UTF-8 sequence starting at `i`: its length and whether it is valid. An invalid one's length
// is its maximal valid prefix (at least 1). Overlong forms, surrogates and values past U+10FFFF are
// invalid.
struct Utf8Sequence {
    std::size_t length;
    bool valid;
};
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t i);

bool is_valid_utf8(std::string_view text);

// Text from outside as the desktop may show it (titles, dialogs, notifications, logs): valid
// UTF-8, and without bidirectional controls, which could make "invoice\u202Egnp.sh" read as
// "invoicehs.png". The pages drop the same characters.
std::string display_text(std::string_view text);

// Each byte through std::tolower: the ASCII letters in lower case (in the C and UTF-8 locales
// nothing else changes): for schemes, names, extensions and the like.
std::string to_lower(std::string_view text);

}  // namespace veko::fw
