#pragma once
// Request rules of the asset protocol that need no window system: the local path a request names,
// and byte ranges for media.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veko::fw::scheme {

// "asset://localhost/<percent-encoded absolute path>[?query][#fragment]" -> the path; nullopt when
// the address has another form or does not name an absolute path.
std::optional<std::string> asset_request_path(std::string_view uri);

// The address under which the asset protocol serves `path` (what pages get from convertFileSrc).
std::string asset_url(std::string_view path);

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive
    std::uint64_t length() const { return end - start + 1; }
};

enum class RangeStatus { None, Satisfiable, Unsatisfiable };

// Reads a "Range" header ("bytes=a-b", "bytes=a-", "bytes=-n"; of several ranges the first) for a
// file of `size` bytes. A malformed header counts as none, as HTTP asks.
RangeStatus parse_range(std::string_view header, std::uint64_t size, ByteRange& range);

// Percent-decodes; nullopt for a broken escape.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace veko::fw::scheme
