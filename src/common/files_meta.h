#pragma once
// What the web application asks about files before it shows or sends them: names, extensions and
// MIME types read from the path text, and whether a local file is there.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/command_result.h"

namespace veko::files_meta {

// The last component of `path` read as a file path, trailing "/" and "." components not counted;
// nullopt when it is "..", when there is none (empty path, bare root) or when it is not UTF-8.
std::optional<std::string> file_name(std::string_view path);

// The text after the last "." of a file name; empty when there is none, when the only "." is the
// first character (".profile"), or when the name ends with ".".
std::string extension(std::string_view name);

// The MIME type of an extension, letter case ignored; "application/octet-stream" when unknown or
// empty.
std::string mime_type(std::string_view extension);

// Whether `entry` begins with "http://" or "https://" (case-sensitive).
bool is_web_address(std::string_view entry);

// One FileMeta record: {name, path, file_type, mime_type, exists}, keys in that order.
OrderedJson describe(const std::string& entry);

// get_files_meta: one record per entry, in order. Never fails.
CommandResult get_files_meta(const std::vector<std::string>& files_path);

}  // namespace veko::files_meta
