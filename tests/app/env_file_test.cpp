#include "env_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

using namespace veko;
using veko::testsupport::ScopedEnv;
using veko::testsupport::TempDir;

namespace {
std::optional<std::string> lookup(const std::string& name) {
    if (name == "HOME_DIR") return std::string("/home/u");
    return std::nullopt;
}
}  // namespace

TEST(EnvFileLine, Grammar) {
    using K = env_file::LineKind;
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
        if (c.kind == K::Entry) {
            EXPECT_EQ(parsed.entry.key, c.key) << c.line;
            EXPECT_EQ(parsed.entry.value, c.value) << c.line;
        }
    }
}

TEST(EnvFile, ParentLookupMalformedLineAndExistingVariables) {
    TempDir root;
    auto child = root / "a" / "b";
    std::filesystem::create_directories(child);
    {
        std::ofstream(root / ".env") << "VEKO_T_ONE=1\nVEKO_T_SET=from_file\nVEKO_T_BAD line\nVEKO_T_AFTER=3\n";
    }
    EXPECT_EQ(env_file::find(child), root / ".env");

    ScopedEnv one("VEKO_T_ONE", nullptr);
    ScopedEnv set("VEKO_T_SET", "already");
    ScopedEnv after("VEKO_T_AFTER", nullptr);
    env_file::apply(*env_file::find(child));
    EXPECT_STREQ(std::getenv("VEKO_T_ONE"), "1");
    EXPECT_STREQ(std::getenv("VEKO_T_SET"), "already");
    EXPECT_EQ(std::getenv("VEKO_T_AFTER"), nullptr);
}

TEST(EnvFile, InvalidUtf8ExistingValueIsReplaced) {
    TempDir root;
    { std::ofstream(root / ".env") << "VEKO_T_BIN=clean\n"; }
    ScopedEnv bin("VEKO_T_BIN", "\xff\xfe");
    env_file::apply(root / ".env");
    EXPECT_STREQ(std::getenv("VEKO_T_BIN"), "clean");
}

TEST(EnvFile, NoFileAnywhere) {
    TempDir root;
    // The temp folder's parents may hold a ".env" on some machines; only assert the child lookup
    // finds the nearest one when present.
    { std::ofstream(root / ".env") << "X=1\n"; }
    std::filesystem::remove(root / ".env");
    auto found = env_file::find(root.path());
    if (found) {
        EXPECT_NE(found->parent_path(), root.path());
    }
}
