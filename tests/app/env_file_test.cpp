/*
 * Checks how the text of a ".env" file becomes environment variables. A line parses to an entry, a
 * skip or a malformed mark; a search climbs from a folder through its parents to pick the file;
 * applying that file sets the variables it allows. The process environment is shared state, so
 * tests that apply a file first put the names they check into a known state with ScopedEnv. Files
 * are written into a TempDir before the search or the apply runs.
 */
#include "env_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.h"

using namespace veko;
using veko::testsupport::ScopedEnv;
using veko::testsupport::TempDir;

namespace {
// Stands in for the environment with a single known name, so the expected values do not depend on
// the machine. The empty answer for other names is what makes G=$UNKNOWN_NAME expand to nothing.
std::optional<std::string> lookup(const std::string& name) {
    if (name == "HOME_DIR") return std::string("/home/u");
    return std::nullopt;
}
}  // namespace

TEST(EnvFileLine, Grammar) {
    using K = env_file::LineKind;
    // Quoting decides what happens to a value. Single quotes keep $HOME_DIR as written; double
    // quotes turn \n into a line break and expand the name. Unquoted text is expanded, trimmed and
    // cut at " #", so "value # trailing" gives "value". After a closing quote only a comment may
    // follow, which makes K='x' junk malformed.
    struct Case {
        const char* line;
        K kind;
        const char* key;
        const char* value;
    } cases[] = {
        {"", K::Skip, "", ""},
        {"   # comment", K::Skip, "", ""},
        {"A=1", K::Entry, "A", "1"},
        {"export B=two", K::Entry, "B", "two"},
        {"a.b_c9=x", K::Entry, "a.b_c9", "x"},
        {"_X = spaced value  ", K::Entry, "_X", "spaced value"},
        {"C=", K::Entry, "C", ""},
        {"D='lit $HOME_DIR'", K::Entry, "D", "lit $HOME_DIR"},
        {"E=\"q\\n$HOME_DIR\"", K::Entry, "E", "q\n/home/u"},
        {"F=${HOME_DIR}/x", K::Entry, "F", "/home/u/x"},
        {"G=$UNKNOWN_NAME", K::Entry, "G", ""},
        {"H=value # trailing", K::Entry, "H", "value"},
        {"I=\"x\" # c", K::Entry, "I", "x"},
        {"9A=1", K::Malformed, "", ""},
        {"NOEQUALS", K::Malformed, "", ""},
        {"J=\"unterminated", K::Malformed, "", ""},
        {"K='x' junk", K::Malformed, "", ""},
    };
    for (const auto& c : cases) {
        auto parsed = env_file::parse_line(c.line, lookup);
        EXPECT_EQ(parsed.kind, c.kind) << c.line;
        // Key and value are compared for entries alone; the empty strings in the other rows are
        // fillers.
        if (c.kind == K::Entry) {
            EXPECT_EQ(parsed.entry.key, c.key) << c.line;
            EXPECT_EQ(parsed.entry.value, c.value) << c.line;
        }
    }
}

TEST(EnvFile, ParentLookupMalformedLineAndExistingVariables) {
    TempDir root;
    // Neither a nor b gets a file, so the search has to climb two levels to reach the root.
    auto child = root / "a" / "b";
    std::filesystem::create_directories(child);
    {
        // The stream is a temporary, closed at the end of the statement, so the text is on disk
        // before it is read. The third line has no "=" and is therefore malformed.
        std::ofstream(root / ".env") << "APP_T_ONE=1\nAPP_T_SET=from_file\nAPP_T_BAD line\nAPP_T_AFTER=3\n";
    }
    EXPECT_EQ(env_file::find(child), root / ".env");

    ScopedEnv one("APP_T_ONE", nullptr);
    ScopedEnv set("APP_T_SET", "already");
    ScopedEnv after("APP_T_AFTER", nullptr);
    // Applying stops at the malformed line: APP_T_ONE before it is set, APP_T_AFTER behind it is
    // not.
    env_file::apply(*env_file::find(child));
    EXPECT_STREQ(std::getenv("APP_T_ONE"), "1");
    // A variable that already has a value wins over the file.
    EXPECT_STREQ(std::getenv("APP_T_SET"), "already");
    EXPECT_EQ(std::getenv("APP_T_AFTER"), nullptr);
}

