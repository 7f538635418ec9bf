#pragma once
// The ".env" file applied to the process environment at start.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veko::env_file {

struct Entry {
    std::string key;
    std::string value;
};

enum class LineKind { Skip, Entry, Malformed };

struct ParsedLine {
    LineKind kind = LineKind::Skip;
    Entry entry;
};

// Parses one line. `lookup` resolves "$NAME" and "${NAME}" in unquoted and double-quoted values
// (an unknown name becomes empty); single-quoted values are taken literally.
ParsedLine parse_line(std::string_view line, const std::function<std::optional<std::string>(const std::string&)>& lookup);

// Whether a key is one the program's settings read ("APP_" in any case); no other key is applied,
// so the file cannot reach the loader, the toolkit or the media framework.
bool is_setting_key(std::string_view key);

// The nearest ".env" regular file in `start` or its parents, up to and including `stop` (the
// user's home folder; empty: the root). A file not owned by this user, or that others can change
// (it or its folder writable by group or others), is passed over. Nullopt when none is found or a
// lookup fails with anything but "not found".
std::optional<std::filesystem::path> find(const std::filesystem::path& start, const std::filesystem::path& stop = {});

// Applies the file's setting keys line by line: a variable already set to valid UTF-8 keeps its
// value. The first malformed line (or a read error) ends the reading; the lines before it stay
// applied.
void apply(const std::filesystem::path& file);

// Finds the file from the working directory and applies it; never reports a failure.
void load_from_working_directory();

}  // namespace veko::env_file
