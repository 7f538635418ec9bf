#pragma once
// Ids and pages as the assistant and feed endpoints receive them: a GET or DELETE carries them in
// the query, a POST or PUT in the body; both are read, the query first.

#include "api/router.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace veko::devserver::routes {

std::optional<std::int64_t> optional_request_id(api::Context& ctx, std::string_view name);
// 400 when missing or not a positive id.
std::int64_t request_id(api::Context& ctx, std::string_view name);

struct PageRequest {
    std::int64_t page_no = 1;
    std::int64_t page_size = 20;
    std::int64_t offset() const { return (page_no - 1) * page_size; }
};
// pageNo (from 1) and pageSize (1 to 100) from the query or the body.
PageRequest page_request(api::Context& ctx);

}  // namespace veko::devserver::routes
