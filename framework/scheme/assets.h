#pragma once
// The built-in web application: a table of compressed files and the page lookup of the app scheme
// (host "localhost") with its fallbacks, so that every route path loads the entry page.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veko::fw {

class AssetTable {
public:
    virtual ~AssetTable() = default;
    // The plain (decompressed) bytes of the file stored under `key` ("/index.html"), or nullopt.
    virtual std::optional<std::vector<std::uint8_t>> get(std::string_view key) const = 0;
    // Every stored key.
    virtual std::vector<std::string> keys() const = 0;
    // "'sha256-<base64>'" of every script's plain content.
    virtual const std::vector<std::string>& script_hashes() const = 0;
};

struct ResolvedAsset {
    std::string key;  // the key that answered ("/index.html" after the fallbacks)
    std::vector<std::uint8_t> bytes;
    std::string mime_type;
};

// Answers a request of the app scheme: the path is cut at "?" or "#", the origin removed, one
// trailing "/" dropped, percent escapes decoded; then the key, the key + ".html", "/index.html".
// A path naming a file of a known kind other than a page (a picture, a script) has no fallback.
std::optional<ResolvedAsset> resolve_page(const AssetTable& table, std::string_view request_uri);

// The MIME type served for a key, by its extension ("text/javascript" for .js, ...).
std::string mime_type_for(std::string_view key);

}  // namespace veko::fw
