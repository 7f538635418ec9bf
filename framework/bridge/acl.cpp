/*
 * Decides whether a page in a given window may run a command, and gathers the scope entries that
 * limit what the command may touch. check_command looks the command up in the security tables and
 * tests each grant against the call site. Windows, web views and page origins are compared by the
 * same glob matcher that CommandScope later applies to paths and URLs. The result carries its own
 * copy of the scope entries, so it can be queried without the configuration. Refusal is the
 * default throughout: a call or value that no entry allows is turned down.
 */
#include "bridge/acl.h"

namespace veko::fw {
namespace {

bool match_from(std::string_view p, std::string_view t, bool path_aware) {
    // Patterns are short (a few stars at most), so plain recursion is fine.
    while (!p.empty()) {
        if (p.substr(0, 2) == "**") {
            auto rest = p.substr(2);
            // "**/" also matches no folder at all ("a/**/b" matches "a/b").
            if (path_aware && !rest.empty() && rest.front() == '/' && match_from(rest.substr(1), t, path_aware)) return true;
            // The bound includes t.size(), so the star can also take the whole text and leave an
            // empty rest; "a**" matches "a" and "abc" alike.
            for (std::size_t i = 0; i <= t.size(); ++i) {
                if (match_from(rest, t.substr(i), path_aware)) return true;
            }
            return false;
        }
        if (p.front() == '*') {
            auto rest = p.substr(1);
            for (std::size_t i = 0; i <= t.size(); ++i) {
                if (match_from(rest, t.substr(i), path_aware)) return true;
                if (path_aware && i < t.size() && t[i] == '/') break;
            }
            return false;
        }
        // Stars are handled above, so what remains of the pattern here needs one more character.
        if (t.empty()) return false;
        if (p.front() == '?' ? (path_aware && t.front() == '/') : p.front() != t.front()) return false;
        p.remove_prefix(1);
        t.remove_prefix(1);
    }
    return t.empty();
}

bool grant_matches(const Grant& grant, const CallSite& site) {
    bool context_ok = (grant.local && site.app_origin);
    // Remote URLs are consulted just for pages outside the application; a grant without `local`
    // never applies to the application's own pages, whatever its URLs.
    if (!context_ok && !site.app_origin) {
        for (const auto& url : grant.remote_urls) {
            if (glob_match(url, site.origin)) {
                context_ok = true;
                break;
            }
        }
    }
    if (!context_ok) return false;
    for (const auto& pattern : grant.windows) {
        if (glob_match(pattern, site.window_label)) return true;
    }
    // A match on either label is enough. A grant with both lists empty applies nowhere.
    for (const auto& pattern : grant.webviews) {
        if (glob_match(pattern, site.webview_label)) return true;
    }
    return false;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text, bool path_aware) {
    return match_from(pattern, text, path_aware);
}

bool CommandScope::allows(const char* key, std::string_view value, bool path_aware) const {
    auto matches = [&](const Json& entry) {
        if (!entry.is_object()) return false;
        auto it = entry.find(key);
        return it != entry.end() && it->is_string() && glob_match(it->get_ref<const std::string&>(), value, path_aware);
    };
    // Deny entries are tested first, so one match overrules every allow entry. With no allow
    // entries nothing passes.
    for (const auto& entry : deny) {
        if (matches(entry)) return false;
    }
    for (const auto& entry : allow) {
        if (matches(entry)) return true;
    }
    return false;
}

bool CommandScope::allows_path(const std::filesystem::path& path) const {
    if (path.empty() || !path.is_absolute()) return false;
    auto normal = path.lexically_normal().string();
    // Normalising can leave a trailing slash: "/data/x/.." becomes "/data/", which the pattern
    // "/data" would not match. The root "/" is kept as it is.
    if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return allows("path", normal, true);
}

bool CommandScope::allows_url(std::string_view url) const { return allows("url", url, false); }

std::string acl_refusal(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

bool split_plugin_command(std::string_view command, std::string_view& integration, std::string_view& name) {
    constexpr std::string_view prefix = "plugin:";
    if (command.substr(0, prefix.size()) != prefix) return false;
    auto rest = command.substr(prefix.size());
    auto bar = rest.find('|');
    // Both parts must be non-empty. The first bar separates them, so "plugin:a|b|c" gives "a" and
    // "b|c". The views point into `command`, and on failure the outputs stay untouched.
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return false;
    integration = rest.substr(0, bar);
    name = rest.substr(bar + 1);
    return true;
}

AclDecision check_command(const SecurityConfig& security, std::string_view command, const CallSite& site) {
    AclDecision decision;
    std::string key(command);
    // Denials come before grants, so a matching one refuses the call even when the allowed table
    // also lists the command.
    if (auto denied = security.denied_commands.find(key); denied != security.denied_commands.end()) {
        for (const auto& grant : denied->second) {
            if (grant_matches(grant, site)) {
                decision.error = acl_refusal(command);
                return decision;
            }
        }
    }
    auto allowed = security.allowed_commands.find(key);
    if (allowed == security.allowed_commands.end()) {
        decision.error = acl_refusal(command);
        return decision;
    }
    // The loop doesn't stop at the first match, because the scopes of all matching grants add up.
    // A deny entry from one grant therefore also limits what another allows.
    for (const auto& grant : allowed->second) {
        if (!grant_matches(grant, site)) continue;
        decision.allowed = true;
        if (grant.scope_id) {
            if (auto scope = security.command_scopes.find(*grant.scope_id); scope != security.command_scopes.end()) {
                decision.scope.allow.insert(decision.scope.allow.end(), scope->second.allow.begin(),
                                            scope->second.allow.end());
                decision.scope.deny.insert(decision.scope.deny.end(), scope->second.deny.begin(),
                                           scope->second.deny.end());
            }
        }
    }
    if (!decision.allowed) {
        decision.error = acl_refusal(command);
        return decision;
    }
    std::string_view integration, name;
    if (split_plugin_command(command, integration, name)) {
        // Global entries join only after a grant has matched; they shape the scope but can't
        // permit a command by themselves.
        if (auto global = security.global_scopes.find(std::string(integration)); global != security.global_scopes.end()) {
            decision.scope.allow.insert(decision.scope.allow.end(), global->second.allow.begin(), global->second.allow.end());
            decision.scope.deny.insert(decision.scope.deny.end(), global->second.deny.begin(), global->second.deny.end());
        }
    }
    return decision;
}

}  // namespace veko::fw
