#pragma once
// Parsing JSON text while noting keys given twice in one object, which a parsed value can no
// longer show (the last one silently wins). Records read from the server refuse such a key in the
// record itself, while whatever an unknown key holds is skipped unseen.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace veko::json_dup
