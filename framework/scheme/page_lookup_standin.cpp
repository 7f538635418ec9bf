// Built only while the real asset lookup (scheme/assets*.cpp) is not in the tree: the same
// contract in its plainest form, so the window backend and its tests link and run meanwhile.

#include <algorithm>

#include "scheme/assets.h"
#include "scheme/http_range.h"

namespace veko::fw {

// Compares the end of the key case-sensitively, so ".PNG" gets the generic type at the bottom.
std::string mime_type_for(std::string_view key) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html"},  {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".css", "text/css"},
        {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"}, {".webp", "image/webp"},
        {".ico", "image/vnd.microsoft.icon"}, {".mp3", "audio/mpeg"}, {".mp4", "video/mp4"}, {".woff2", "font/woff2"},
        {".ttf", "font/ttf"}, {".wasm", "application/wasm"}, {".txt", "text/plain"}};
    for (const auto& [ext, type] : types) {
        std::string_view e(ext);
        if (key.size() >= e.size() && key.substr(key.size() - e.size()) == e) return type;
    }
    return "application/octet-stream";
}

std::optional<ResolvedAsset> resolve_page(const AssetTable& table, std::string_view uri) {
    uri = uri.substr(0, uri.find_first_of("?#"));
    if (auto scheme = uri.find("://"); scheme != std::string_view::npos) {
        auto slash = uri.find('/', scheme + 3);
        uri = slash == std::string_view::npos ? std::string_view() : uri.substr(slash);
    }
    if (!uri.empty() && uri.back() == '/') uri.remove_suffix(1);
    // With a broken escape the text is looked up undecoded instead of being refused.
    std::string path = scheme::percent_decode(uri).value_or(std::string(uri));
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    std::string key = "/" + path;
    // Tried in order: "/docs" looks for "/docs", "/docs.html" and then "/index.html". The last
    // lets addresses known only to the page's own router load the application, so nullopt means
    // that the table has no index page either.
    for (const auto& candidate : {key, key + ".html", std::string("/index.html")}) {
        if (auto bytes = table.get(candidate)) return ResolvedAsset{candidate, std::move(*bytes), mime_type_for(candidate)};
    }
    return std::nullopt;
}

}  // namespace veko::fw
