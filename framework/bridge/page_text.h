#pragma once
// Reading the text a page posts. Whatever the page sends, the result is either a message to
// dispatch or a refusal that can still be answered: pages may hand over cut strings (a lone
// surrogate, bytes that are not UTF-8) and nesting deep enough to exhaust the stack of any
// recursive walk.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace veko::fw {

// Deeper than any call the application makes; refused before anything walks the value.
inline constexpr int kMaxPageJsonDepth = 256;

struct PageText {
    Json message;       // discarded when refused
    std::string error;  // why it was refused; empty when the message is usable
    // The callbacks named by a refused message, when they could be read, so it can be answered.
    std::optional<std::uint32_t> callback;
    std::optional<std::uint32_t> error_callback;
};

// Lone UTF-16 surrogates (escaped) and bytes that are not UTF-8 become U+FFFD.
PageText read_page_text(std::string_view text);

// The text with lone surrogate escapes and invalid UTF-8 replaced by U+FFFD; empty optional and
// `error` set when it nests arrays and objects deeper than `max_depth`.
std::optional<std::string> clean_json_text(std::string_view text, int max_depth, std::string& error);

}  // namespace veko::fw
