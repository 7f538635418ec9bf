#pragma once
// What the program itself adds to the file-system scope at run time, beside the scopes of the
// security configuration: a path passes when either allows it and neither forbids it.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/acl.h"

namespace veko::fw {

class FsScope {
public:
    void allow(std::string pattern);
    void forbid(std::string pattern);

    // Allows a folder and what is directly inside it, or (recursive) everything below it. A
    // relative folder is added as written and, when it exists below the working directory, also
    // by its absolute path. An error text when the folder cannot be named.
    std::optional<std::string> allow_directory(const std::filesystem::path& dir, bool recursive);

    // The call's scope with these entries added.
    CommandScope merged(const CommandScope& call_scope) const;

    std::vector<std::string> allowed() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> allow_;
    std::vector<std::string> forbid_;
};

}  // namespace veko::fw
