#pragma once
// Handing addresses and local files to the desktop's default handlers, for the opener and shell
// integrations. Only web, e-mail and telephone addresses and local paths are opened; a file that
// could run as a program (a desktop entry, a script, an executable) is shown in its folder instead.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veko::fw::opener {

enum class TargetKind { Address, Path };

struct Target {
    TargetKind kind;
    std::string address;          // for an address
    std::filesystem::path path;   // for a path
};

// Reads what a page asks to open: an http, https, mailto or tel address, or an absolute local path
// (also as a file:// URL). A mailto address loses its "attach"/"attachment" parameters. nullopt with
// `error` set for anything else.
std::optional<Target> classify(std::string_view text, std::string& error);

// Whether opening the file could run it: a desktop entry or another launcher type (.jnlp, ...), a
// script (by name or by a "#!" first line), a program (ELF or Windows), or a regular file with an
// execute bit.
bool could_run(const std::filesystem::path& path);

// Opens with the default handler. A path that could run is revealed instead. An error text on
// failure.
std::optional<std::string> open(const Target& target);

// Shows the items selected in the file manager (org.freedesktop.FileManager1 on the session bus);
// without one, opens the folder of the first item. An error text on failure.
std::optional<std::string> reveal(const std::vector<std::filesystem::path>& paths);

}  // namespace veko::fw::opener
