#pragma once
// The permission check of "plugin:" commands: a command runs only when the allowed table grants it
// to the calling window and page, and the grants that matched decide the scope of what it may touch.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_context.h"

namespace veko::fw {

// Glob match. `path_aware`: "*" and "?" stop at "/", "**" crosses it (file paths); otherwise every
// wildcard matches any character (window labels, URLs).
bool glob_match(std::string_view pattern, std::string_view text, bool path_aware = false);

// The allow and deny entries that apply to one call: those of the grants that matched, plus the
// integration's global scope.
class CommandScope {
public:
    std::vector<Json> allow;
    std::vector<Json> deny;

    // Entries {"path": glob}. The path is made lexically normal first ("a/../b" is "b"), so a
    // traversal cannot leave an allowed folder; an empty or relative path is never allowed.
    bool allows_path(const std::filesystem::path& path) const;
    // Entries {"url": glob}.
    bool allows_url(std::string_view url) const;

private:
    bool allows(const char* key, std::string_view value, bool path_aware) const;
};

struct CallSite {
    std::string_view window_label;
    std::string_view webview_label;
    bool app_origin = false;      // the page belongs to the application's own pages
    std::string_view origin;      // the page's origin, for remote grants
};

struct AclDecision {
    bool allowed = false;
    std::string error;  // the refusal text when not allowed
    CommandScope scope;
};

// Checks "plugin:<integration>|<command>" against the security configuration.
AclDecision check_command(const SecurityConfig& security, std::string_view command, const CallSite& site);

// "Command <name> not allowed by ACL".
std::string acl_refusal(std::string_view command);

// Splits "plugin:<integration>|<command>"; false for any other form.
bool split_plugin_command(std::string_view command, std::string_view& integration, std::string_view& name);

}  // namespace veko::fw
