// The file-system integration: scope refusals, the run-time scope, paths with base folders, whole
// files, open files as resources of their page.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/base64.h"
#include "core/text.h"
#include "plugins/fs/fs_scope.h"
#include "plugins/plugins.h"
#include "support/plugin_calls.h"
#include "support/temp_dir.h"

using namespace veko;
using testsupport::call_plugin;
using testsupport::CallSite;
using testsupport::scope_allowing;

namespace {

// Each test gets its own folder tree with two siblings: "allowed", which the call's scope covers,
// and "secret", which it does not. Members are built in declaration order, so the folder exists
// before the environment values that are derived from it, and those are set before the app and the
// plugins are made.
struct FsTest : ::testing::Test {
    testsupport::TempDir dir;
    testsupport::ScopedEnv data{"XDG_DATA_HOME", (dir / "share").c_str()};
    testsupport::ScopedEnv cache{"XDG_CACHE_HOME", (dir / "cache").c_str()};
    fw::testing::RecordingAppHandle app;
    std::shared_ptr<fw::Plugin> fs = fw::plugins::fs();
    std::shared_ptr<fw::Plugin> resources = fw::plugins::make_resources_plugin();
    CallSite site;

    void SetUp() override {
        app.add_window("home");
        app.add_window("other");
        // Setup hands back something that tests true on failure, so a false result here means
        // success.
        ASSERT_FALSE(fs->setup(app, testsupport::plugin_context()));
        ASSERT_FALSE(resources->setup(app, testsupport::plugin_context()));
        // The first entry names the folder itself and the second what lies below it.
        site.scope = scope_allowing("path", {(dir.path() / "allowed").string(), (dir.path() / "allowed").string() + "/**"});
        std::filesystem::create_directories(dir / "allowed");
        std::filesystem::create_directories(dir / "secret");
        std::ofstream(dir / "secret" / "key.txt") << "s3cret";
    }
    // Passes the site as it stands at that moment, so a test that edits the scope changes the
    // outcome of its later calls.
    fw::InvokeResponse call(const std::string& command, Json args) { return call_plugin(*fs, command, std::move(args), site); }
    std::string in(const std::string& name) const { return (dir.path() / "allowed" / name).string(); }
};

TEST_F(FsTest, PathsOutsideTheScopeAreRefused) {
    auto secret = (dir.path() / "secret" / "key.txt").string();
    // The link sits inside the allowed folder, so its path matches the scope as text. Only
    // following it shows that it ends in the secret folder.
    std::filesystem::create_symlink(dir.path() / "secret", dir.path() / "allowed" / "link");
    struct Case {
        const char* command;
        Json args;
        std::string error;
    };
    // Errors show the path after ".." is resolved: "allowed/../secret/key.txt" is reported as the
    // secret file's plain path. Copy is tried with a forbidden source and rename with a forbidden
    // target, so both ends need a check. The rename source "a" does not exist, yet the scope error
    // is the one reported, so the scope is judged before the files are touched.
    std::vector<Case> cases = {
        {"read_text_file", Json{{"path", secret}}, "forbidden path: " + secret},
        {"exists", Json{{"path", secret}}, "forbidden path: " + secret},
        {"read_text_file", Json{{"path", in("../secret/key.txt")}}, "forbidden path: " + secret},
        {"write_text_file", Json{{"path", secret}, {"data", "x"}}, "forbidden path: " + secret},
        {"copy_file", Json{{"fromPath", secret}, {"toPath", in("copy.txt")}}, "forbidden path: " + secret},
        {"rename", Json{{"oldPath", in("a")}, {"newPath", secret}}, "forbidden path: " + secret},
        {"read_text_file", Json{{"path", in("link/key.txt")}},
         "forbidden path: " + in("link/key.txt") + " (it leads to " + secret + ")"},
        {"read_text_file", Json{{"path", "key.txt"}}, "invalid args `path`: a relative path needs a base directory: key.txt"},
        {"read_text_file", Json{{"path", "../x"}, {"options", {{"baseDir", "appData"}}}},
         "forbidden path: ../x leaves its base directory"},
        {"read_text_file", Json{{"path", secret}, {"options", {{"baseDir", 14}}}},
         "invalid args `path`: an absolute path cannot have a base directory"},
        {"read_text_file", Json{{"path", "a"}, {"options", {{"baseDir", "nowhere"}}}},
         "invalid args `options.baseDir`: unknown base directory \"nowhere\""},
    };
    for (const auto& c : cases) {
        auto r = call(c.command, c.args);
        // A refused call carries its error text in the same value field that holds the result of a
        // successful one.
        EXPECT_FALSE(r.ok) << c.args.dump();
        EXPECT_EQ(r.value, c.error) << c.args.dump();
    }
    EXPECT_EQ(testsupport::file_text(secret), "s3cret") << "nothing was written outside the scope";
}

TEST_F(FsTest, ForbiddenEntriesWinOverAllowedOnes) {
    // The denied pattern lies inside the allowed folder, so "private/x" matches both lists, while
    // its sibling "public" matches only the allowed one.
    site.scope.deny.push_back(Json{{"path", in("private") + "/**"}});
    std::filesystem::create_directories(in("private"));
    auto r = call("write_text_file", Json{{"path", in("private/x")}, {"data", "no"}});
    EXPECT_EQ(r.value, "forbidden path: " + in("private/x"));
    EXPECT_TRUE(call("write_text_file", Json{{"path", in("public")}, {"data", "yes"}}).ok);
}

TEST_F(FsTest, TheRunTimeScopeWidensWhatTheCallMayTouch) {
    // This is the object the plugin itself consults, so a folder allowed here counts from the next
    // call on, although the scope in the call site stays as it was.
    auto scope = app.state().try_get<fw::FsScope>();
    ASSERT_TRUE(scope) << "setup registers the run-time scope";
    auto secret = (dir.path() / "secret" / "key.txt").string();
    ASSERT_FALSE(call("read_text_file", Json{{"path", secret}}).ok);
    EXPECT_FALSE(scope->allow_directory(dir.path() / "secret", false));
    EXPECT_EQ(call("read_text_file", Json{{"path", secret}}).value, "s3cret");
    std::filesystem::create_directories(dir / "secret" / "deeper");
    std::ofstream(dir / "secret" / "deeper" / "x") << "x";
    EXPECT_FALSE(call("read_text_file", Json{{"path", (dir.path() / "secret/deeper/x").string()}}).ok)
        << "not recursive: nothing below the folder's own entries";
}

TEST(FsScope, ARelativeFolderIsAllowedAsWrittenAndByItsAbsolutePathWhenItExists) {
    testsupport::TempDir work;
    std::filesystem::create_directories(work / "configuration");
    auto old = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is put back before the checks. The
    // absolute entry still appears afterwards, which shows that it is worked out inside
    // allow_directory and not when the list is read.
    std::filesystem::current_path(work.path());
    fw::FsScope scope;
    EXPECT_FALSE(scope.allow_directory("configuration", false));
    EXPECT_TRUE(scope.allow_directory("", false)) << "an empty name is an error";
    std::filesystem::current_path(old);
    // The canonical form is compared because the temporary folder's own path may run through a
    // symbolic link.
    auto real = std::filesystem::canonical(work.path()).string();
    EXPECT_EQ(scope.allowed(), (std::vector<std::string>{"configuration", "configuration/*", real + "/configuration",
                                                          real + "/configuration/*"}));
    // With nothing to merge in, only the four entries above decide. A single star stops at a
    // slash, so "base.yaml" directly in the folder passes and "a/b.yaml" does not.
    auto merged = scope.merged({});
    EXPECT_TRUE(merged.allows_path(real + "/configuration/base.yaml"));
    EXPECT_FALSE(merged.allows_path(real + "/configuration/a/b.yaml"));
    EXPECT_FALSE(merged.allows_path(real + "/other.yaml"));

    // A folder that does not exist is no error, but it has no absolute form to add, so only the
    // written name is kept. The recursive flag turns the ending into a double star.
    fw::FsScope missing;
    EXPECT_FALSE(missing.allow_directory("no-such-folder", true));
    EXPECT_EQ(missing.allowed(), (std::vector<std::string>{"no-such-folder", "no-such-folder/**"}));
}

TEST_F(FsTest, WholeFilesFoldersAndMetadata) {
    ASSERT_TRUE(call("mkdir", Json{{"path", in("a/b")}, {"options", {{"recursive", true}}}}).ok);
    // Without the recursive option an existing folder is a failure. Searching with rfind from
    // position 0 tests for a prefix, which leaves the rest of the message free.
    EXPECT_EQ(call("mkdir", Json{{"path", in("a/b")}}).value.get<std::string>().rfind("failed to create the folder", 0), 0u);
    ASSERT_TRUE(call("write_text_file", Json{{"path", in("a/b/t.txt")}, {"data", "héllo\n"}}).ok);
    ASSERT_TRUE(call("write_text_file", Json{{"path", in("a/b/t.txt")}, {"data", "more"}, {"options", {{"append", true}}}}).ok);
    EXPECT_EQ(call("read_text_file", Json{{"path", in("a/b/t.txt")}}).value, "héllo\nmore");
    // The length is given explicitly because the first byte is zero and would otherwise end the
    // string at once. File bytes travel as Base64 in both directions.
    ASSERT_TRUE(call("write_file", Json{{"path", in("bin")}, {"data", base64::encode(std::string("\x00\xff\x10", 3))}}).ok);
    EXPECT_EQ(call("read_file", Json{{"path", in("bin")}}).value, base64::encode(std::string("\x00\xff\x10", 3)));
    EXPECT_EQ(call("write_file", Json{{"path", in("bin")}, {"data", "not base64!"}}).value,
              "invalid args `data`: expected Base64 text");
    // The data is valid Base64 and the path is in scope, so the refusal comes from "bin" already
    // existing.
    EXPECT_FALSE(call("write_file", Json{{"path", in("bin")}, {"data", "AA=="}, {"options", {{"createNew", true}}}}).ok);

    auto stat = call("stat", Json{{"path", in("a/b/t.txt")}}).value;
    EXPECT_EQ(stat["isFile"], true);
    // Sizes count bytes: "héllo" and its newline take 7, since é is two bytes in UTF-8, and "more"
    // adds 4. Cutting to 3 bytes further down therefore leaves "hé".
    EXPECT_EQ(stat["size"], 11);
    EXPECT_TRUE(stat["mtime"].is_number());
    EXPECT_EQ(call("exists", Json{{"path", in("a/b/t.txt")}}).value, true);
    EXPECT_EQ(call("exists", Json{{"path", in("nope")}}).value, false);

    ASSERT_TRUE(call("copy_file", Json{{"fromPath", in("a/b/t.txt")}, {"toPath", in("copy.txt")}}).ok);
    ASSERT_TRUE(call("rename", Json{{"oldPath", in("copy.txt")}, {"newPath", in("moved.txt")}}).ok);
    ASSERT_TRUE(call("truncate", Json{{"path", in("moved.txt")}, {"len", 3}}).ok);
    EXPECT_EQ(testsupport::file_text(in("moved.txt")), "hé");
    auto listing = call("read_dir", Json{{"path", in("")}}).value;
    // Folder entries come in no fixed order, so they are gathered in a set, with a slash marking
    // folders. The listing is one level deep: "a/" appears but not what it holds.
    std::set<std::string> names;
    for (const auto& e : listing) names.insert(e["name"].get<std::string>() + (e["isDirectory"] == true ? "/" : ""));
    EXPECT_EQ(names, (std::set<std::string>{"a/", "bin", "moved.txt"}));

    EXPECT_EQ(call("remove", Json{{"path", in("a")}}).value.get<std::string>().rfind("failed to remove", 0), 0u)
        << "a folder with content needs the recursive option";
    EXPECT_TRUE(call("remove", Json{{"path", in("a")}, {"options", {{"recursive", true}}}}).ok);
    EXPECT_FALSE(std::filesystem::exists(in("a")));
    EXPECT_FALSE(call("remove", Json{{"path", in("a")}}).ok);
}

TEST_F(FsTest, BaseFoldersResolveRelativePaths) {
    // Every path is allowed here, so the outcome depends only on how the base folder is resolved.
    site.scope = scope_allowing("path", {"**"});
    // The number 16 and the name "AppCache" must mean the same folder, because the write that
    // follows relies on the folders made here.
    ASSERT_TRUE(call("mkdir", Json{{"path", "cache/u1/audio"}, {"options", {{"baseDir", 16}, {"recursive", true}}}}).ok);
    ASSERT_TRUE(call("write_text_file", Json{{"path", "cache/u1/audio/v.mp3"}, {"data", "v"}, {"options", {{"baseDir", "AppCache"}}}}).ok);
    // The first "cache" is the XDG_CACHE_HOME folder set by the fixture, and the second comes from
    // the relative path.
    EXPECT_EQ(testsupport::file_text(dir / "cache/com.veko.pc/cache/u1/audio/v.mp3"), "v");
    // Only the source gets a base folder. The target is absolute, and an absolute path combined
    // with a base is refused.
    ASSERT_TRUE(call("copy_file", Json{{"fromPath", "cache/u1/audio/v.mp3"},
                                       {"toPath", (dir.path() / "allowed/v.mp3").string()},
                                       {"options", {{"fromPathBaseDir", 16}}}})
                    .ok);
    EXPECT_EQ(testsupport::file_text(in("v.mp3")), "v");
}

TEST_F(FsTest, OpenFilesBelongToTheirPage) {
    auto rid = call("create", Json{{"path", in("h.bin")}}).value;
    ASSERT_TRUE(rid.is_number()) << rid;
    EXPECT_EQ(call("write", Json{{"rid", rid}, {"data", base64::encode(std::string("0123456789"))}}).value, 10);
    // Whence 0 counts from the start and 2 from the end. Reading 3 bytes from offset 2 gives
    // "234", and after the cut to 4 bytes, offset 0 from the end lands on 4.
    EXPECT_EQ(call("seek", Json{{"rid", rid}, {"offset", 2}, {"whence", 0}}).value, 2);
    EXPECT_EQ(call("read", Json{{"rid", rid}, {"len", 3}}).value, base64::encode(std::string("234")));
    EXPECT_EQ(call("fstat", Json{{"rid", rid}}).value["size"], 10);
    EXPECT_TRUE(call("ftruncate", Json{{"rid", rid}, {"len", 4}}).ok);
    EXPECT_EQ(call("seek", Json{{"rid", rid}, {"offset", 0}, {"whence", 2}}).value, 4);
    EXPECT_EQ(call("read", Json{{"rid", rid}, {"len", 8}}).value, "") << "the end of the file reads nothing";

    // A copy of the site keeps the page number and scope, so the window label alone makes the
    // difference.
    CallSite other = site;
    other.label = "other";
    EXPECT_EQ(call_plugin(*fs, "read", Json{{"rid", rid}, {"len", 1}}, other).value, "invalid resource id " + rid.dump())
        << "another window cannot use the handle";

    // The file was opened by one plugin and is closed by another, which works because both use the
    // app's resource table. Closing the same id twice is an error.
    EXPECT_TRUE(call_plugin(*resources, "close", Json{{"rid", rid}}, site).ok);
    EXPECT_EQ(call("read", Json{{"rid", rid}, {"len", 1}}).value, "invalid resource id " + rid.dump());
    EXPECT_FALSE(call_plugin(*resources, "close", Json{{"rid", rid}}, site).ok);

    auto opened = call("open", Json{{"path", in("h.bin")}, {"options", {{"read", true}}}}).value;
    // The data decodes without trouble, so the failure comes from the write itself and not from
    // the argument check.
    EXPECT_EQ(call("write", Json{{"rid", opened}, {"data", "AA=="}}).value.get<std::string>().rfind("failed to write", 0), 0u)
        << "a file opened for reading refuses writes";
    EXPECT_FALSE(call("open", Json{{"path", in("missing")}}).ok);
}

TEST_F(FsTest, AReplacedPageLosesItsHandles) {
    auto* table = &app.resources();
    auto rid = call("create", Json{{"path", in("old.bin")}}).value;
    ASSERT_EQ(table->size(), 1u);
    CallSite reloaded = site;
    // Same window label, new page number: this is how a reload looks to the plugin. The stale file
    // is dropped when the new page registers its own, so the table holds 1 entry and not 2.
    reloaded.page = 2;
    auto fresh = call_plugin(*fs, "create", Json{{"path", in("new.bin")}}, reloaded).value;
    EXPECT_EQ(table->size(), 1u) << "the old page's file was closed when the new page made one";
    EXPECT_FALSE(call_plugin(*fs, "read", Json{{"rid", rid}, {"len", 1}}, reloaded).ok);
    app.remove_window("home");
    EXPECT_EQ(table->size(), 0u) << "a window that went away leaves nothing open";
}

TEST_F(FsTest, TextFilesReadLineByLine) {
    // The sample mixes both line endings, has a blank line and ends without a newline. The
    // temporary stream closes at the end of this statement, so the text is on disk before the
    // reader opens it.
    std::ofstream(in("lines.txt")) << "one\r\ntwo\n\nfour";
    auto rid = call("read_text_file_lines", Json{{"path", in("lines.txt")}}).value;
    std::vector<Json> lines;
    // Four lines and the closing null need five rounds. The limit of 6 keeps a reader that never
    // reports its end from looping forever.
    for (int i = 0; i < 6; ++i) {
        auto line = call("read_text_file_lines_next", Json{{"rid", rid}}).value;
        lines.push_back(line);
        if (line.is_null()) break;
    }
    EXPECT_EQ(lines, (std::vector<Json>{"one", "two", "", "four", nullptr}));
    EXPECT_FALSE(call("read_text_file_lines_next", Json{{"rid", rid}}).ok) << "the reader is gone after the end";
}

}  // namespace

