#pragma once
// Reading query parameters as numbers, with the same 400 answers as the body readers.

#include "api/router.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace veko::devserver::routes {

// A decimal whole number within [min, max]; nullopt when the parameter is absent.
std::optional<std::int64_t> query_int(const api::Context& ctx, std::string_view name, std::int64_t min,
                                      std::int64_t max);

// The same, required.
std::int64_t required_query_int(const api::Context& ctx, std::string_view name, std::int64_t min, std::int64_t max);

}  // namespace veko::devserver::routes
