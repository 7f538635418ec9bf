/*
 * Turns a request body into a JSON object and reads typed values out of it. parse_body_object
 * supplies the object, and the readers then look a key up through member, which makes absent and
 * null look alike, and check the JSON type before they convert. Bad input leaves as an ApiError
 * with code 400 that names the field or repeats the parser's description. No state is kept between
 * calls.
 */
#include "api/fields.h"

#include "api/api_error.h"
#include "util/json_text.h"

#include <charconv>

namespace veko::devserver::api {
namespace {

constexpr std::size_t kMaxNesting = 64;

// Wording for the found type in error messages. It follows how a number was written: 5 is an
// integer, but 5.0 is stored as a float and reported as a non-integer number.
std::string type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::string: return "a string";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "an integer";
        case Json::value_t::number_float: return "a non-integer number";
        case Json::value_t::array: return "an array";
        case Json::value_t::object: return "an object";
        default: return "an unsupported value";
    }
}

[[noreturn]] void wrong_type(std::string_view key, const char* expected, const Json& found) {
    throw ApiError(code::kBadRequest, "invalid type for field `" + std::string(key) + "`: expected " + expected +
                                          ", found " + type_name(found));
}

[[noreturn]] void out_of_range(std::string_view key, std::int64_t min, std::int64_t max) {
    throw ApiError(code::kBadRequest, "field `" + std::string(key) + "` must be between " + std::to_string(min) +
                                          " and " + std::to_string(max));
}

// The result points into `object`, so it is good only while that object lives unchanged.
const Json* member(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace

Json parse_body_object(std::string_view body) {
    auto first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return Json::object();
    // Measured on the text before a tree is built: a result of 64 passes, 65 is refused.
    if (json_text::max_nesting(body) > kMaxNesting) {
        throw ApiError(code::kBadRequest, "malformed JSON body: nested deeper than " + std::to_string(kMaxNesting) +
                                              " levels");
    }
    // With exceptions off, a syntax error gives a discarded value instead of a throw.
    Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
        // Parse again for the reader's own description of the fault.
        try {
            auto unused = Json::parse(body);
            (void)unused;
        } catch (const Json::parse_error& e) {
            throw ApiError(code::kBadRequest, std::string("malformed JSON body: ") + e.what());
        }
        throw ApiError(code::kBadRequest, "malformed JSON body");
    }
    if (!parsed.is_object()) {
        throw ApiError(code::kBadRequest, "the request body must be a JSON object, found " + type_name(parsed));
    }
    return parsed;
}

std::string required_string(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value) throw ApiError(code::kBadRequest, "missing field `" + std::string(key) + "`");
    if (!value->is_string()) wrong_type(key, "a string", *value);
    return value->get<std::string>();
}

std::optional<std::string> optional_string(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) wrong_type(key, "a string", *value);
    return value->get<std::string>();
}

std::optional<bool> optional_bool(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value) return std::nullopt;
    if (!value->is_boolean()) wrong_type(key, "a boolean", *value);
    return value->get<bool>();
}

std::optional<std::int64_t> optional_int(const Json& object, std::string_view key, std::int64_t min,
                                         std::int64_t max) {
    const Json* value = member(object, key);
    if (!value) return std::nullopt;
    std::int64_t n;
    // The parser stores non-negative numbers as unsigned. They are compared with max before the
    // cast, because a value above INT64_MAX, such as 9223372036854775808, would turn negative in
    // an int64.
    if (value->is_number_unsigned()) {
        auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(max)) out_of_range(key, min, max);
        n = static_cast<std::int64_t>(u);
    } else if (value->is_number_integer()) {
        n = value->get<std::int64_t>();
    } else {
        wrong_type(key, "an integer", *value);
    }
    if (n < min || n > max) out_of_range(key, min, max);
    return n;
}

std::optional<std::int64_t> optional_id(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value) return std::nullopt;
    // True for signed and unsigned integers alike, so a JSON number gets optional_int's range
    // check and -1 is refused there.
    if (value->is_number_integer()) return optional_int(object, key, 0, INT64_MAX);
    if (!value->is_string()) wrong_type(key, "an id (a string of digits)", *value);
    const auto& text = value->get_ref<const std::string&>();
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first character that doesn't fit and accepts a leading minus, so a
    // parsed number alone isn't enough: "12a" gives 12 but leaves end before the a, "-5" parses
    // whole and falls to n < 0, and digits past INT64_MAX set ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) {
        throw ApiError(code::kBadRequest, "field `" + std::string(key) + "` must be an id made of digits, found \"" +
                                              text + "\"");
    }
    return n;
}

}  // namespace veko::devserver::api
