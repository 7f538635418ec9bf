// Opening the per-account database files: names, places, permissions, the set-aside of files
// SQLite cannot use, and the failure texts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>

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

// The log target connect_database writes under; the tests match on it to tell its lines from
// others.
constexpr const char* kTarget = "veko_app_lib::configuration";

unsigned mode_of(const fs::path& p) {
    // Zeroed first, so a path that cannot be read gives 0, a mode no test here expects. The mask
    // keeps the nine permission bits and drops the file type: 0100600 becomes 0600.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Marks a folder append-only while it lives.
struct AppendOnly {
    // The current flags are read and written back with one bit added, so the folder keeps its
    // others. Setting this bit takes a privilege and a file system that supports it, so the caller
    // has to look at `applied` before relying on the guard.
    explicit AppendOnly(const fs::path& dir) : fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_APPEND_FL;
            applied = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
    // An append-only folder also refuses deletions, so the bit must be gone before the temporary
    // folder can be cleared. Resetting `applied` turns a second call, such as the destructor's
    // after an explicit one, into a no-op.
    void lift() {
        int flags = 0;
        if (applied && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_APPEND_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        applied = false;
    }
    ~AppendOnly() {
        lift();
        if (fd >= 0) ::close(fd);
    }
    int fd;
    bool applied = false;
};

// A database with enough rows to span many pages, closed again.
void write_database(const fs::path& path) {
    // Each row holds 80 hex digits plus its number, so 2000 rows fill well over 160,000 bytes, or
    // about 40 pages of 4096. Closing the last connection folds the WAL into the main file, so
    // damage done to that file afterwards hits real content.
    RawDb raw(path);
    raw.exec("PRAGMA journal_mode = WAL; CREATE TABLE kept (a TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
             "INSERT INTO kept SELECT printf('row %d %s', i, hex(randomblob(40))) FROM n");
}

// Every set-aside copy of a database file in the folder.
std::vector<fs::path> set_aside_copies(const fs::path& dir) {
    // Side files are not counted: the extension of db_42.corrupted-wal is ".corrupted-wal". The
    // result is sorted because directory iteration has no fixed order.
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".corrupted") out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

class ConnectDatabaseTest : public ::testing::Test {
protected:
    // Neither level of this directory exists yet, so a test can see whether an open created it or
    // left the disk alone.
    ConnectDatabaseTest() { app_.set_app_data_dir({data_, {}}); }

    CResult<db::Connection> connect(std::optional<std::string> uid) { return connect_database(app_, uid); }

    // The file is a working database: a table can be made and read in it.
    static void expect_usable(const db::Connection& conn) {
        // One row is expected afterwards, so this can run once per database file; a second call
        // would add another row and fail.
        ASSERT_TRUE(conn->execute_batch("CREATE TABLE IF NOT EXISTS probe (a TEXT); INSERT INTO probe VALUES ('x')").ok());
        EXPECT_EQ(conn->fetch_all("SELECT a FROM probe")->size(), 1u);
    }

    // data_ is built from root_, so root_ must stay declared before it.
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
        // A null name marks the 64-character uid, the longest accepted, whose file name is put
        // together here.
        std::string file = c.file ? c.file : "db_" + *c.uid + ".sqlite";
        auto conn = connect(c.uid);
        ASSERT_TRUE(conn.ok()) << file << ": " << conn.error().display();
        EXPECT_EQ((*conn)->path(), data_ / file);
        EXPECT_TRUE(fs::exists(data_ / file)) << file;
        EXPECT_TRUE(logs_.has(log::Level::Info, kTarget, "Database filename: " + file)) << file;
    }
}

TEST_F(ConnectDatabaseTest, RefusesAUidThatIsNotAPlainTokenAndTouchesNoFile) {
    // The uid becomes part of a file name, so separators, dots, white space, non-ASCII letters and
    // a 65th character are refused. The last case is three bytes with a NUL in the middle: the
    // explicit length keeps it from ending at "4", and the split literal keeps \0 and 2 from being
    // read as one octal escape.
    const std::string cases[] = {"../x", "a/b", "a.b", "..", " 42", "42\n", "a b", "é", "42;", std::string(65, 'u'),
                                 std::string("4\0" "2", 3)};
    for (const auto& uid : cases) {
        auto conn = connect(uid);
        ASSERT_FALSE(conn.ok()) << uid;
        EXPECT_EQ(conn.error().kind(), CommonError::Kind::General);
        // Searching backwards from position 0 can match at the start alone, so a result of 0 means
        // the text begins with this prefix.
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
    // Lines of other targets are filtered out, so the exact count and order hold whatever else
    // gets logged during the open.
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
    // SQLite creates the -wal and -shm files when the database is used in WAL mode, so something
    // is written before their modes are read.
    ASSERT_TRUE((*conn)->execute_batch("CREATE TABLE t (a TEXT)").ok());
    EXPECT_EQ(mode_of(data_ / "db_42.sqlite-wal"), 0600u);
    EXPECT_EQ(mode_of(data_ / "db_42.sqlite-shm"), 0600u);
}

TEST_F(ConnectDatabaseTest, NarrowsAnExistingDirectoryAndFile) {
    // chmod sets the wide modes whatever the umask is, so the narrow ones found afterwards can
    // only come from the open.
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
        // A relative XDG_DATA_HOME is ignored and the path falls back to .local/share under HOME,
        // which therefore points into the temporary folder as well.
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
    // The explicit length keeps the zero byte that is the sixteenth byte of SQLite's header.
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

        auto conn = connect("42");
        ASSERT_TRUE(conn.ok()) << conn.error().display();
        EXPECT_EQ(read_file(data_ / "db_42.corrupted"), c.bytes);
        // Side files have to move along: left in place, a stale WAL or journal would sit under the
        // name the new database uses for its own.
        EXPECT_EQ(read_file(data_ / "db_42.corrupted-wal"), "stale wal");
        EXPECT_EQ(read_file(data_ / "db_42.corrupted-journal"), "stale journal");
        EXPECT_FALSE(fs::exists(data_ / "db_42.sqlite-journal"));
        // The new database may already have a WAL of its own here, so the content is compared
        // instead of the file's absence.
        EXPECT_NE(read_file(data_ / "db_42.sqlite-wal"), "stale wal");
        EXPECT_EQ(read_file(data_ / "db_42.sqlite").substr(0, 16), fake_header);
        expect_usable(*conn);
    }
}

// A file with SQLite's header whose pages are damaged or missing is set aside too, whether the
// damage shows when opening, checking or preparing; a new database takes its place.
TEST_F(ConnectDatabaseTest, SetsAsideFilesWithDamagedPages) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
    };
    const Case cases[] = {
        {"truncated to half", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
        {"pages overwritten",
         [](const fs::path& p) {
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             // With 4096-byte pages this overwrites pages 4 to 7. Page 1 with the header stays
             // intact, so the file still looks like SQLite's and the damage has to be found
             // further in.
             f.seekp(4096 * 3);
             std::string junk(4096 * 4, '\x5a');
             f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
         }},
    };
    for (const char* uid : {"", "42"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " uid '" + uid + "'");
            fs::remove_all(data_);
            fs::create_directories(data_);
            const fs::path file = data_ / (*uid ? "db_42.sqlite" : "db.sqlite");
            write_database(file);
            // Holds the bytes after the damage, not before it; the stream in the damage function
            // is closed by then, so its writes are on file.
            const std::string before = [&] { c.damage(file); return read_file(file); }();

            auto conn = connect(uid);
            ASSERT_TRUE(conn.ok()) << conn.error().display();
            auto copies = set_aside_copies(data_);
            ASSERT_EQ(copies.size(), 1u);
            EXPECT_TRUE(read_file(copies[0]) == before) << "the damaged file is kept as it was";
            expect_usable(*conn);
        }
    }
}

