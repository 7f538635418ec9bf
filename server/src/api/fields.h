#pragma once
// Typed reading of request bodies and query parameters. Every failure is an ApiError with code
// 400 and a message that names the field, e.g. "missing field `account`" or
// "invalid type for field `pageSize`: expected an integer, found a string".

#include "api/envelope.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veko::devserver::api {

// Parses a request body: empty means {}; otherwise it must be a JSON object.
Json parse_body_object(std::string_view body);

// Absent and null count as missing.
std::string required_string(const Json& object, std::string_view key);
std::optional<std::string> optional_string(const Json& object, std::string_view key);
std::optional<bool> optional_bool(const Json& object, std::string_view key);
std::optional<std::int64_t> optional_int(const Json& object, std::string_view key, std::int64_t min,
                                         std::int64_t max);
// A JSON integer, or a text of decimal digits (ids travel as text).
std::optional<std::int64_t> optional_id(const Json& object, std::string_view key);

}  // namespace veko::devserver::api
