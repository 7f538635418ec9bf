#pragma once
// The standard reason phrases of HTTP status codes (HTTP/2 sends none on the wire).

#include <string_view>

namespace veko::fw {

// "Not Found" for 404; empty for a number without a standard phrase.
std::string_view http_reason_phrase(long status);

}  // namespace veko::fw
