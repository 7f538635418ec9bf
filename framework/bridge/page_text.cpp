#include "bridge/page_text.h"

#include <regex>

#include "core/text.h"

namespace veko::fw {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape starting at `at` (the backslash); -1 when there is none.
int escaped_unit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        int h = hex_value(text[i]);
        if (h < 0) return -1;
        unit = unit * 16 + h;
    }
    return unit;
}

std::optional<std::uint32_t> id_value(const Json& value) {
    if (!value.is_number_unsigned()) return std::nullopt;
    auto v = value.get<std::uint64_t>();
    if (v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// The callbacks of a message that cannot be used as a whole: first as the page's own script
// writes them (first in the text), then from a shallow read of any valid text.
void recover_ids(std::string_view text, PageText& out) {
    static const std::regex kHead(R"(^\s*\{\s*"id"\s*:\s*\{\s*"callback"\s*:\s*(\d{1,10})\s*,\s*"error"\s*:\s*(\d{1,10})\s*\})");
    std::match_results<std::string_view::const_iterator> m;
    const std::string_view head = text.substr(0, 200);
    if (std::regex_search(head.begin(), head.end(), m, kHead)) {
        auto callback = std::stoull(m[1].str());
        auto error = std::stoull(m[2].str());
        if (callback <= 0xFFFFFFFFull && error <= 0xFFFFFFFFull) {
            out.callback = static_cast<std::uint32_t>(callback);
            out.error_callback = static_cast<std::uint32_t>(error);
            return;
        }
    }
    // The parser itself does not recurse; everything below the callbacks' level is dropped
    // unbuilt, so no deep value ever exists.
    Json shallow = Json::parse(
        text.begin(), text.end(), [](int depth, Json::parse_event_t, Json&) { return depth <= 2; }, false);
    if (!shallow.is_object()) return;
    auto id = shallow.find("id");
    if (id == shallow.end() || !id->is_object()) return;
    out.callback = id_value(id->value("callback", Json()));
    out.error_callback = id_value(id->value("error", Json()));
    if (!out.callback || !out.error_callback) out.callback.reset(), out.error_callback.reset();
}

}  // namespace

std::optional<std::string> clean_json_text(std::string_view text, int max_depth, std::string& error) {
    std::string out;
    out.reserve(text.size());
    int depth = 0;
    bool in_string = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            const auto seq = utf8_sequence_at(text, i);
            if (!seq.valid) {
                out += kReplacement;
                ++i;
            } else {
                out.append(text, i, seq.length);
                i += seq.length;
            }
            continue;
        }
        if (in_string) {
            if (c == '"') in_string = false;
            if (c != '\\') {
                out += c;
                ++i;
                continue;
            }
            const int unit = escaped_unit(text, i);
            if (unit < 0xD800 || unit > 0xDFFF) {
                // Any other escape is copied whole, so its second character is never read as a quote.
                out.append(text, i, std::min<std::size_t>(unit < 0 ? 2 : 6, text.size() - i));
                i += unit < 0 ? 2 : 6;
                continue;
            }
            const int next = unit <= 0xDBFF ? escaped_unit(text, i + 6) : -1;
            if (next >= 0xDC00 && next <= 0xDFFF) {
                out.append(text, i, 12);
                i += 12;
            } else {
                out += "\\ufffd";
                i += 6;
            }
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > max_depth) {
                error = "invalid invoke message: nested deeper than " + std::to_string(max_depth) + " levels";
                return std::nullopt;
            }
        } else if (c == ']' || c == '}') --depth;
        out += c;
        ++i;
    }
    return out;
}

PageText read_page_text(std::string_view text) {
    PageText out;
    auto clean = clean_json_text(text, kMaxPageJsonDepth, out.error);
    if (clean) {
        out.message = Json::parse(*clean, nullptr, false);
        if (!out.message.is_discarded()) return out;
        out.error = "invalid invoke message: not valid JSON";
    }
    out.message = Json(Json::value_t::discarded);
    recover_ids(text, out);
    return out;
}

}  // namespace veko::fw
