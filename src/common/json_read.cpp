/*
 * Converts JSON values to C++ types strictly and words each refusal as an error text. The
 * single-value readers check type and range and return a result. ObjectReader picks one of them by
 * type through as<T>, looks up fields by key and holds on to the first error: once it is set,
 * later reads return empty values without looking at the object.
 */
#include "common/json_read.h"

#include <fmt/format.h>

#include <limits>

namespace veko::json_read {

std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
        case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
        // Dumping the text as JSON adds the quotes and escapes, so quotes or line breaks within
        // the string stay readable in the message.
        case Json::value_t::string: return "string " + Json(value.get<std::string>()).dump();
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "bytes";
    }
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

R<std::string> as_string(const Json& value) {
    if (!value.is_string()) return unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

R<bool> as_bool(const Json& value) {
    if (!value.is_boolean()) return unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

namespace {

template <typename T>
R<T> as_integer(const Json& value, std::string_view name) {
    // Tested first because is_number_integer() is also true for unsigned values, and reading one
    // above the int64 maximum as signed would change it.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        // For example, 300 read as u8 exceeds 255 and gives "invalid value: integer `300`,
        // expected u8".
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return unexpected(fmt::format("invalid value: integer `{}`, expected {}", v, name));
        return static_cast<T>(v);
    }
    // The parser stores only negative numbers as signed, but values built in code from a signed
    // integer arrive here too, so the upper bound is checked as well.
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            // Has to come before the cast below: -1 would turn into the largest uint64 and pass
            // the range check for u64.
            if (v < 0) return unexpected(fmt::format("invalid value: integer `{}`, expected {}", v, name));
            if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return unexpected(fmt::format("invalid value: integer `{}`, expected {}", v, name));
        } else {
            if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                return unexpected(fmt::format("invalid value: integer `{}`, expected {}", v, name));
        }
        return static_cast<T>(v);
    }
    // Floating point numbers end here even when they are whole, as do strings of digits; nothing
    // is rounded or parsed.
    return unexpected(invalid_type(value, name));
}

}  // namespace

R<std::int64_t> as_i64(const Json& value) { return as_integer<std::int64_t>(value, "i64"); }
R<std::int32_t> as_i32(const Json& value) { return as_integer<std::int32_t>(value, "i32"); }
R<std::uint64_t> as_u64(const Json& value) { return as_integer<std::uint64_t>(value, "u64"); }
R<std::uint32_t> as_u32(const Json& value) { return as_integer<std::uint32_t>(value, "u32"); }
R<std::uint8_t> as_u8(const Json& value) { return as_integer<std::uint8_t>(value, "u8"); }

R<double> as_f64(const Json& value) {
    // Integers are accepted too and converted; those beyond 2^53 may lose precision.
    if (!value.is_number()) return unexpected(invalid_type(value, "f64"));
    return value.get<double>();
}

R<std::vector<std::string>> as_string_list(const Json& value) {
    if (!value.is_array()) return unexpected(invalid_type(value, "a sequence"));
    std::vector<std::string> out;
    out.reserve(value.size());
    // The first element that is not a string fails the whole list. The error describes that
    // element but not its position.
    for (const auto& item : value) {
        auto s = as_string(item);
        if (!s) return unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

// These specialisations map each type to its reader. They must stand before the explicit
// instantiations further down, which use them.
template <>
R<std::string> as<std::string>(const Json& v) { return as_string(v); }
template <>
R<bool> as<bool>(const Json& v) { return as_bool(v); }
template <>
R<std::int64_t> as<std::int64_t>(const Json& v) { return as_i64(v); }
template <>
R<std::int32_t> as<std::int32_t>(const Json& v) { return as_i32(v); }
template <>
R<std::uint64_t> as<std::uint64_t>(const Json& v) { return as_u64(v); }
template <>
R<std::uint32_t> as<std::uint32_t>(const Json& v) { return as_u32(v); }
template <>
R<std::uint8_t> as<std::uint8_t>(const Json& v) { return as_u8(v); }
template <>
R<double> as<double>(const Json& v) { return as_f64(v); }
// Takes a copy of the value whatever its type, so it cannot fail.
template <>
R<Json> as<Json>(const Json& v) { return v; }
template <>
R<std::vector<std::string>> as<std::vector<std::string>>(const Json& v) { return as_string_list(v); }

// Only the address of the value is kept, so it must outlive the reader; a temporary must not be
// passed if the reader is used after that statement.
ObjectReader::ObjectReader(const Json& value, std::string type_desc) : value_(&value) {
    if (!value.is_object()) error_ = invalid_type(value, type_desc);
}

template <typename T>
T ObjectReader::required(const char* key) {
    if (error_) return T{};
    auto it = value_->find(key);
    // A null counts as missing, except when T is Json: then null is itself a value and is
    // returned.
    if (it == value_->end() || (it->is_null() && !std::is_same_v<T, Json>)) {
        error_ = fmt::format("missing field `{}`", key);
        return T{};
    }
    auto v = as<T>(*it);
    if (!v) {
        // The text comes from the value's reader and does not name the key.
        error_ = v.error();
        return T{};
    }
    return std::move(*v);
}

template <typename T>
std::optional<T> ObjectReader::optional(const char* key) {
    if (error_) return std::nullopt;
    auto it = value_->find(key);
    // An absent key and a null give nullopt without an error, for Json as well, unlike in
    // required().
    if (it == value_->end() || it->is_null()) return std::nullopt;
    auto v = as<T>(*it);
    if (!v) {
        // A value of the wrong type also returns nullopt but sets the error, so the result alone
        // does not tell it from an absent field.
        error_ = v.error();
        return std::nullopt;
    }
    return std::move(*v);
}

// The template bodies are in this source file, so other files can link only to the types listed
// below. A type whose name contains a comma would be split into two macro arguments and needs an
// alias.
#define VEKO_JSON_READ_INSTANTIATE(T)                          \
    template T ObjectReader::required<T>(const char*);         \
    template std::optional<T> ObjectReader::optional<T>(const char*);
VEKO_JSON_READ_INSTANTIATE(std::string)
VEKO_JSON_READ_INSTANTIATE(bool)
VEKO_JSON_READ_INSTANTIATE(std::int64_t)
VEKO_JSON_READ_INSTANTIATE(std::int32_t)
VEKO_JSON_READ_INSTANTIATE(std::uint64_t)
VEKO_JSON_READ_INSTANTIATE(std::uint32_t)
VEKO_JSON_READ_INSTANTIATE(std::uint8_t)
VEKO_JSON_READ_INSTANTIATE(double)
VEKO_JSON_READ_INSTANTIATE(Json)
VEKO_JSON_READ_INSTANTIATE(std::vector<std::string>)
#undef VEKO_JSON_READ_INSTANTIATE

}  // namespace veko::json_read
