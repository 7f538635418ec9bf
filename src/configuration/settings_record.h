#pragma once
// Reading the typed `Settings` record out of the merged settings tree.

#include <string>
#include <string_view>

#include "common/result.h"
#include "configuration/settings.h"
#include "configuration/settings_tree.h"

namespace veko::settings_record {

// "missing configuration field \"<path>\"".
std::string missing_field(std::string_view key_path);

// A text setting: a string as it is; an integer, float or boolean as its text. Null, a list or a
// map fails with the invalid-type text naming `key_path` and where the value came from.
Result<std::string, std::string> text_value(const settings_tree::Node& node, const std::string& key_path);

// The first wrong value ends the read; then the first missing required section or key, in
// declaration order, is reported. Unknown keys are ignored.
Result<Settings, std::string> read_settings(const settings_tree::Node& tree);

}  // namespace veko::settings_record
