#pragma once
// What the HTTP-based integrations share around libcurl.

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace veko::fw::plugins::curl {

using Headers = std::vector<std::pair<std::string, std::string>>;

// curl_global_init, once per process.
void global_init();

// Headers from pages: a list of [name, value] pairs or an object of name: value. Throws
// PluginArgError for any other form, for a name that is not a token, or a value with a line break.
Headers headers_arg(const Json& value, const char* key);

bool same_name(std::string_view a, std::string_view b);

// A header list for libcurl; a header with an empty value is sent empty ("Name;"). `suppress`
// names libcurl's own headers to leave out unless `headers` sets them.
class HeaderList {
public:
    HeaderList(const Headers& headers, const std::vector<std::string>& suppress = {});
    ~HeaderList();
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

// A small GET (an icon): the body when the answer is 2xx and at most `max_bytes` long within
// `timeout_ms`, else nullopt.
std::optional<std::string> fetch_small(const std::string& url, std::size_t max_bytes, long timeout_ms);

}  // namespace veko::fw::plugins::curl
