#pragma once
// HTTP status codes as the error texts show them.

#include <string>

namespace veko {

// The number, a blank and its standard reason phrase ("500 Internal Server Error"), or
// "<unknown status code>" for a number without one ("599 <unknown status code>").
std::string http_status_text(long status);

}  // namespace veko
