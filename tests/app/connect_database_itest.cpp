// Opening the per-account database files: names, places, permissions, the set-aside of files
// SQLite cannot use, and the failure texts.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "configuration/database.h"
#include "database/db.h"
#include "support/database_fixture.h"
#include "support/temp_dir.h"
#include "testing/recording_app_handle.h"

namespace veko {
namespace {

namespace fs = std::filesystem;
using testsupport::LogCapture;
using testsupport::RawDb;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

constexpr const char* kTarget = "veko_app_lib::configuration";

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

class ConnectDatabaseTest : public ::testing::Test {
protected:
    ConnectDatabaseTest() { app_.set_app_data_dir({data_, {}}); }

    CResult<db::Connection> connect(std::optional<std::string> uid) { return connect_database(app_, uid); }

    // The file is a working database: a table can be made and read in it.
    static void expect_usable(const db::Connection& conn) {
        ASSERT_TRUE(conn->execute_batch("CREATE TABLE IF NOT EXISTS probe (a TEXT); INSERT INTO probe VALUES ('x')").ok());
        EXPECT_EQ(conn->fetch_all("SELECT a FROM probe")->size(), 1u);
    }

    TempDir root_;
    fs::path data_ = root_ / "share" / "com.veko.pc";
    fw::testing::RecordingAppHandle app_;
    LogCapture logs_;
};

TEST_F(ConnectDatabaseTest, NamesTheFileAfterTheUid) {
    struct Case {
        std::optional<std::string> uid;
        const char* file;
    };
    const Case cases[] = {
        {std::nullopt, "db.sqlite"},
        {"", "db.sqlite"},
        {"42", "db_42.sqlite"},
        {"a_B-9", "db_a_B-9.sqlite"},
        {std::string(64, 'u'), nullptr},
    };
    for (const auto& c : cases) {
        std::string file = c.file ? c.file : "db_" + *c.uid + ".sqlite";
        auto conn = connect(c.uid);
        ASSERT_TRUE(conn.ok()) << file << ": " << conn.error().display();
        EXPECT_EQ((*conn)->path(), data_ / file);
        EXPECT_TRUE(fs::exists(data_ / file)) << file;
        EXPECT_TRUE(logs_.has(log::Level::Info, kTarget, "Database filename: " + file)) << file;
    }
}

TEST_F(ConnectDatabaseTest, RefusesAUidThatIsNotAPlainTokenAndTouchesNoFile) {
    const std::string cases[] = {"../x", "a/b", "a.b", "..", " 42", "42\n", "a b", "é", "42;", std::string(65, 'u'),
                                 std::string("4\0" "2", 3)};
    for (const auto& uid : cases) {
        auto conn = connect(uid);
        ASSERT_FALSE(conn.ok()) << uid;
        EXPECT_EQ(conn.error().kind(), CommonError::Kind::General);
        EXPECT_EQ(conn.error().display().rfind("Invalid uid ", 0), 0u) << conn.error().display();
        EXPECT_NE(conn.error().display().find("only letters, digits, \"_\" and \"-\", 1 to 64 characters"),
                  std::string::npos);
    }
    EXPECT_FALSE(fs::exists(root_ / "share")) << "not even the directory may be created";
    EXPECT_FALSE(fs::exists(root_ / "x"));
}

TEST_F(ConnectDatabaseTest, LogsTheNameAndPathAndHoldsTwoOpenConnections) {
    auto conn = connect("42");
    ASSERT_TRUE(conn.ok());
    std::string path = (data_ / "db_42.sqlite").string();
    auto lines = logs_.lines();
    std::vector<std::string> ours;
    for (const auto& l : lines)
        if (l.find("[" + std::string(kTarget) + "]") != std::string::npos) ours.push_back(l);
    ASSERT_EQ(ours.size(), 3u);
    EXPECT_TRUE(ours[0].ends_with("] Database filename: db_42.sqlite"));
    EXPECT_TRUE(ours[1].ends_with("] Using app_data_dir database path: " + path));
    EXPECT_TRUE(ours[2].ends_with("] Database path: " + path));
    EXPECT_EQ((*conn)->stats().open, 2u);
}

TEST_F(ConnectDatabaseTest, CreatesAnOwnerOnlyDirectoryAndOwnerOnlyFiles) {
    auto conn = connect("42");
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(mode_of(root_ / "share"), 0700u);
    EXPECT_EQ(mode_of(data_), 0700u);
    EXPECT_EQ(mode_of(data_ / "db_42.sqlite"), 0600u);
    ASSERT_TRUE((*conn)->execute_batch("CREATE TABLE t (a TEXT)").ok());
    EXPECT_EQ(mode_of(data_ / "db_42.sqlite-wal"), 0600u);
    EXPECT_EQ(mode_of(data_ / "db_42.sqlite-shm"), 0600u);
}

TEST_F(ConnectDatabaseTest, NarrowsAnExistingDirectoryAndFile) {
    fs::create_directories(data_);
    ::chmod(data_.c_str(), 0755);
    { RawDb raw(data_ / "db.sqlite"); raw.exec("CREATE TABLE t (a TEXT)"); }
    ::chmod((data_ / "db.sqlite").c_str(), 0644);
    ASSERT_TRUE(connect(std::nullopt).ok());
    EXPECT_EQ(mode_of(data_), 0700u);
    EXPECT_EQ(mode_of(data_ / "db.sqlite"), 0600u);
}

TEST_F(ConnectDatabaseTest, FollowsXdgDataHomeWhenAbsolute) {
    fw::testing::RecordingAppHandle plain;  // no override: the real directory rules
    {
        testsupport::ScopedEnv xdg("XDG_DATA_HOME", (root_ / "xdg").c_str());
        ASSERT_TRUE(connect_database(plain, "42").ok());
        EXPECT_TRUE(fs::exists(root_ / "xdg" / "com.veko.pc" / "db_42.sqlite"));
    }
    {
        testsupport::ScopedEnv home("HOME", (root_ / "home").c_str());
        testsupport::ScopedEnv xdg("XDG_DATA_HOME", "relative/xdg");
        ASSERT_TRUE(connect_database(plain, "42").ok());
        EXPECT_TRUE(fs::exists(root_ / "home" / ".local" / "share" / "com.veko.pc" / "db_42.sqlite"));
    }
}

TEST_F(ConnectDatabaseTest, OpensAValidFileUnchanged) {
    fs::create_directories(data_);
    { RawDb raw(data_ / "db_42.sqlite"); raw.exec("CREATE TABLE kept (a TEXT); INSERT INTO kept VALUES ('row')"); }
    auto conn = connect("42");
    ASSERT_TRUE(conn.ok());
    auto rows = (*conn)->fetch_all("SELECT a FROM kept");
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->size(), 1u);
    EXPECT_FALSE(fs::exists(data_ / "db_42.corrupted"));
}

// Files that are not SQLite's, and one that carries SQLite's header but is no database, go aside
// with their side files, and a new database takes their place.
TEST_F(ConnectDatabaseTest, SetsAsideUnreadableFilesWithTheirSideFiles) {
    std::string fake_header("SQLite format 3\0", 16);
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty", ""},
        {"short", "SQLite"},
        {"text", "hello, this is not a database at all"},
        {"header but not a database", fake_header + std::string(4096, '\xff')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data_);
        fs::create_directories(data_);
        write_file(data_ / "db_42.sqlite", c.bytes);
        write_file(data_ / "db_42.sqlite-wal", "stale wal");
        write_file(data_ / "db_42.sqlite-journal", "stale journal");
        // Left by an older set-aside: replaced, and its unmatched side file removed.
        write_file(data_ / "db_42.corrupted", "older copy");
        write_file(data_ / "db_42.corrupted-shm", "older shm");

        auto conn = connect("42");
        ASSERT_TRUE(conn.ok()) << conn.error().display();
        EXPECT_EQ(read_file(data_ / "db_42.corrupted"), c.bytes);
        EXPECT_EQ(read_file(data_ / "db_42.corrupted-wal"), "stale wal");
        EXPECT_EQ(read_file(data_ / "db_42.corrupted-journal"), "stale journal");
        EXPECT_FALSE(fs::exists(data_ / "db_42.corrupted-shm"));
        EXPECT_FALSE(fs::exists(data_ / "db_42.sqlite-journal"));
        EXPECT_NE(read_file(data_ / "db_42.sqlite-wal"), "stale wal");
        EXPECT_EQ(read_file(data_ / "db_42.sqlite").substr(0, 16), fake_header);
        expect_usable(*conn);
    }
}

