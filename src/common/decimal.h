#pragma once
// Whole numbers written as decimal text, read strictly.

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace veko {

// An optional "+" (or "-" for a signed type), then one or more ASCII digits (leading zeros
// allowed) and nothing else, within the range of T; none for every other text.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || (std::is_signed_v<T> && digits.front() == '-')))
        digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // A "-" stays in front, so that the most negative value is read too.
    if (text.front() == '+') text.remove_prefix(1);
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace veko
