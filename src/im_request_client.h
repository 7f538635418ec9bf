#pragma once
// The one HTTP client of the messaging server: base URL, the current token pair and the default
// headers fixed when it is built. The request routine that uses it lives beside it.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veko {

class ImRequestClient {
public:
    using Header = std::pair<std::string, std::string>;

    ImRequestClient() = default;
    ImRequestClient(std::string base_url, std::vector<Header> default_headers)
        : base_url(std::move(base_url)), default_headers(std::move(default_headers)) {}

    std::string base_url;
    std::optional<std::string> token;
    std::optional<std::string> refresh_token;
    // In order: Content-Type, then Authorization (Base64 of "client_id:client_secret", no scheme).
    std::vector<Header> default_headers;
};

}  // namespace veko
