#pragma once
// Markdown files shown as HTML: a file named by the page, or the README in the page's language,
// looked up in a fixed list of base directories and rendered with tables, footnotes,
// strikethrough, task lists and heading attributes. Local images under the file's folder are
// carried inside the page as data URIs. Raw HTML is shown as text, and links or images with a
// scheme that could run code lose their address.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "command/command_result.h"
#include "core/app_handle.h"

namespace veko {

// Where markdown files are looked up: the parent of the folder that held the native project at
// build time, and the application's resource and configuration directories where they resolve.
struct MarkdownDirs {
    std::filesystem::path build_base;
    std::optional<std::filesystem::path> resource;
    std::optional<std::filesystem::path> config;
};
MarkdownDirs markdown_dirs(const fw::AppHandle& app);

// An image source as the page gets it: http(s), data and asset sources stay; any other names a
// file (relative to `image_base`, or absolute) that becomes a data URI when it lies under
// `image_base` and can be read; otherwise the source stays.
std::string rewrite_markdown_image_src(std::string_view src, const std::filesystem::path& image_base);

// The HTML of a markdown text whose local images are looked up from `image_base`.
std::string render_markdown(std::string_view markdown, const std::filesystem::path& image_base);

// The bodies of the two commands, on given directories. The error is the page's text.
Result<std::string, std::string> markdown_file_html(const MarkdownDirs& dirs, const std::string& file_path);
Result<std::string, std::string> readme_html(const MarkdownDirs& dirs, const std::string& language);

CommandResult parse_markdown(const std::string& file_path, fw::AppHandle& app);
CommandResult get_readme_html(const std::string& language, fw::AppHandle& app);

}  // namespace veko
