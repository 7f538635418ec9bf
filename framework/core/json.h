#pragma once
#include <nlohmann/json.hpp>

namespace veko {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
}  // namespace veko
