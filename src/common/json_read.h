#pragma once
// Reading typed values and records out of JSON arguments, with the reader's error texts:
// "invalid type: string \"x\", expected a boolean", "invalid value: integer `-1`, expected u32",
// "missing field `wsUrl`".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/json.h"

namespace veko::json_read {

template <typename T>
using R = Result<T, std::string>;

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "map", "sequence".
std::string describe(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);

R<std::string> as_string(const Json& value);
R<bool> as_bool(const Json& value);
R<std::int64_t> as_i64(const Json& value);
R<std::int32_t> as_i32(const Json& value);
R<std::uint64_t> as_u64(const Json& value);
R<std::uint32_t> as_u32(const Json& value);
R<std::uint8_t> as_u8(const Json& value);
R<double> as_f64(const Json& value);
R<std::vector<std::string>> as_string_list(const Json& value);

// Reads one typed value (std::string, bool, the integer types above, double, Json,
// std::vector<std::string>).
template <typename T>
R<T> as(const Json& value);

// Reads the fields of one record from a JSON object. The first failure is kept; later reads are
// skipped, so a record is read with straight-line code and checked once at the end.
class ObjectReader {
public:
    // `type_desc` names the record in the not-an-object error ("struct UpdateSettingsParams").
    ObjectReader(const Json& value, std::string type_desc);

    // A required field: missing (or, except for Json, null) fails with "missing field `key`".
    template <typename T>
    T required(const char* key);
    // An optional field: missing or null gives nullopt.
    template <typename T>
    std::optional<T> optional(const char* key);
    // An optional field with a default when missing or null.
    template <typename T>
    T or_default(const char* key, T fallback) {
        auto v = optional<T>(key);
        return v ? std::move(*v) : std::move(fallback);
    }

    bool ok() const { return !error_; }
    const std::string& error() const { return *error_; }

private:
    const Json* value_;
    std::optional<std::string> error_;
};

}  // namespace veko::json_read
