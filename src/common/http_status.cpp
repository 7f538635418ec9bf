/*
 * Puts an HTTP status number before its reason phrase, with a placeholder when the lookup gives
 * none.
 */
#include "common/http_status.h"

#include <string_view>

#include <fmt/format.h>

#include "core/http_status.h"

namespace veko {

std::string http_status_text(long status) {
    auto reason = fw::http_reason_phrase(status);
    return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

}  // namespace veko
