#include "scheme/assets.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "log/log.h"

namespace veko::fw {

namespace {

constexpr const char* kTarget = "veko_fw::scheme";
constexpr std::string_view kEntryPage = "/index.html";

// Drops "<scheme>://<host>" in front of the path, if present.
std::string_view strip_origin(std::string_view uri) {
    auto sep = uri.find("://");
    if (sep == std::string_view::npos || sep == 0) return uri;
    auto scheme = uri.substr(0, sep);
    bool is_scheme = std::isalpha(static_cast<unsigned char>(scheme.front())) &&
                     std::all_of(scheme.begin(), scheme.end(), [](char c) {
                         return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                     });
    if (!is_scheme) return uri;
    auto rest = uri.substr(sep + 3);
    auto slash = rest.find('/');
    return slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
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

// Replaces every invalid UTF-8 sequence (its maximal valid prefix) with U+FFFD.
std::string utf8_lossy(std::string_view in) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t need = 0;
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
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t len = 1;
        bool ok = true;
        for (std::size_t k = 0; k < need; ++k) {
            if (i + len >= n) {
                ok = false;
                break;
            }
            unsigned char c = s[i + len];
            unsigned char min = k == 0 ? lo : 0x80;
            unsigned char max = k == 0 ? hi : 0xBF;
            if (c < min || c > max) {
                ok = false;
                break;
            }
            ++len;
        }
        if (ok) {
            out.append(in.substr(i, len));
        } else {
            out += kReplacement;
        }
        i += len;
    }
    return out;
}

std::string key_for(std::string_view request_uri) {
    auto cut = request_uri.find_first_of("?#");
    auto path = strip_origin(request_uri.substr(0, cut));
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    auto text = utf8_lossy(percent_decode(path));
    std::string_view rest = text;
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) rest = "index.html";
    std::string key;
    key.reserve(rest.size() + 1);
    key.push_back('/');
    key.append(rest);
    return key;
}

std::optional<ResolvedAsset> answer(const AssetTable& table, std::string key) {
    auto bytes = table.get(key);
    if (!bytes) return std::nullopt;
    auto mime = mime_type_for(key);
    return ResolvedAsset{std::move(key), std::move(*bytes), std::move(mime)};
}

}  // namespace

std::optional<ResolvedAsset> resolve_page(const AssetTable& table, std::string_view request_uri) {
    auto key = key_for(request_uri);
    if (auto found = answer(table, key)) return found;

    VK_DEBUG(kTarget, "Asset `{}` not found; fallback to {}.html", key, key);
    if (auto found = answer(table, key + ".html")) return found;

    VK_DEBUG(kTarget, "Asset `{}` not found; fallback to index.html", key);
    return answer(table, std::string(kEntryPage));
}

std::string mime_type_for(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 32> kTypes{{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"cjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"wasm", "application/wasm"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"ico", "image/vnd.microsoft.icon"},
        {"bmp", "image/bmp"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"ogg", "audio/ogg"},
        {"m4a", "audio/mp4"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"txt", "text/plain"},
        {"md", "text/markdown"},
        {"xml", "application/xml"},
        {"pdf", "application/pdf"},
    }};
    auto name = key.substr(key.rfind('/') + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext(name.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, type] : kTypes) {
        if (e == ext) return std::string(type);
    }
    return "application/octet-stream";
}

}  // namespace veko::fw