TEST_F(ConnectDatabaseTest, SetsAsideAFileThatFailsWhilePreparedAsDamaged) {
    fs::create_directories(data_);
    write_database(data_ / "db_42.sqlite");
    int calls = 0;
    // The first call reports corruption, upon which the file is set aside and the step runs again
    // on the new database. A step passed in here must therefore bear being called twice for one
    // open.
    auto conn = connect_database(app_, "42", [&calls](const db::Connection&) -> db::DbResult<void> {
        if (++calls == 1) return unexpected(DbError{"database disk image is malformed", 11, {}});
        return {};
    });
    ASSERT_TRUE(conn.ok()) << conn.error().display();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(set_aside_copies(data_).size(), 1u);
    // The new database is empty: the table from write_database went away with the set-aside file.
    EXPECT_EQ((*conn)->fetch_all("SELECT name FROM sqlite_master WHERE name = 'kept'")->size(), 0u);

    // Any other failure of the step is the step's: the file is kept and handed out.
    auto other = connect_database(app_, "42", [](const db::Connection&) -> db::DbResult<void> {
        return unexpected(DbError{"no such table: x", 1, {}});
    });
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(set_aside_copies(data_).size(), 1u);
}

// A second damaged file never overwrites the copy of the first.
TEST_F(ConnectDatabaseTest, KeepsEverySetAsideCopy) {
    fs::create_directories(data_);
    std::vector<std::string> damaged;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        write_file(data_ / "db_42.sqlite", "damaged copy " + std::to_string(round));
        damaged.push_back(read_file(data_ / "db_42.sqlite"));
        ASSERT_TRUE(connect("42").ok());
    }
    // Contents are compared, not names, so the naming of later copies stays open. `damaged` is
    // already in ascending order through its round number.
    std::vector<std::string> kept;
    for (const auto& copy : set_aside_copies(data_)) kept.push_back(read_file(copy));
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, damaged);
}

