/*
 * Turns bytes into Base64 text, three bytes to four characters, by sizing the output for the
 * padded form, filling it through a pointer and trimming what was not written.
 */
#include "core/base64.h"

#include <cstdint>

namespace veko::base64 {

std::string encode(const void* data, std::size_t size, Alphabet alphabet, bool padded) {
    static constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const char* table = alphabet == Alphabet::UrlSafe ? kUrlSafe : kStandard;
    const auto* in = static_cast<const std::uint8_t*>(data);
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, enough with or
    // without padding.
    out.resize((size + 2) / 3 * 4);
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        *o++ = table[v >> 18];
        *o++ = table[(v >> 12) & 63];
        *o++ = table[(v >> 6) & 63];
        *o++ = table[v & 63];
    }
    std::size_t rest = size - i;
    if (rest > 0) {
        // The missing low bytes count as zero. One byte left gives two characters and two give
        // three: `Ma` becomes `TWE=`, or `TWE` unpadded.
        std::uint32_t v = std::uint32_t(in[i]) << 16;
        if (rest == 2) v |= std::uint32_t(in[i + 1]) << 8;
        *o++ = table[v >> 18];
        *o++ = table[(v >> 12) & 63];
        if (rest == 2) *o++ = table[(v >> 6) & 63];
        if (padded) {
            *o++ = '=';
            if (rest == 1) *o++ = '=';
        }
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

}  // namespace veko::base64
