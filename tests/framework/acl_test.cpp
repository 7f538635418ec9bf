/*
 * Checks the access rules from the pattern up: the glob matcher, the decision check_command takes
 * for a command, window and origin, the path and URL scopes carried by that decision, and the
 * splitting of plugin command names. The command tests share the table built by config(), where a
 * grant's number points into command_scopes and the opener's addresses sit in a global scope under
 * the integration's name. A test asks for a decision first and then puts concrete paths or
 * addresses to its scope.
 */
#include <gtest/gtest.h>

#include "bridge/acl.h"

using namespace veko;
using fw::CallSite;

namespace {

struct GlobCase {
    const char* pattern;
    const char* text;
    // With this set, `*` and `?` stop at a slash and `**` is needed to cross one. Without it a
    // single `*` runs over slashes too.
    bool path_aware;
    bool expected;
};

TEST(Glob, Matches) {
    const GlobCase cases[] = {GlobCase{"*", "home", false, true}, GlobCase{"*", "", false, true},
                      GlobCase{"modal-*", "modal-invite", false, true}, GlobCase{"modal-*", "home", false, false},
                      GlobCase{"home", "Home", false, false}, GlobCase{"**", "/etc/passwd", true, true},
                      GlobCase{"/tmp/*", "/tmp/a", true, true}, GlobCase{"/tmp/*", "/tmp/a/b", true, false},
                      GlobCase{"/tmp/**", "/tmp/a/b", true, true}, GlobCase{"/a/**/b", "/a/b", true, true},
                      GlobCase{"/a/?", "/a/x", true, true}, GlobCase{"/a?b", "/a/b", true, false},
                      GlobCase{"http://**", "http://127.0.0.1:36677/cb", false, true},
                      GlobCase{"https://*:*", "https://h:8443/x", false, true},
                      GlobCase{"https://*:*", "https://h/x", false, false},
                      GlobCase{"mailto:*", "mailto:a@b.c", false, true},
                      GlobCase{"https://*", "http://x", false, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(fw::glob_match(c.pattern, c.text, c.path_aware), c.expected) << c.pattern << " vs " << c.text;
    }
}

// Without a number the grant brings no scope entries of its own; with one, its entries are looked
// up in command_scopes.
fw::Grant grant(std::vector<std::string> windows, std::optional<std::uint32_t> scope = std::nullopt) {
    fw::Grant g;
    g.windows = std::move(windows);
    g.scope_id = scope;
    return g;
}

fw::SecurityConfig config() {
    fw::SecurityConfig s;
    s.allowed_commands["plugin:window|set_size"] = {grant({"*"})};
    s.allowed_commands["plugin:fs|read_file"] = {grant({"*"}, 5)};
    s.allowed_commands["plugin:fs|copy_file"] = {grant({"*"}, 2), grant({"*"}, 6)};
    s.allowed_commands["plugin:shell|execute"] = {grant({"*"}, 1)};
    s.allowed_commands["plugin:dialog|open"] = {grant({"home", "modal-*"})};
    s.allowed_commands["plugin:opener|open_url"] = {grant({"*"})};
    fw::Grant remote = grant({"*"});
    // A grant with `local` off serves the listed remote origins and not the program's own page,
    // which the remote_grant_local_page case relies on.
    remote.local = false;
    remote.remote_urls = {"https://trusted.example"};
    s.allowed_commands["plugin:os|platform"] = {remote};
    // The command is denied here and allowed on the next line, so a refusal shows that the denial
    // wins and not that the command is absent.
    s.denied_commands["plugin:fs|remove"] = {grant({"*"})};
    s.allowed_commands["plugin:fs|remove"] = {grant({"*"}, 2)};
    // An entry that exists but is empty: the command passes the check, yet no path or address is
    // in its scope.
    s.command_scopes[1] = {};
    s.command_scopes[2].allow = {Json{{"path", "/data/**"}}};
    s.command_scopes[2].deny = {Json{{"path", "/data/secret/**"}}};
    s.command_scopes[5].allow = {Json{{"path", "**"}}};
    s.command_scopes[6].allow = {Json{{"path", "/tmp/**"}}};
    s.global_scopes["opener"].allow = {Json{{"url", "https://*"}}, Json{{"url", "mailto:*"}}};
    return s;
}

struct AclCase {
    const char* name;
    const char* command;
    const char* window;
    bool app_origin;
    const char* origin;
    bool allowed;
};

TEST(Acl, AllowedAndRefusedCommands) {
    const AclCase cases[] = {
        AclCase{"granted_every_window", "plugin:window|set_size", "home", true, "veko://localhost", true},
        AclCase{"run_time_window_same_rights", "plugin:window|set_size", "imageViewer", true, "veko://localhost", true},
        AclCase{"not_in_table", "plugin:window|set_title", "home", true, "veko://localhost", false},
        AclCase{"unknown_integration", "plugin:upload|upload", "home", true, "veko://localhost", false},
        AclCase{"window_pattern_match", "plugin:dialog|open", "modal-invite", true, "veko://localhost", true},
        AclCase{"window_pattern_miss", "plugin:dialog|open", "tray", true, "veko://localhost", false},
        AclCase{"local_grant_remote_page", "plugin:window|set_size", "home", false, "https://evil.example", false},
        AclCase{"remote_grant_matching_origin", "plugin:os|platform", "home", false, "https://trusted.example", true},
        AclCase{"remote_grant_local_page", "plugin:os|platform", "home", true, "veko://localhost", false},
        AclCase{"denied_wins", "plugin:fs|remove", "home", true, "veko://localhost", false},
        AclCase{"case_matters", "plugin:Window|set_size", "home", true, "veko://localhost", false}};
    for (const auto& c : cases) {
        auto decision = fw::check_command(config(), c.command, CallSite{c.window, c.window, c.app_origin, c.origin});
        EXPECT_EQ(decision.allowed, c.allowed) << c.name;
        // The refusal text is the same for a missing command, a wrong window, a foreign origin and
        // a denial, so the case name is what tells them apart in a failure.
        if (!c.allowed) {
            EXPECT_EQ(decision.error, std::string("Command ") + c.command + " not allowed by ACL") << c.name;
        } else {
            EXPECT_TRUE(decision.error.empty()) << c.name;
        }
    }
}

TEST(AclScopes, GrantsOfTheCommandAndTheGlobalScopeDecide) {
    auto s = config();
    auto site = CallSite{"home", "home", true, "veko://localhost"};

    auto read = fw::check_command(s, "plugin:fs|read_file", site);
    EXPECT_TRUE(read.scope.allows_path("/etc/hostname"));
    // Scope 5 holds `**`, the widest pattern of the table, and still admits neither a relative
    // path nor an empty one.
    EXPECT_FALSE(read.scope.allows_path("relative/file")) << "a relative path is never in scope";
    EXPECT_FALSE(read.scope.allows_path(""));

    // copy_file holds two grants: either scope admits a path.
    auto copy = fw::check_command(s, "plugin:fs|copy_file", site);
    EXPECT_TRUE(copy.scope.allows_path("/data/a.txt"));
    EXPECT_TRUE(copy.scope.allows_path("/tmp/b.txt"));
    EXPECT_FALSE(copy.scope.allows_path("/etc/passwd"));
    EXPECT_FALSE(copy.scope.allows_path("/data/secret/key")) << "deny entries win";
    EXPECT_FALSE(copy.scope.allows_path("/data/../etc/passwd")) << "a traversal leaves the allowed folder";
    EXPECT_FALSE(copy.scope.allows_path("/data/x/../secret/key"));

    // shell execute: allowed command, empty scope, so no program may run.
    auto exec = fw::check_command(s, "plugin:shell|execute", site);
    EXPECT_TRUE(exec.allowed);
    EXPECT_FALSE(exec.scope.allows_path("/bin/sh"));
    EXPECT_FALSE(exec.scope.allows_url("https://x"));

    // The grant of open_url has no number; the addresses come from the global scope stored under
    // `opener`.
    auto open = fw::check_command(s, "plugin:opener|open_url", site);
    EXPECT_TRUE(open.scope.allows_url("https://example.org/page"));
    EXPECT_TRUE(open.scope.allows_url("mailto:someone@example.org"));
    EXPECT_FALSE(open.scope.allows_url("file:///etc/passwd"));
}

TEST(AclNames, SplitsPluginCommands) {
    std::string_view integration, name;
    EXPECT_TRUE(fw::split_plugin_command("plugin:clipboard-manager|read_text", integration, name));
    EXPECT_EQ(integration, "clipboard-manager");
    EXPECT_EQ(name, "read_text");
    // In turn: no bar, an empty integration, an empty name, no prefix, and a prefix that is one
    // letter off.
    for (const char* bad : {"plugin:fs", "plugin:|x", "plugin:fs|", "fs|read_file", "plugins:fs|x"}) {
        EXPECT_FALSE(fw::split_plugin_command(bad, integration, name)) << bad;
    }
}

}  // namespace
