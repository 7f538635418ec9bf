/*
 * Converts between asset addresses and file paths and reads byte ranges, using string work alone
 * and no file access. asset_url undoes asset_request_path for absolute paths without zero bytes:
 * one escapes all but unreserved characters, the other decodes them. parse_range separates a
 * header to ignore from a well-formed one the file cannot satisfy, and writes `range` only when it
 * returns Satisfiable.
 */
#include "scheme/http_range.h"

#include <cctype>

namespace veko::fw::scheme {
namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::uint64_t> number(std::string_view s) {
    // Nineteen digits stay below 10^19, which fits in 64 bits, so the loop cannot overflow. Longer
    // input is refused even if it only has leading zeros.
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be present: "%4" has size 2, and 0 + 2 >= 2 refuses it.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::optional<std::string> asset_request_path(std::string_view uri) {
    constexpr std::string_view prefix = "asset://localhost/";
    if (uri.substr(0, prefix.size()) != prefix) return std::nullopt;
    auto rest = uri.substr(prefix.size());
    // Cut before decoding, so that an escaped "%3F" or "%23" stays part of the file name.
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto decoded = percent_decode(rest);
    if (!decoded || decoded->empty()) return std::nullopt;
    // Pages pass the whole path encoded ("%2Fhome%2F..."); a path written with plain slashes
    // ("asset://localhost/home/...") means the same file.
    if (decoded->front() != '/') decoded->insert(decoded->begin(), '/');
    // "%00" decodes to a zero byte, where C file functions would stop reading and so see a shorter
    // path than the one checked against the scope.
    if (decoded->find('\0') != std::string::npos) return std::nullopt;
    return decoded;
}

std::string asset_url(std::string_view path) {
    static const char* digits = "0123456789ABCDEF";
    std::string out = "asset://localhost/";
    // Unsigned, because isalnum and the digit lookup need non-negative values. Byte 0xC3 becomes
    // "%C3".
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

RangeStatus parse_range(std::string_view header, std::uint64_t size, ByteRange& range) {
    header = trim(header);
    constexpr std::string_view unit = "bytes=";
    if (header.substr(0, unit.size()) != unit) return RangeStatus::None;
    auto wanted = trim(header.substr(unit.size()));
    wanted = trim(wanted.substr(0, wanted.find(',')));
    auto dash = wanted.find('-');
    if (dash == std::string_view::npos) return RangeStatus::None;
    auto first = trim(wanted.substr(0, dash));
    auto last = trim(wanted.substr(dash + 1));
    if (first.empty()) {
        auto suffix = number(last);
        if (!suffix) return RangeStatus::None;
        if (*suffix == 0 || size == 0) return RangeStatus::Unsatisfiable;
        // For 1000 bytes, "bytes=-200" gives 800 to 999, and "bytes=-5000" gives the whole file, 0
        // to 999.
        range.start = *suffix >= size ? 0 : size - *suffix;
        range.end = size - 1;
        return RangeStatus::Satisfiable;
    }
    auto start = number(first);
    if (!start) return RangeStatus::None;
    // Keeps size - 1 from wrapping for an empty file, which the start test below then reports as
    // unsatisfiable.
    std::uint64_t end = size == 0 ? 0 : size - 1;
    if (!last.empty()) {
        auto e = number(last);
        // Of 1000 bytes, "bytes=900-2000" is cut to 900-999, while the reversed "bytes=500-100"
        // counts as no range.
        if (!e || *e < *start) return RangeStatus::None;
        end = std::min(*e, end);
    }
    if (*start >= size) return RangeStatus::Unsatisfiable;
    range.start = *start;
    range.end = end;
    return RangeStatus::Satisfiable;
}

}  // namespace veko::fw::scheme