namespace {

// Page script cannot make set-id, sticky, or group- and world-writable files and folders.
TEST_F(FsTest, ModesAreMaskedToOwnerWritablePermissions) {
    struct Case {
        const char* command;
        const char* name;
        std::uint64_t asked;
        unsigned expected;
    } cases[] = {
        {"mkdir", "d1", 07777, 0755},
        {"mkdir", "d2", 0700, 0700},
        {"write_text_file", "f1", 04777, 0755},
        {"write_file", "f2", 0666, 0644},
        {"write_text_file", "f3", 0600, 0600},
    };
    // Each expected mode is the asked one with only the bits of 0755 kept: 0666 becomes 0644,
    // 04777 loses its set-id bit and the write bits of group and others, and 0600 passes
    // unchanged.
    for (const auto& c : cases) {
        Json args{{"path", in(c.name)}, {"options", {{"mode", c.asked}}}};
        // The two write commands need data in different forms, Base64 for write_file and plain
        // text for write_text_file, while mkdir takes none.
        if (std::string(c.command) != "mkdir") args["data"] = std::string(c.command) == "write_file" ? "AA==" : "x";
        auto r = call(c.command, args);
        ASSERT_TRUE(r.ok) << c.name << r.value;
        struct stat st {};
        ASSERT_EQ(::stat(in(c.name).c_str(), &st), 0);
        // st_mode also holds the file type, so the mask keeps just the permission, set-id and
        // sticky bits for the comparison.
        EXPECT_EQ(st.st_mode & 07777, c.expected) << c.name;
    }
}

}  // namespace
