// Single instance on the window backend: a later start hands its arguments and working directory
// to the running instance and ends with status 0; a restart lets the new process take over.

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/desktop_session.h"
#include "support/host_runner.h"
#include "support/temp_dir.h"

namespace veko {
namespace {

// The value of the last "REPORT" line of that name in `output` (null when none).
Json last_report(const std::string& output, const std::string& name) {
    Json found;
    std::size_t at = 0;
    while ((at = output.find("REPORT ", at)) != std::string::npos) {
        auto end = output.find('\n', at);
        auto line = Json::parse(output.substr(at + 7, end - at - 7), nullptr, false);
        if (line.is_object() && line.value("name", "") == name) found = line["value"];
        at = end == std::string::npos ? output.size() : end;
    }
    return found;
}

TEST(SingleInstanceBackend, LaterStartsHandOverArgumentsAndWorkingDirectory) {
    testsupport::TempDir home, elsewhere;
    testsupport::DesktopSession session(home.path());
    ASSERT_TRUE(session.ready());
    auto first = session.start({testsupport::host_program(), "--scenario", "single_instance"});
    ASSERT_TRUE(first->wait_for_output("\"running\"")) << first->output();

    auto second = session.start({"env", "-C", elsewhere.path().string(), testsupport::host_program(), "--scenario",
                                 "single_instance", "--flag1"});
    EXPECT_EQ(second->wait(), 0) << second->output();
    EXPECT_TRUE(last_report(second->output(), "running").is_null()) << "the later start ran its own setup";

    ASSERT_TRUE(first->wait_for_output("\"second_start\"")) << first->output();
    auto handed = last_report(first->output(), "second_start");
    EXPECT_EQ(handed["args"], (Json{testsupport::host_program(), "--scenario", "single_instance", "--flag1"}));
    EXPECT_EQ(handed["cwd"], elsewhere.path().string());
    EXPECT_TRUE(first->running());
}

TEST(SingleInstanceBackend, RestartEndsThisInstanceAndTheNewProcessRunsOnItsOwn) {
    testsupport::TempDir home;
    testsupport::DesktopSession session(home.path());
    ASSERT_TRUE(session.ready());
    auto marker = (home.path() / "restarted").string();
    auto first = session.start({testsupport::host_program(), "--scenario", "restart_once", "--token", marker});
    ASSERT_TRUE(first->wait_for_output("\"running\"")) << first->output();
    Json pid = last_report(first->output(), "running");
    EXPECT_EQ(first->wait(), 0) << first->output();

    // The new process writes to the same output; it did not hand itself over to the old one.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && last_report(first->output(), "running") == pid) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto again = last_report(first->output(), "running");
    EXPECT_TRUE(again.is_number() && again != pid) << first->output();
    EXPECT_TRUE(last_report(first->output(), "restart_error").is_null()) << first->output();
}

}  // namespace
}  // namespace veko
