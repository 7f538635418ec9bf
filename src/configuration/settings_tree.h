#pragma once
// The untyped settings tree that the layered loading builds: each settings file and the APP_
// environment variables become trees that are merged key by key before the record is read.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace veko::settings_tree {

// One value of the tree. Every leaf keeps the text it will have as a setting, and where it came
// from (a file path or "the environment"), for error texts.
struct Node {
    enum class Kind { Null, String, Integer, Float, Boolean, List, Map };

    Kind kind = Kind::Null;
    std::string text;                // String, Integer, Float, Boolean: the value as text
    std::vector<Node> items;         // List: the elements; Map: the values, parallel to `keys`
    std::vector<std::string> keys;   // Map: the keys
    std::string origin;

    static Node map(std::string origin);
    static Node string(std::string text, std::string origin);

    bool is_scalar() const {
        return kind == Kind::String || kind == Kind::Integer || kind == Kind::Float || kind == Kind::Boolean;
    }
    // Map member by exact key, or nullptr.
    const Node* find(std::string_view key) const;
    Node* find(std::string_view key);
    // Map member, added as null when missing.
    Node& member(const std::string& key);
};

inline constexpr std::string_view kEnvironmentOrigin = "the environment";

// `text` in double quotation marks, with a double quotation mark or a backslash inside preceded by
// a backslash; bytes that are not UTF-8 are written as \xNN.
std::string quoted(std::string_view text);

// How a value is named in "invalid type" texts: "string \"x\"", "integer `5`", "floating point
// `1.5`", "boolean `true`", "unit value", "sequence", "map".
std::string describe(const Node& node);

// Finds the file for `name` (exactly that name with a "yaml" or "yml" extension, else the name with
// ".yaml", else with ".yml") and reads it as one YAML document whose top level is a map.
Result<Node, std::string> load_file(const std::filesystem::path& name);

// A later source wins key by key: maps merge recursively, anything else replaces the earlier value.
void merge(Node& into, Node incoming);

// Applies every variable named APP_<path> (prefix compared without case; "__" separates nesting
// levels) from `environment` ("NAME=VALUE" entries, as in environ) as a text value. A name that is
// not UTF-8 is skipped; a value that is not UTF-8 fails the load.
Result<void, std::string> apply_environment(Node& tree, const char* const* environment);

}  // namespace veko::settings_tree
