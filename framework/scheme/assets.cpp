/*
 * Turns a request address into a table key and picks the file to serve for it. The address is
 * reduced to a path with a leading slash, which is looked up as it stands, then as a page name,
 * then replaced by the entry page; the first hit wins. The MIME type derived from the key serves
 * twice: it goes out with the answer, and it decides whether a miss may fall back at all.
 */
#include "scheme/assets.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "core/text.h"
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
    // Must come before the return, which moves key away.
    auto mime = mime_type_for(key);
    return ResolvedAsset{std::move(key), std::move(*bytes), std::move(mime)};
}

}  // namespace

std::optional<ResolvedAsset> resolve_page(const AssetTable& table, std::string_view request_uri) {
    auto key = key_for(request_uri);
    if (auto found = answer(table, key)) return found;

    // A missing picture, sound or script must fail as such; the entry page in its place would be
    // decoded as garbage (a broken image, a script of HTML) instead of the caller's fallback.
    auto type = mime_type_for(key);
    // "/settings" has no extension and "/v1.2" an unknown one, so both go on to the fallbacks,
    // while a missing "/logo.png" ends here.
    if (type != "application/octet-stream" && type != "text/html") {
        VK_DEBUG(kTarget, "Asset `{}` not found", key);
        return std::nullopt;
    }

    VK_DEBUG(kTarget, "Asset `{}` not found; fallback to {}.html", key, key);
    if (auto found = answer(table, key + ".html")) return found;

    VK_DEBUG(kTarget, "Asset `{}` not found; fallback to index.html", key);
    return answer(table, std::string(kEntryPage));
}

std::string mime_type_for(std::string_view key) {
    // The size must match the list: a spare slot would be an empty pair, which would match a name
    // ending in a dot.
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
    // Only the last segment counts, so the dot in "/v1.2/page" is ignored. Without a slash, npos +
    // 1 wraps to 0 and the whole key is the name.
    auto name = key.substr(key.rfind('/') + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    // The last dot decides, in any letter case: "app.min.JS" gives "js".
    std::string ext = to_lower(name.substr(dot + 1));
    for (const auto& [e, type] : kTypes) {
        if (e == ext) return std::string(type);
    }
    return "application/octet-stream";
}

}  // namespace veko::fw