TEST(EnvFile, InvalidUtf8ExistingValueIsReplaced) {
    TempDir root;
    { std::ofstream(root / ".env") << "APP_T_BIN=clean\n"; }
    // The bytes 0xff and 0xfe cannot occur in UTF-8. A value that is not valid text counts as
    // unset, so the file's value replaces it.
    ScopedEnv bin("APP_T_BIN", "\xff\xfe");
    env_file::apply(root / ".env");
    EXPECT_STREQ(std::getenv("APP_T_BIN"), "clean");
}

TEST(EnvFile, NoFileAnywhere) {
    TempDir root;
    // The temp folder's parents may hold a ".env" on some machines; only assert the child lookup
    // finds the nearest one when present.
    { std::ofstream(root / ".env") << "X=1\n"; }
    std::filesystem::remove(root / ".env");
    auto found = env_file::find(root.path());
    // Both outcomes are accepted, no file at all or one from a parent, as long as it is not the
    // removed file.
    if (found) {
        EXPECT_NE(found->parent_path(), root.path());
    }
}

// A file planted above the working folder: loader and toolkit variables never reach the
// environment, only the program's own settings do.
TEST(EnvFile, OnlySettingKeysAreApplied) {
    TempDir root;
    {
        // The lower-case app_t_lower is applied like APP_T_KEPT, while APP_ with nothing after it
        // is refused.
        std::ofstream(root / ".env") << "LD_PRELOAD=/tmp/evil.so\nGTK_MODULES=evil\nGST_PLUGIN_PATH=/tmp/evil\n"
                                        "app_t_lower=low\nAPP_T_KEPT=yes\nAPP_=bare\n";
    }
    // Cleared first, because a value inherited from the test run would make the null checks below
    // fail.
    ScopedEnv preload("LD_PRELOAD", nullptr), gtk("GTK_MODULES", nullptr), gst("GST_PLUGIN_PATH", nullptr);
    ScopedEnv lower("app_t_lower", nullptr), kept("APP_T_KEPT", nullptr), bare("APP_", nullptr);
    env_file::apply(root / ".env");
    EXPECT_EQ(std::getenv("LD_PRELOAD"), nullptr);
    EXPECT_EQ(std::getenv("GTK_MODULES"), nullptr);
    EXPECT_EQ(std::getenv("GST_PLUGIN_PATH"), nullptr);
    EXPECT_EQ(std::getenv("APP_"), nullptr);
    EXPECT_STREQ(std::getenv("app_t_lower"), "low");
    EXPECT_STREQ(std::getenv("APP_T_KEPT"), "yes");
}

// The search ends at the home folder and passes over files others could have written.
TEST(EnvFile, SearchStopsAtHomeAndSkipsFilesOthersCanWrite) {
    // The folders nest as home/work/shared/project, and the steps build on each other: files and
    // modes set early stay in force for the later searches.
    TempDir root;
    auto home = root / "home";
    auto work = home / "work";
    auto shared = work / "shared";
    auto project = shared / "project";
    std::filesystem::create_directories(project);
    { std::ofstream(root / ".env") << "APP_T_ABOVE=1\n"; }
    EXPECT_EQ(env_file::find(project, home), std::nullopt) << "a file above the home folder was used";

    { std::ofstream(home / ".env") << "APP_T_HOME=1\n"; }
    // The home folder itself is still searched; it is the last one looked at.
    EXPECT_EQ(env_file::find(project, home), home / ".env");

    // A file in a folder others can write, and a file others can write, are both skipped.
    { std::ofstream(shared / ".env") << "APP_T_SHARED=1\n"; }
    ::chmod(shared.c_str(), 0777);
    // shared/.env is nearest, but its folder is open to all. Skipping it must continue the climb,
    // not end it.
    EXPECT_EQ(env_file::find(project, home), home / ".env");
    { std::ofstream(work / ".env") << "APP_T_WORK=1\n"; }
    ::chmod((work / ".env").c_str(), 0666);
    EXPECT_EQ(env_file::find(project, home), home / ".env");
    ::chmod((work / ".env").c_str(), 0600);
    // With mode 0600 the same file is accepted and beats the one in home, being nearer to the
    // project.
    EXPECT_EQ(env_file::find(project, home), work / ".env");
    // Another user's file (only a privileged test run can make one).
    if (::chown((work / ".env").c_str(), 65534, 65534) == 0) {
        // The mode is still 0600, so the foreign owner alone causes the skip.
        EXPECT_EQ(env_file::find(project, home), home / ".env");
    }
}
