/*
 * Decodes percent escapes, checks and repairs UTF-8, and lowers letter case, working on bytes
 * throughout. The UTF-8 functions share one scanner that judges the sequence at a given index, and
 * they step forward by the length it reports. That length is at least 1 even for bad input, so
 * their loops always end.
 */
#include "core/text.h"

#include <cctype>

namespace veko::fw {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Both digits must lie inside the text: "%41" becomes 4 * 16 + 1 = 65, "A", while "%4"
        // stays. Output is not scanned again, so "%2541" gives "%41". The result may hold NUL or
        // invalid UTF-8.
        if (in[i] == '%' && i + 2 < in.size()) {
            int hi = hex_value(in[i + 1]);
            int lo = hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    return out;
}

// The index must be below the text's size, because the first byte is read unchecked.
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t i) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    unsigned char b = s[i];
    if (b < 0x80) return {1, true};
    std::size_t need = 0;
    // These bounds narrow only the first continuation byte: after E0 and F0 they shut out overlong
    // forms, after ED surrogates, and after F4 values past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes, C0, C1 and F5 upwards cannot start a sequence.
        return {1, false};
    }
    std::size_t len = 1;
    for (std::size_t k = 0; k < need; ++k) {
        if (i + len >= n) return {len, false};
        unsigned char c = s[i + len];
        unsigned char min = k == 0 ? lo : 0x80;
        unsigned char max = k == 0 ? hi : 0xBF;
        // The offending byte is not counted, so it is examined next as a start: E2 82 41 gives one
        // replacement, then "A".
        if (c < min || c > max) return {len, false};
        ++len;
    }
    return {len, true};
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto seq = utf8_sequence_at(text, i);
        if (!seq.valid) return false;
        i += seq.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        auto seq = utf8_sequence_at(in, i);
        if (seq.valid) out.append(in.substr(i, seq.length));
        else out += kReplacement;
        i += seq.length;
    }
    return out;
}

namespace {

// U+061C, U+200E, U+200F, U+202A..U+202E and U+2066..U+2069, from a valid sequence.
bool is_bidi_control(std::string_view seq) {
    const auto* b = reinterpret_cast<const unsigned char*>(seq.data());
    if (seq.size() == 2) return b[0] == 0xD8 && b[1] == 0x9C;
    if (seq.size() != 3 || b[0] != 0xE2) return false;
    // E2 80 xx encodes U+2000 plus xx - 80, so 8E is U+200E; E2 81 xx starts at U+2040, so A6 is
    // U+2066.
    if (b[1] == 0x80) return b[2] == 0x8E || b[2] == 0x8F || (b[2] >= 0xAA && b[2] <= 0xAE);
    return b[1] == 0x81 && b[2] >= 0xA6 && b[2] <= 0xA9;
}

}  // namespace

std::string display_text(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        auto seq = utf8_sequence_at(in, i);
        auto bytes = in.substr(i, seq.length);
        // Validity comes first because the control check expects a whole sequence. Controls vanish
        // without a replacement mark.
        if (!seq.valid) out += kReplacement;
        else if (!is_bidi_control(bytes)) out.append(bytes);
        i += seq.length;
    }
    return out;
}

std::string to_lower(std::string_view text) {
    std::string out(text);
    // Without the unsigned cast, a byte above 7F could reach tolower as a negative value, which is
    // undefined.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace veko::fw
