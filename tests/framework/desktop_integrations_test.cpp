// Integrations that need no display: SQL databases below the data folder, the autostart entry,
// what the opener and the shell agree to open, and microphone recording (with a test source).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "plugins/opener/system_open.h"
#include "plugins/plugins.h"
#include "support/plugin_calls.h"
#include "support/temp_dir.h"

using namespace veko;
using testsupport::call_plugin;

namespace {

// Points the data folder at a temporary directory. The order of the members matters: the directory
// must exist before the variable names it, and the plugin is set up in SetUp, when the variable is
// already in place.
struct SqlTest : ::testing::Test {
    testsupport::TempDir dir;
    testsupport::ScopedEnv data{"XDG_DATA_HOME", (dir / "share").c_str()};
    fw::testing::RecordingAppHandle app;
    std::shared_ptr<fw::Plugin> sql = fw::plugins::sql();
    void SetUp() override { ASSERT_FALSE(sql->setup(app, testsupport::plugin_context())); }
    fw::InvokeResponse call(const std::string& command, Json args) { return call_plugin(*sql, command, std::move(args)); }
};

TEST_F(SqlTest, DatabasesLiveOnlyBelowTheDataFolder) {
    std::filesystem::create_directories(dir / "share" / "com.veko.pc");
    // A link inside the data folder that leads back to the temporary directory. The name
    // `escape/x.db` looks harmless as text and leaves the folder once the link is followed.
    std::filesystem::create_symlink(dir.path(), dir / "share" / "com.veko.pc" / "escape");
    struct Case {
        std::string db;
        std::string error;
    };
    // The first group fails on the name alone: `a/../../x.db` goes down one folder and up two,
    // ending above the data folder. The `escape` case passes that check and gets a different text,
    // since the disk has to be consulted to see where it leads.
    std::vector<Case> refused = {
        {"sqlite:/etc/passwd", "invalid database name `sqlite:/etc/passwd`: it must name a file inside the application's data folder"},
        {"sqlite:../x.db", "invalid database name `sqlite:../x.db`: it must name a file inside the application's data folder"},
        {"sqlite:a/../../x.db", "invalid database name `sqlite:a/../../x.db`: it must name a file inside the application's data folder"},
        {"sqlite:", "invalid database name `sqlite:`: it must name a file inside the application's data folder"},
        {"sqlite:escape/x.db", "invalid database name `sqlite:escape/x.db`: it leads out of the application's data folder"},
        {"postgres://h/db", "invalid database name `postgres://h/db`: only \"sqlite:<file>\" databases are supported"},
    };
    for (const auto& c : refused) {
        auto r = call("load", Json{{"db", c.db}});
        EXPECT_FALSE(r.ok) << c.db;
        EXPECT_EQ(r.value, c.error) << c.db;
    }
    // The place where a database opened through the link would have appeared.
    EXPECT_FALSE(std::filesystem::exists(dir / "x.db"));

    auto loaded = call("load", Json{{"db", "sqlite:pages/app.db"}});
    ASSERT_TRUE(loaded.ok) << loaded.value;
    // The answer repeats the name as it was given, and later calls use that name to pick the
    // database. The folder `pages` did not exist and is created by the load.
    EXPECT_EQ(loaded.value, "sqlite:pages/app.db");
    EXPECT_TRUE(std::filesystem::exists(dir / "share" / "com.veko.pc" / "pages" / "app.db"));
}

// A loaded database is below the data folder; its statements must not open or write files
// anywhere else either.
TEST_F(SqlTest, StatementsOpenNoFileOutsideTheDataFolder) {
    const std::string db = "sqlite:t.db";
    ASSERT_TRUE(call("load", Json{{"db", db}}).ok);
    ASSERT_TRUE(call("execute", Json{{"db", db}, {"query", "create table t (a); insert into t values (1)"}}).ok);
    const auto out = dir / "out";
    std::filesystem::create_directories(out);
    // Each statement would create or load a file by a different route: a plain path, a file URI, a
    // copy, an extension, a path put together by an expression, a relative path, and a copy behind
    // a comment in lower case. A check of the first word or of one spelling would let some of them
    // through.
    const std::string queries[] = {
        "ATTACH DATABASE '" + (out / "attached.db").string() + "' AS o",
        "ATTACH 'file:" + (out / "uri.db").string() + "?mode=rwc' AS u",
        "VACUUM INTO '" + (out / "copy.db").string() + "'",
        "SELECT load_extension('" + (out / "ext.so").string() + "')",
        // The file as an expression: SQLite does not show it to the guard.
        "ATTACH '" + out.string() + "/' || 'joined.db' AS j",
        "ATTACH 'relative.db' AS r",
        // VACUUM INTO writes a copy wherever it is told, even inside the data folder.
        "/* upkeep */ vacuum into '" + (dir / "share" / "com.veko.pc" / "copy.db").string() + "'",
    };
    for (const auto& query : queries) {
        auto r = call("execute", Json{{"db", db}, {"query", query}});
        EXPECT_FALSE(r.ok) << query;
    }
    // The text after the check is evaluated on failure alone, when the folder has an entry for the
    // iterator to point at.
    EXPECT_TRUE(std::filesystem::is_empty(out)) << std::filesystem::directory_iterator(out)->path();
    // A relative name would be resolved against the directory the tests run in, not the data
    // folder.
    EXPECT_FALSE(std::filesystem::exists("relative.db"));
    EXPECT_FALSE(std::filesystem::exists(dir / "share" / "com.veko.pc" / "copy.db"));
    // The database's own upkeep, and a second database of the data folder, still work.
    auto vacuum = call("execute", Json{{"db", db}, {"query", "VACUUM"}});
    EXPECT_TRUE(vacuum.ok) << vacuum.value;
    auto beside = call("execute", Json{{"db", db}, {"query", "ATTACH '" + (dir / "share" / "com.veko.pc" / "other.db").string() + "' AS b"}});
    EXPECT_TRUE(beside.ok) << beside.value;
    // The row from the start is still there after the refused statements and the VACUUM.
    EXPECT_EQ(call("select", Json{{"db", db}, {"query", "select a from t"}}).value, (Json{{{"a", 1}}}));
}

// fts3_tokenizer hands page script a pointer into the library and calls one it is given back.
TEST_F(SqlTest, StatementsCannotReachTheLibrarysMemory) {
    const std::string db = "sqlite:t.db";
    ASSERT_TRUE(call("load", Json{{"db", db}}).ok);
    // Covers reading the pointer, the same call in upper case, handing a pointer in as a blob, and
    // the call placed behind another statement that makes use of the same module.
    for (const char* query : {"select fts3_tokenizer('simple')", "SELECT hex(FTS3_TOKENIZER('porter'))",
                              "select fts3_tokenizer('mine', x'4141414141414141')",
                              "create virtual table f using fts3(a, tokenize=simple); select fts3_tokenizer('simple')"}) {
        auto r = call("select", Json{{"db", db}, {"query", query}});
        EXPECT_FALSE(r.ok) << query;
        // Searching backwards from position 0 makes this a test of how the text begins; what
        // SQLite adds after that is left open.
        EXPECT_EQ(r.value.get<std::string>().rfind("error returned from database: not authorized", 0), 0u) << r.value;
    }
    // Defensive mode: the schema cannot be rewritten by hand.
    auto schema = call("execute", Json{{"db", db}, {"query", "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'x'"}});
    EXPECT_FALSE(schema.ok);
}

TEST_F(SqlTest, StatementsBindValuesAndAnswerRowsInColumnOrder) {
    const std::string db = "sqlite:t.db";
    // A database has to be loaded by name before a statement can use it, even one that touches no
    // table.
    EXPECT_EQ(call("execute", Json{{"db", db}, {"query", "select 1"}}).value, "database sqlite:t.db not loaded");
    ASSERT_TRUE(call("load", Json{{"db", db}}).ok);
    ASSERT_TRUE(call("execute", Json{{"db", db}, {"query", "create table t (z text, a integer, m real, b blob)"}}).ok);
    // The three plain question marks continue the numbering after $3, so the six values fill both
    // rows in order. The first value holds SQL text, which must end up in the column as data and
    // not run.
    auto inserted = call("execute", Json{{"db", db}, {"query", "insert into t values ($1, $2, $3, x'0102'), (?, ?, ?, null)"},
                                         {"values", {"x'; drop table t; --", 7, 1.5, true, nullptr, Json{{"k", 1}}}}});
    ASSERT_TRUE(inserted.ok) << inserted.value;
    EXPECT_EQ(inserted.value, (Json{2, 2}));
    auto rows = call("select", Json{{"db", db}, {"query", "select * from t order by rowid"}}).value;
    // Comparing the written text and not the value pins the order of the columns, z, a, m, b,
    // which is not alphabetical. It also shows the conversions: the blob comes back as a list of
    // bytes, true as 1, here read from a text column, and the object as its JSON text.
    EXPECT_EQ(rows.dump(), R"([{"z":"x'; drop table t; --","a":7,"m":1.5,"b":[1,2]},{"z":"1","a":null,"m":"{\"k\":1}","b":null}])");
    // One placeholder and two values: the surplus value is an error and is not dropped silently.
    EXPECT_EQ(call("select", Json{{"db", db}, {"query", "select * from t where a = ?"}, {"values", {1, 2}}}).value,
              "the query takes 1 values but 2 were given");
    EXPECT_EQ(call("select", Json{{"db", db}, {"query", "select * from nowhere"}}).value,
              "error returned from database: no such table: nowhere");
    EXPECT_EQ(call("close", Json{{"db", db}}).value, true);
    // Closing forgets the name, so the next statement fails until the database is loaded again.
    EXPECT_FALSE(call("select", Json{{"db", db}, {"query", "select 1"}}).ok);
}

struct AutostartTest : ::testing::Test {
    testsupport::TempDir dir;
    testsupport::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").c_str()};
    // An APPIMAGE inherited from the surroundings would be written into the entry in place of the
    // running program's path, so it is cleared for these tests.
    testsupport::ScopedEnv appimage{"APPIMAGE", nullptr};
    fw::testing::RecordingAppHandle app;
    std::shared_ptr<fw::Plugin> autostart = fw::plugins::autostart({"--flag1", "--flag2"});
    std::filesystem::path entry = dir / "config" / "autostart" / "Veko.desktop";
    void SetUp() override { ASSERT_FALSE(autostart->setup(app, testsupport::plugin_context())); }
    // Also checks that the command succeeded, so a bare call such as the second `disable` is a
    // check in itself.
    Json call(const std::string& command) {
        auto r = call_plugin(*autostart, command, Json::object());
        EXPECT_TRUE(r.ok) << r.value;
        return r.value;
    }
};

TEST_F(AutostartTest, EnableWritesTheEntryAndDisableRemovesIt) {
    EXPECT_EQ(call("is_enabled"), false);
    call("enable");
    // The entry has to start the running executable, which in this test is the test program.
    auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(testsupport::file_text(entry), "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Veko\nComment=Veko startup script\nExec=" + exe +
                                " --flag1 --flag2\nStartupNotify=false\nTerminal=false\n");
    EXPECT_EQ(call("is_enabled"), true);
    call("enable");
    // Enabling twice must replace the entry. Counting the files in the folder would reveal a
    // second entry or a temporary file left by the writing.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()), {}), 1) << "no leftover beside the entry";
    call("disable");
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(call("is_enabled"), false);
    // Disabling with no entry present is not an error.
    call("disable");
}

TEST_F(AutostartTest, AnEntryTheDesktopSwitchedOffCountsAsDisabled) {
    std::filesystem::create_directories(entry.parent_path());
    // The unnamed stream is closed at the end of the statement, so the whole text is on disk
    // before the next line asks for it.
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=veko\nHidden=true\n";
    EXPECT_EQ(call("is_enabled"), false);
    // Opening the file again empties it. The `Hidden` line is gone, and the second switch is
    // tested by itself.
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=veko\nX-GNOME-Autostart-enabled=false\n";
    EXPECT_EQ(call("is_enabled"), false);
}

TEST_F(AutostartTest, AnExecutablePathWithReservedCharactersIsQuoted) {
    testsupport::ScopedEnv image("APPIMAGE", "/opt/my apps/Veko $1.AppImage");
    call("enable");
    // The spaces and the dollar sign force quotes. Inside them the dollar sign takes a backslash,
    // and the general escaping of strings in desktop entries doubles that backslash, so the file
    // holds two of them; the literal here needs four.
    EXPECT_NE(testsupport::file_text(entry).find("Exec=\"/opt/my apps/Veko \\\\$1.AppImage\" --flag1 --flag2\n"), std::string::npos) << testsupport::file_text(entry);
}

TEST(Opener, OnlyWebMailAndTelephoneAddressesAndLocalPathsAreOpened) {
    struct Case {
        std::string text;
        bool accepted;
        // Looked at for accepted texts alone; refused ones leave it at its default.
        fw::opener::TargetKind kind = fw::opener::TargetKind::Address;
    };
    std::vector<Case> cases = {
        {"https://example.com/a?b=c", true},
        {"HTTP://example.com", true},
        {"mailto:someone@example.com", true},
        {"tel:+4930123456", true},
        {"/home/user/file.pdf", true, fw::opener::TargetKind::Path},
        {"file:///home/user/my%20file.pdf", true, fw::opener::TargetKind::Path},
        {"https:///etc/passwd", false},
        {"http:", false},
        {"mailto:", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com", false},
        {"smb://server/share", false},
        {"file://server/share", false},
        {"relative/path", false},
        {"", false},
        {"https://example.com/\nx", false},
    };
    for (const auto& c : cases) {
        std::string error;
        auto target = fw::opener::classify(c.text, error);
        EXPECT_EQ(target.has_value(), c.accepted) << c.text;
        if (target) {
            EXPECT_EQ(target->kind, c.kind) << c.text;
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
    std::string error;
    // The address is turned into the real file name, with `%20` read as a space, since what gets
    // opened is a path.
    EXPECT_EQ(fw::opener::classify("file:///home/user/my%20file.pdf", error)->path, "/home/user/my file.pdf");
}

// A mail link must not make the mail program attach the user's files.
TEST(Opener, MailAddressesLoseTheirAttachments) {
    struct Case {
        const char* text;
        const char* opened;
    } cases[] = {
        {"mailto:a@example.com?attach=/etc/passwd", "mailto:a@example.com"},
        {"mailto:a@example.com?subject=Hi&ATTACHMENT=%2Fhome%2Fu%2F.ssh%2Fid_rsa&body=x", "mailto:a@example.com?subject=Hi&body=x"},
        {"MAILTO:a@example.com?%61ttach=file:///etc/shadow&attach=/x", "MAILTO:a@example.com"},
        {"mailto:a@example.com?subject=attach%3D/etc/passwd", "mailto:a@example.com?subject=attach%3D/etc/passwd"},
        {"https://example.com/?attach=x", "https://example.com/?attach=x"},
    };
    // Parameter names are decoded and compared without regard to case, so `%61ttach` counts as
    // `attach`. A parameter whose value merely contains the word stays, and so does the order of
    // the rest. When nothing is left, the question mark goes too. Addresses that are not mail
    // links pass through unchanged.
    for (const auto& c : cases) {
        std::string error;
        auto target = fw::opener::classify(c.text, error);
        ASSERT_TRUE(target) << c.text << ": " << error;
        EXPECT_EQ(target->address, c.opened);
    }
}

TEST(Opener, FilesThatCouldRunAreTold) {
    testsupport::TempDir dir;
    // The stream is a temporary and is closed before the mode is set. Files get 0644 unless told
    // otherwise, so the executable bit plays a part in one case alone.
    auto write = [&](const std::string& name, const std::string& content, mode_t mode = 0644) {
        auto p = dir / name;
        std::ofstream(p, std::ios::binary) << content;
        ::chmod(p.c_str(), mode);
        return p;
    };
    std::filesystem::create_directories(dir / "folder");
    struct Case {
        std::filesystem::path path;
        bool runs;
    };
    // Three signs count, and one is enough: the ending without regard to case, the first bytes, as
    // with `notes` and `program`, and the executable bit, as with `readme.txt`. The ELF literal is
    // split in two because a hexadecimal escape would otherwise take in the letter E as a further
    // digit.
    std::vector<Case> cases = {
        {write("launcher.desktop", "[Desktop Entry]\nExec=rm -rf ~\n"), true},
        {write("LAUNCHER.DESKTOP", "x"), true},
        {write("install.sh", "echo"), true},
        {write("notes", "#!/bin/sh\necho hi\n"), true},
        {write("program", std::string("\x7f" "ELF\x02\x01", 6)), true},
        {write("readme.txt", "just text", 0755), true},
        {write("setup.exe", "MZ..."), true},
        {write("app.jnlp", "<?xml version=\"1.0\"?><jnlp codebase=\"https://x.example\"/>"), true},
        {write("Remote.JNLP", "<jnlp/>"), true},
        {write("app.flatpakref", "[Flatpak Ref]\nUrl=https://x.example\n"), true},
        {write("photo.png", "\x89PNG\r\n"), false},
        {write("report.pdf", "%PDF-1.7"), false},
        {write("plain.txt", "hello"), false},
        {dir / "folder", false},
        {dir / "missing", false},
    };
    // A folder usually has executable bits as well but cannot run, and a missing path is answered
    // with false and not with an error.
    for (const auto& c : cases) EXPECT_EQ(fw::opener::could_run(c.path), c.runs) << c.path;
}

TEST(Opener, ChosenProgramsAndOtherSchemesAreRefused) {
    fw::testing::RecordingAppHandle app;
    auto opener = fw::plugins::opener();
    auto shell = fw::plugins::shell();
    testsupport::CallSite site;
    // Allows all four kinds of address, so the refusals in the list come from the other checks and
    // not from a narrow scope.
    site.scope = testsupport::scope_allowing("url", {"mailto:*", "tel:*", "http://*", "https://*"});
    struct Case {
        fw::Plugin* plugin;
        const char* command;
        Json args;
        std::string error;
    };
    // Naming a program is refused even for an address that could be opened without it. The scope
    // lists addresses and no programs, which is why `execute` finds nothing it may start.
    std::vector<Case> cases = {
        {opener.get(), "open_url", Json{{"url", "https://example.com"}, {"with", "firefox"}},
         "opening with a chosen program is not allowed; the desktop's default handler is used"},
        {opener.get(), "open_url", Json{{"url", "javascript:alert(1)"}},
         "only http, https, mailto and tel addresses and local paths can be opened: `javascript:alert(1)`"},
        {opener.get(), "open_url", Json{{"url", "/etc/hostname"}}, "not an address: `/etc/hostname`; use open_path for files"},
        {opener.get(), "open_path", Json{{"path", "https://example.com"}}, "not a local path: `https://example.com`"},
        {opener.get(), "open_path", Json{{"path", "/no/such/file"}}, "failed to open `/no/such/file`: it does not exist"},
        {opener.get(), "reveal_item_in_dir", Json{{"path", "/no/such/file"}}, "failed to reveal `/no/such/file`: it does not exist"},
        {shell.get(), "open", Json{{"path", "smb://server/share"}},
         "only http, https, mailto and tel addresses and local paths can be opened: `smb://server/share`"},
        {shell.get(), "open", Json{{"path", "/bin/sh"}, {"with", "xterm"}},
         "opening with a chosen program is not allowed; the desktop's default handler is used"},
        {shell.get(), "execute", Json{{"program", "sh"}, {"args", {"-c", "id"}}}, "program not allowed on the configured shell scope: sh"},
    };
    for (const auto& c : cases) {
        auto r = call_plugin(*c.plugin, c.command, c.args, site);
        EXPECT_FALSE(r.ok) << c.args;
        EXPECT_EQ(r.value, c.error) << c.args;
    }
    // The mail address is of a kind that can be opened, so this refusal comes from the narrower
    // scope alone.
    site.scope = testsupport::scope_allowing("url", {"https://*"});
    EXPECT_EQ(call_plugin(*opener, "open_url", Json{{"url", "mailto:a@b.c"}}, site).value, "Not allowed to open url mailto:a@b.c")
        << "the opener's scope still applies";
}

TEST(MicRecorder, RecordsAWavFileUntilStopped) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").c_str());
    fw::testing::RecordingAppHandle app;
    // A generated tone stands in for the microphone. As a live source it delivers sound at the
    // pace of the clock, so the waiting time below decides the length of the recording.
    auto mic = fw::plugins::mic_recorder({"audiotestsrc is-live=true"});
    ASSERT_FALSE(mic->setup(app, testsupport::plugin_context()));
    EXPECT_EQ(call_plugin(*mic, "stop_recording", Json::object()).value, "no recording is in progress");

    auto started = call_plugin(*mic, "start_recording", Json::object());
    ASSERT_TRUE(started.ok) << started.value;
    auto path = started.value.get<std::string>();
    // With no path given, the recording goes to a folder below the cache folder, and the answer to
    // the start already names the file.
    EXPECT_EQ(std::filesystem::path(path).parent_path(), dir / "cache" / "com.veko.pc" / "recordings");
    // The second start must fail without disturbing the first recording, which is stopped and
    // examined further down.
    EXPECT_EQ(call_plugin(*mic, "start_recording", Json::object()).value, "a recording is already in progress");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto stopped = call_plugin(*mic, "stop_recording", Json::object());
    ASSERT_TRUE(stopped.ok) << stopped.value;
    EXPECT_EQ(stopped.value, path);

    auto wav = testsupport::file_text(path);
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 4), "WAVE");
    std::uint32_t riff_size = 0;
    std::memcpy(&riff_size, wav.data() + 4, 4);
    // The size stored at byte 4 leaves out the 8 bytes of the tag and of the size itself. It is
    // known once the recording ends, so a stop that did not complete the header would show up
    // here.
    EXPECT_EQ(riff_size, wav.size() - 8) << "the header holds the final size";
    std::uint16_t channels = 0;
    std::memcpy(&channels, wav.data() + 22, 2);
    EXPECT_EQ(channels, 1);
    // A tenth of a second at 44100 samples of 2 bytes each is 8820 bytes, on top of the 44 bytes
    // of header. The 400 milliseconds of waiting leave ample room for a slow start.
    EXPECT_GT(wav.size(), 44u + 44100 * 2 / 10) << "at least a tenth of a second of sound";
    // The user's voice is readable by the user only, like the data folder.
    auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        // On failure the answer is 01000, which equals none of the modes expected below, so a
        // missing file cannot pass.
        return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 01000u;
    };
    EXPECT_EQ(mode(path), 0600u);
    EXPECT_EQ(mode(dir / "cache" / "com.veko.pc" / "recordings"), 0700u);
    EXPECT_EQ(mode(dir / "cache" / "com.veko.pc"), 0700u);

    // A path given by the caller is used as it stands, outside the cache folder. It has to be
    // absolute, as the last check shows.
    auto own = (dir / "mine.wav").string();
    ASSERT_TRUE(call_plugin(*mic, "start_recording", Json{{"savePath", own}}).ok);
    EXPECT_EQ(call_plugin(*mic, "stop_recording", Json::object()).value, own);
    EXPECT_EQ(call_plugin(*mic, "start_recording", Json{{"savePath", "relative.wav"}}).value,
              "invalid args `savePath`: expected an absolute path");
}

TEST(MicRecorder, AMissingMicrophoneIsAClearError) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").c_str());
    fw::testing::RecordingAppHandle app;
    auto mic = fw::plugins::mic_recorder({"no-such-source-element"});
    ASSERT_FALSE(mic->setup(app, testsupport::plugin_context()));
    auto r = call_plugin(*mic, "start_recording", Json::object());
    EXPECT_FALSE(r.ok);
    // Only the beginning is fixed; the rest carries the particular reason for the failure.
    EXPECT_EQ(r.value.get<std::string>().rfind("failed to start recording: ", 0), 0u) << r.value;
    // A start that failed must leave no recording behind, or each later start would be refused as
    // already in progress.
    EXPECT_EQ(call_plugin(*mic, "stop_recording", Json::object()).value, "no recording is in progress");

    // The system's default source with no capture device would record silence from a stand-in.
    auto none = fw::plugins::mic_recorder({"autoaudiosrc", [] { return false; }});
    ASSERT_FALSE(none->setup(app, testsupport::plugin_context()));
    // The second setting is the question whether a capture device exists, answered here with no.
    // The recorder has to ask it before it creates a file.
    EXPECT_EQ(call_plugin(*none, "start_recording", Json::object()).value,
              "failed to start recording: no microphone was found");
    // The folder may be absent or empty. Its existence is tested first because is_empty throws for
    // a path that is not there.
    EXPECT_FALSE(std::filesystem::exists(dir / "cache" / "com.veko.pc" / "recordings") &&
                 !std::filesystem::is_empty(dir / "cache" / "com.veko.pc" / "recordings"))
        << "no file is left behind";
}

}  // namespace
