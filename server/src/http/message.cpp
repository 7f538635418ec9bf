/*
 * Looks up headers and query parameters and splits a request target into decoded parts. The
 * lookups return views into the Request, which must outlive them.
 */
#include "http/message.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace veko::devserver::http {

std::optional<std::string_view> Request::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers) {
        // An exact comparison: a name passed with capitals finds nothing, since stored names are
        // lower case.
        if (name == lower_name) return std::string_view(value);
    }
    return std::nullopt;
}

std::optional<std::string_view> Request::query_param(std::string_view name) const {
    for (const auto& [key, value] : query) {
        if (key == name) return std::string_view(value);
    }
    return std::nullopt;
}

bool parse_target(std::string_view target, std::string& path,
                  std::vector<std::pair<std::string, std::string>>& query) {
    auto parsed = boost::urls::parse_origin_form(target);
    // On failure path and query are left as they were.
    if (!parsed) return false;
    const boost::urls::url_view& url = *parsed;
    path = url.path();
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    query.clear();
    boost::urls::encoding_opts form;
    form.space_as_plus = true;  // clients send queries as application/x-www-form-urlencoded
    for (auto param : url.params(form)) {
        // "?a" and "?a=" both give an empty value, so query_param finds the name in either case.
        query.emplace_back(param.key, param.has_value ? param.value : std::string());
    }
    return true;
}

}  // namespace veko::devserver::http
