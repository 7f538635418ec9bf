/*
 * Checks the logger by driving it through its public functions and macros, then reading back what
 * reached the log file and the window sink. Most tests follow one path: make a temporary
 * directory, call init with app_config, write records with VK_INFO or VK_DEBUG, and compare the
 * file's bytes. The logger's configuration and window sink are shared by the whole process, so a
 * later init replaces an earlier one and a sink stays installed until it is cleared. Several tests
 * end with an init that names no file, so the configuration stops pointing into a directory about
 * to go away.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

using namespace veko;
using veko::log::Level;

namespace {

// Binary mode keeps the bytes as written, so sizes and newlines can be compared exactly. A file
// that cannot be opened reads as an empty string, which makes the text searches fail instead of
// throwing.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The three targets overlap on purpose: the noisy entry is stricter than its parent veko_app_lib,
// so a lookup that stopped at the parent would let too much through. A target outside the list
// falls back to Info.
log::Config app_config(const std::filesystem::path& file) {
    log::Config c;
    c.default_level = Level::Info;
    c.targets = {{"veko_app_lib", Level::Debug}, {"webkit", Level::Warn}, {"veko_app_lib::noisy", Level::Error}};
    c.to_stdout = false;
    c.file = file;
    return c;
}

}  // namespace

TEST(LogFormat, LineShapeAndColours) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so month 2 is March and the expected line
    // reads 2025-03-07.
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    tm.tm_sec = 2;
    // A negative value lets mktime work out daylight saving for that date. The time is built as
    // local time, so the expected 09:05:02 holds in any time zone only if the formatter converts
    // back to local time too.
    tm.tm_isdst = -1;
    auto when = std::mktime(&tm);
    struct Case {
        Level level;
        const char* coloured;
    } cases[] = {
        {Level::Error, "\x1b[31mERROR\x1b[0m"}, {Level::Warn, "\x1b[33mWARN\x1b[0m"},
        {Level::Info, "\x1b[32mINFO\x1b[0m"},   {Level::Debug, "\x1b[37mDEBUG\x1b[0m"},
        {Level::Trace, "\x1b[37mTRACE\x1b[0m"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log::format_line(when, c.level, "veko_app_lib", "Database migration completed"),
                  std::string("[2025-03-07][09:05:02][") + c.coloured + "][veko_app_lib] Database migration completed");
    }
}

TEST(LogFilter, NearestListedParentDecides) {
    testsupport::TempDir dir;
    log::init(app_config(dir / "logs.log"));
    // The noisy::inner row shows that the longest match wins: Warn would pass under veko_app_lib
    // at Debug, but the nearer entry noisy allows only Error, so the record is dropped.
    struct Case {
        const char* target;
        Level level;
        bool passes;
    } cases[] = {
        {"veko_app_lib", Level::Debug, true},
        {"veko_app_lib::command::request_command", Level::Debug, true},
        {"veko_app_lib::noisy::inner", Level::Warn, false},
        {"veko_app_lib::noisy", Level::Error, true},
        {"veko_app_libx", Level::Debug, false},  // not a "::" child: the default (Info) applies
        {"webkit", Level::Debug, false},
        {"webkit::net", Level::Warn, true},
        {"other", Level::Info, true},
        {"other", Level::Debug, false},
    };
    for (const auto& c : cases) EXPECT_EQ(log::enabled(c.target, c.level), c.passes) << c.target;
}

TEST(LogOutputs, RecordReachesFileAndWindowsWithLevelNumber) {
    testsupport::TempDir dir;
    // The logs subdirectory is not made here, so init has to create it before the file can be
    // opened.
    auto file = dir / "logs" / "logs.log";
    log::init(app_config(file));
    std::vector<std::pair<std::string, Level>> seen;
    // The sink holds a reference to seen, so it must be cleared before seen goes out of scope.
    log::set_window_sink([&](const std::string& line, Level level) { seen.emplace_back(line, level); });
    VK_DEBUG("veko_app_lib", "hello {}", 42);
    VK_DEBUG("webkit", "dropped");
    log::set_window_sink(nullptr);
    // Read without a flush: a record is in the file as soon as it is written.
    auto text = read_file(file);
    EXPECT_NE(text.find("[\x1b[37mDEBUG\x1b[0m][veko_app_lib] hello 42\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    ASSERT_EQ(seen.size(), 1u);
    // The window side gets the level as a number, so the value 2 for Debug is part of the contract
    // and reordering the enum would break it.
    EXPECT_EQ(static_cast<int>(seen[0].second), 2);
    EXPECT_NE(seen[0].first.find("hello 42"), std::string::npos);
    // The file line ends in a newline, while the same record reaches the sink without one.
    EXPECT_NE(seen[0].first.back(), '\n');
    // Masking with perms::all leaves the plain mode bits, which must be exactly 0600: one extra
    // bit for group or others fails the check.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(LogOutputs, AnExistingFileIsTightenedToOwnerOnlyAndAppendedTo) {
    namespace fs = std::filesystem;
    for (auto mode : {fs::perms(0644), fs::perms(0666), fs::perms(0640), fs::perms(0600)}) {
        testsupport::TempDir dir;
        auto file = dir / "logs.log";
        { std::ofstream(file) << "earlier line\n"; }
        // Setting the mode explicitly gives each case its exact starting bits, whatever the umask
        // did when the file was created.
        fs::permissions(file, mode);
        log::init(app_config(file));
        VK_INFO("veko_app_lib", "appended");
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << static_cast<int>(mode);
        auto text = read_file(file);
        // rfind with position 0 can match only at the start, so this is a starts-with test: the
        // earlier line must still come first.
        EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << text;
        EXPECT_NE(text.find("appended"), std::string::npos) << static_cast<int>(mode);
        log::init(log::Config{.to_stdout = false});
    }
}

// The limit is checked when init runs: 40000 bytes are still appended to, while 40001 bytes move
// the file aside to logs.log.1 and start a new one.
TEST(LogOutputs, FileSizeRuleAtStart) {
    struct Case {
        std::size_t size;
        bool kept;
    } cases[] = {{40000, true}, {40001, false}, {0, true}};
    for (const auto& c : cases) {
        testsupport::TempDir dir;
        auto file = dir / "logs.log";
        { std::ofstream(file) << std::string(c.size, 'x'); }
        log::init(app_config(file));
        VK_INFO("veko_app_lib", "after start");
        auto text = read_file(file);
        // An empty prefix matches any text, so size 0 proves nothing here; the size test makes
        // both sides false for that row.
        EXPECT_EQ(text.rfind(std::string(c.size, 'x'), 0) == 0 && c.size > 0, c.kept && c.size > 0) << c.size;
        EXPECT_NE(text.find("after start"), std::string::npos);
        if (!c.kept) {
            // Only the new record may be in the fresh file, so it has to be far shorter than the
            // 40001 bytes moved away.
            EXPECT_LT(text.size(), 200u);
            // The grown file is the previous run's log, kept beside the new one.
            EXPECT_EQ(read_file(dir / "logs.log.1"), std::string(c.size, 'x'));
        } else {
            EXPECT_FALSE(std::filesystem::exists(dir / "logs.log.1"));
        }
        log::init(log::Config{.to_stdout = false});
    }
}

// One previous file is kept: a second grown file replaces the first copy.
TEST(LogOutputs, KeepsOnePreviousFile) {
    testsupport::TempDir dir;
    auto file = dir / "logs.log";
    { std::ofstream(dir / "logs.log.1") << "older run"; }
    { std::ofstream(file) << std::string(50000, 'y'); }
    log::init(app_config(file));
    VK_INFO("veko_app_lib", "third run");
    EXPECT_EQ(read_file(dir / "logs.log.1"), std::string(50000, 'y'));
    EXPECT_NE(read_file(file).find("third run"), std::string::npos);
    log::init(log::Config{.to_stdout = false});
}

// A record with a huge value is cut, on a character boundary, with its full size named.
TEST(LogOutputs, CutsHugeRecords) {
    testsupport::TempDir dir;
    auto file = dir / "logs.log";
    log::init(app_config(file));
    const std::string huge(10 * 1024 * 1024, 'z');
    // With "wide " in front, the text before the wide character is 5 + 1018 = 1023 bytes. A cut at
    // 1024 would keep one of its three bytes, so the whole character has to go.
    const std::string wide = std::string(1018, 'a') + "\xE6\xB6\x88";  // a 3-byte character across the cut
    VK_INFO("veko_app_lib", "value {} end", huge);
    VK_INFO("veko_app_lib", "wide {} end", wide);
    VK_INFO("veko_app_lib", "short {} {}", "kept whole", 42);
    log::flush();
    auto text = read_file(file);
    EXPECT_LT(text.size(), 4000u);
    // "value " and 1018 letters make 1024 bytes kept. The size named is that of the full message:
    // 6 + 10485760 + 4 = 10485770.
    EXPECT_NE(text.find("value " + std::string(1018, 'z') + "…(10485770 bytes)\n"), std::string::npos);
    EXPECT_NE(text.find("wide " + std::string(1018, 'a') + "…(1030 bytes)\n"), std::string::npos);
    EXPECT_NE(text.find("short kept whole 42\n"), std::string::npos);
    log::init(log::Config{.to_stdout = false});
}

// A file name from outside cannot reorder the line it is logged in.
TEST(LogOutputs, RecordsShowNamesWithoutBidirectionalControls) {
    testsupport::TempDir dir;
    auto file = dir / "logs.log";
    log::init(app_config(file));
    std::vector<std::string> seen;
    log::set_window_sink([&](const std::string& line, Level) { seen.push_back(line); });
    VK_INFO("veko_app_lib", "saved {} to downloads", "invoice\u202Egnp.sh");
    log::set_window_sink(nullptr);
    // The control character is removed, not replaced, so "invoice" and "gnp.sh" end up side by
    // side.
    EXPECT_NE(read_file(file).find("] saved invoicegnp.sh to downloads\n"), std::string::npos) << read_file(file);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].find("\u202E"), std::string::npos) << seen[0];
    log::init(log::Config{.to_stdout = false});
}