TEST_F(ConnectDatabaseTest, NamesTheSetAsideAfterTheDefaultFileToo) {
    fs::create_directories(data_);
    write_file(data_ / "db.sqlite", "not sqlite");
    ASSERT_TRUE(connect("").ok());
    EXPECT_EQ(read_file(data_ / "db.corrupted"), "not sqlite");
}

TEST_F(ConnectDatabaseTest, KeepsTheOnlyCopyWhenItCannotBeSetAside) {
    fs::create_directories(data_ / "db_42.corrupted" / "occupied");  // a rename onto it fails
    write_file(data_ / "db_42.sqlite", "precious but unreadable");
    auto conn = connect("42");
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().display().rfind("Database connection failed: file is not a database", 0), 0u)
        << conn.error().display();
    EXPECT_EQ(read_file(data_ / "db_42.sqlite"), "precious but unreadable");
}

TEST_F(ConnectDatabaseTest, OtherOpenFailuresLeaveTheFileAlone) {
    // The database path is a directory: nothing to set aside, SQLite cannot open it.
    fs::create_directories(data_ / "db_42.sqlite" / "inside");
    auto conn = connect("42");
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().display(), "Database connection failed: unable to open database file");
    EXPECT_TRUE(fs::is_directory(data_ / "db_42.sqlite" / "inside"));
    EXPECT_FALSE(fs::exists(data_ / "db_42.corrupted"));
}

TEST_F(ConnectDatabaseTest, WarnsWhenTheDirectoryCannotBeMadeAndFailsTheOpen) {
    fs::create_directories(root_ / "share");
    write_file(data_, "a file where the directory should be");
    auto conn = connect("42");
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().display(), "Database connection failed: unable to open database file");
    EXPECT_TRUE(logs_.has(log::Level::Warn, kTarget, "Failed to create app_data_dir: Not a directory"));
    EXPECT_EQ(read_file(data_), "a file where the directory should be");
}

TEST_F(ConnectDatabaseTest, ReportsAnUnresolvableDataDirectoryAsARequestError) {
    app_.set_app_data_dir({{}, "unknown path: the home directory is not set"});
    auto conn = connect("42");
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().kind(), CommonError::Kind::Request);
    EXPECT_EQ(conn.error().display(), "Request error: Failed to get app_data_dir: unknown path: the home directory is not set");
    EXPECT_TRUE(logs_.has(log::Level::Error, kTarget,
                          "Failed to get app_data_dir: unknown path: the home directory is not set"));
    EXPECT_FALSE(fs::exists(root_ / "share"));
}

}  // namespace
}  // namespace veko
