/*
 * Turns the text of a query parameter into a number within given bounds, or into a 400 error.
 * query_int parses and checks, and returns nullopt for an absent parameter; required_query_int
 * builds on it and makes absence an error too.
 */
#include "routes/query_params.h"

#include "api/api_error.h"

#include <charconv>
#include <string>

namespace veko::devserver::routes {

std::optional<std::int64_t> query_int(const api::Context& ctx, std::string_view name, std::int64_t min,
                                      std::int64_t max) {
    auto text = ctx.request().query_param(name);
    if (!text) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // from_chars stops at the first character it cannot use, so end is checked as well: "12x"
    // yields 12 but is refused. Overflow shows in ec.
    if (text->empty() || ec != std::errc() || end != text->data() + text->size() || value < min || value > max) {
        throw api::ApiError(api::code::kBadRequest, "query parameter `" + std::string(name) +
                                                        "` must be a whole number from " + std::to_string(min) +
                                                        " to " + std::to_string(max) + ", found \"" +
                                                        std::string(*text) + "\"");
    }
    return value;
}

std::int64_t required_query_int(const api::Context& ctx, std::string_view name, std::int64_t min, std::int64_t max) {
    auto value = query_int(ctx, name, min, max);
    if (!value) throw api::ApiError(api::code::kBadRequest, "missing query parameter `" + std::string(name) + "`");
    return *value;
}

}  // namespace veko::devserver::routes
