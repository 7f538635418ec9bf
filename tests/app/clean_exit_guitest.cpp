// The real program ends the way a quit does when it is told to stop (a kill, Ctrl+C in a terminal,
// the end of the session), and its log is on disk while it runs, not only after a normal exit.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "support/desktop_session.h"
#include "support/temp_dir.h"

namespace veko {
namespace {

namespace fs = std::filesystem;

TEST(CleanExit, StopSignalsEndWithStatusZeroAndTheLogIsWrittenAsItGoes) {
    struct Case {
        int signal;
        const char* name;
    } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir home;
        // A log left by an earlier run with too wide rights.
        auto log_file = home.path() / "data" / "com.veko.pc" / "logs" / "logs.log";
        fs::create_directories(log_file.parent_path());
        { std::ofstream(log_file) << "line of an earlier run\n"; }
        fs::permissions(log_file, fs::perms(0644));

        testsupport::DesktopSession session(home.path());
        ASSERT_TRUE(session.ready());
        auto program = session.start({testsupport::veko_program()});
        // Read while the program runs: the start-up lines are already in the file.
        ASSERT_TRUE(testsupport::wait_for_file_text(log_file, "Application state ready")) << program->output();
        auto running = testsupport::file_text(log_file);
        EXPECT_EQ(running.rfind("line of an earlier run\n", 0), 0u);
        EXPECT_NE(running.find("[veko_app_lib] Database migration completed"), std::string::npos) << running;
        EXPECT_EQ(fs::status(log_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

        ASSERT_TRUE(program->signal(c.signal));
        EXPECT_EQ(program->wait(), 0) << program->output();
        EXPECT_NE(testsupport::file_text(log_file).find("Application state ready"), std::string::npos);
    }
}

}  // namespace
}  // namespace veko
