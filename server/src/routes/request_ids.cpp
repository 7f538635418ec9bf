/*
 * Reads ids and page numbers that may come in the query or in the JSON body. optional_request_id
 * tries the query first and then the body, and request_id turns its nullopt into a 400.
 * page_request keeps the same order through query_int, but does not open the body of a GET or
 * DELETE.
 */
#include "routes/request_ids.h"

#include "api/api_error.h"
#include "api/fields.h"
#include "routes/query_params.h"

#include <charconv>
#include <string>

namespace veko::devserver::routes {

std::optional<std::int64_t> optional_request_id(api::Context& ctx, std::string_view name) {
    if (auto text = ctx.request().query_param(name)) {
        std::int64_t value = 0;
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
        if (text->empty() || ec != std::errc() || end != text->data() + text->size() || value <= 0)
            throw api::ApiError(api::code::kBadRequest, "invalid parameter `" + std::string(name) + "`: expected a positive id");
        return value;
    }
    if (ctx.request().method == "GET" || ctx.request().method == "DELETE") {
        // Returns before ctx.body() is asked for, so a bodiless GET or DELETE counts as lacking
        // the id.
        if (ctx.request().body.empty()) return std::nullopt;
    }
    auto value = api::optional_id(ctx.body(), name);
    if (value && *value <= 0)
        throw api::ApiError(api::code::kBadRequest, "invalid parameter `" + std::string(name) + "`: expected a positive id");
    return value;
}

std::int64_t request_id(api::Context& ctx, std::string_view name) {
    auto value = optional_request_id(ctx, name);
    if (!value) throw api::ApiError(api::code::kBadRequest, "missing parameter `" + std::string(name) + "`");
    return *value;
}

PageRequest page_request(api::Context& ctx) {
    PageRequest page;
    auto read = [&](std::string_view name, std::int64_t max) -> std::optional<std::int64_t> {
        if (auto q = query_int(ctx, name, 1, max)) return q;
        if (ctx.request().method == "GET" || ctx.request().method == "DELETE") return std::nullopt;
        return api::optional_int(ctx.body(), name, 1, max);
    };
    // An absent value keeps the default of PageRequest. With both maxima offset() is 999,999 *
    // 100, far from overflow.
    if (auto n = read("pageNo", 1'000'000)) page.page_no = *n;
    if (auto n = read("pageSize", 100)) page.page_size = *n;
    return page;
}

}  // namespace veko::devserver::routes
