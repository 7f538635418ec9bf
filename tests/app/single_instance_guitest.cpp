// A second start of the real program in the same session hands over to the running one and ends
// with status 0 before any setup of its own; the running program carries on.

#include <gtest/gtest.h>

#include <signal.h>

#include "support/desktop_session.h"
#include "support/temp_dir.h"

namespace veko {
namespace {

TEST(SingleInstance, SecondStartHandsOverAndEndsWithStatusZero) {
    testsupport::TempDir home;
    testsupport::DesktopSession session(home.path());
    ASSERT_TRUE(session.ready());
    auto first = session.start({testsupport::veko_program()});
    ASSERT_TRUE(first->wait_for_output("Application state ready")) << first->output();

    // The autostart entry's arguments change nothing.
    for (auto args : {std::vector<std::string>{testsupport::veko_program()},
                      std::vector<std::string>{testsupport::veko_program(), "--flag1", "--flag2"}}) {
        auto second = session.run(args);
        EXPECT_EQ(second.status, 0) << second.output;
        // It never got as far as setup (which reads the settings) or logging to the file.
        EXPECT_EQ(second.output.find("active_config"), std::string::npos) << second.output;
        EXPECT_EQ(second.output.find("Application state ready"), std::string::npos) << second.output;
    }

    // The running program is still there, and ends normally.
    EXPECT_TRUE(first->running());
    EXPECT_EQ(first->stop(), 0) << first->output();
}

TEST(SingleInstance, WithTheFirstGoneTheNextStartRunsItself) {
    testsupport::TempDir home;
    testsupport::DesktopSession session(home.path());
    ASSERT_TRUE(session.ready());
    {
        auto first = session.start({testsupport::veko_program()});
        ASSERT_TRUE(first->wait_for_output("Application state ready")) << first->output();
        ASSERT_EQ(first->stop(), 0);
    }
    auto next = session.start({testsupport::veko_program()});
    EXPECT_TRUE(next->wait_for_output("Application state ready")) << next->output();
}

}  // namespace
}  // namespace veko