// With no room on the disk the open fails with SQLite's text, and no empty file is left that a
// later start would take for the database.
TEST_F(ConnectDatabaseTest, LeavesNoEmptyFileWhenTheDiskIsFull) {
    fs::create_directories(data_);
    // The size limit applies to a whole process and would break later writes of the test program,
    // so a child takes it. The child leaves through _exit, without destroying the fixture or
    // returning into GoogleTest.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exceeding the limit would kill the process by default. With the signal ignored the write
        // fails with an error instead, which SQLite can report.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{0, 0};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto conn = connect("42");
        const bool failed_clearly =
            !conn.ok() && conn.error().display().rfind("Database connection failed: ", 0) == 0;
        std::error_code ec;
        const bool file_left = fs::exists(data_ / "db_42.sqlite", ec);
        ::_exit(failed_clearly && !file_left ? 0 : (failed_clearly ? 2 : 3));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit status has a meaning only if the child ended by itself and not through a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: an empty file was left, 3: the open did not fail";
}

TEST_F(ConnectDatabaseTest, NamesTheSetAsideAfterTheDefaultFileToo) {
    fs::create_directories(data_);
    write_file(data_ / "db.sqlite", "not sqlite");
    ASSERT_TRUE(connect("").ok());
    // The new extension replaces .sqlite instead of being added to it.
    EXPECT_EQ(read_file(data_ / "db.corrupted"), "not sqlite");
}

TEST_F(ConnectDatabaseTest, KeepsTheOnlyCopyWhenItCannotBeSetAside) {
    fs::create_directories(data_);
    write_file(data_ / "db_42.sqlite", "precious but unreadable");
    // An append-only folder refuses every rename, for root too.
    AppendOnly guard(data_);
    if (!guard.applied) GTEST_SKIP() << "this file system cannot mark a folder append-only";
    auto conn = connect("42");
    guard.lift();
    // With the rename refused there is no place for a new database, so the open must fail and
    // leave the content untouched.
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
    // The inner folder makes the directory non-empty, so finding it again shows that nothing was
    // removed or replaced.
    EXPECT_TRUE(fs::is_directory(data_ / "db_42.sqlite" / "inside"));
    EXPECT_FALSE(fs::exists(data_ / "db_42.corrupted"));
}

TEST_F(ConnectDatabaseTest, WarnsWhenTheDirectoryCannotBeMadeAndFailsTheOpen) {
    fs::create_directories(root_ / "share");
    write_file(data_, "a file where the directory should be");
    // Failing to create the directory is merely logged as a warning; the open goes on, and the
    // error returned is SQLite's own.
    auto conn = connect("42");
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().display(), "Database connection failed: unable to open database file");
    EXPECT_TRUE(logs_.has(log::Level::Warn, kTarget, "Failed to create app_data_dir: Not a directory"));
    EXPECT_EQ(read_file(data_), "a file where the directory should be");
}

TEST_F(ConnectDatabaseTest, ReportsAnUnresolvableDataDirectoryAsARequestError) {
    // Without a directory no database path can be formed, so the call ends before touching the
    // disk and returns a Request error, not the "Database connection failed" text of a failed
    // open.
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
