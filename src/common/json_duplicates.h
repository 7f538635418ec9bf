#pragma once
// Parsing JSON text while noting keys given twice in one object, which a parsed value can no
// longer show (the last one silently wins). Records read from the server refuse such a key in the
// record itself, while whatever an unknown key holds is skipped unseen.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_read.h"
#include "common/result.h"
#include "core/json.h"

namespace veko::json_dup {

// A key given twice: the JSON pointer of the object that holds it ("" for the top-level value,
// "/data/0" for the first element of its "data" list) and the key.
struct DuplicateKey {
    std::string object;
    std::string key;

    bool operator==(const DuplicateKey&) const = default;
};
using DuplicateKeys = std::vector<DuplicateKey>;

// Parses like the library's own parser; objects nested deeper than `max_depth` containers (1: the
// top-level object only) are not looked at. The error is the parser's text without its tag.
Result<Json, std::string> parse(std::string_view text, DuplicateKeys& duplicates,
                                std::size_t max_depth = std::numeric_limits<std::size_t>::max());

// The duplicate held by the object at `pointer`, if any.
const DuplicateKey* find(const DuplicateKeys& duplicates, std::string_view pointer);

// The duplicates below `prefix` (a pointer), with their pointers made relative to it.
DuplicateKeys below(const DuplicateKeys& duplicates, std::string_view prefix);

// "duplicate field `key`", the reader's text.
std::string duplicate_text(const DuplicateKey& duplicate);

// A list read element by element with `read` (Json -> Result<T, std::string>). An element that
// holds a key given twice (its pointer is `pointer` + "/" + its index) fails the list like an
// unreadable one.
template <typename T, typename Read>
Result<std::vector<T>, std::string> read_list(const Json& value, const DuplicateKeys& duplicates,
                                              std::string_view pointer, Read read) {
    if (!value.is_array()) return unexpected(json_read::invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        if (!duplicates.empty()) {
            if (auto dup = json_dup::find(duplicates, std::string(pointer) + "/" + std::to_string(out.size())))
                return unexpected(json_dup::duplicate_text(*dup));
        }
        auto one = read(item);
        if (!one) return unexpected(std::move(one).error());
        out.push_back(std::move(*one));
    }
    return out;
}

}  // namespace veko::json_dup
