#pragma once
// Writing JSON text directly, for answers too large to build as a JSON tree first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veko::devserver::json_text {

// Appends `text` as a JSON string (quotes and escapes). Bytes that are not valid UTF-8 become
// U+FFFD, so the output is always valid JSON.
void append_string(std::string& out, std::string_view text);

inline void append_optional_string(std::string& out, const std::optional<std::string>& text) {
    if (text) append_string(out, *text);
    else out += "null";
}

inline void append_optional_int(std::string& out, std::optional<std::int64_t> value) {
    if (value) out += std::to_string(*value);
    else out += "null";
}

// How deeply arrays and objects nest in a JSON text (strings are skipped). Used to refuse inputs
// whose nesting would exhaust the stack of a recursive reader or writer.
std::size_t max_nesting(std::string_view text);

}  // namespace veko::devserver::json_text
