/*
 * Reads the channel id out of the text a page passes as an argument.
 */
#include "bridge/channel.h"

namespace veko::fw {

std::optional<std::uint32_t> Channel::parse_id(std::string_view value) {
    if (value.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    auto digits = value.substr(kPrefix.size());
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t id = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so id cannot overflow 64 bits however long the text:
        // 4294967295 passes, 4294967296 does not.
        if (id > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(id);
}

}  // namespace veko::fw
