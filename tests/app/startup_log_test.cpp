// The logging configuration the program starts with: which targets pass at which level, and the
// log file it writes.

#include <gtest/gtest.h>

#include <fstream>

#include "lib.h"
#include "support/temp_dir.h"

namespace veko {
namespace {

using log::Level;

TEST(StartupLog, OwnCodeAtDebugLibrariesAtWarnOthersAtInfo) {
    testsupport::TempDir dir;
    auto config = log_config(dir.path());
    config.to_stdout = false;
    log::init(config);
    // The more specific target wins: veko_app_lib passes Debug, but veko_app_lib::database only
    // from Warn. The level of veko_fw also holds for its submodules, and targets without a rule of
    // their own, such as webview:page, pass from Info.
    const std::vector<std::tuple<const char*, Level, bool>> cases = {
        {"veko_app_lib::desktops::init", Level::Debug, true},
        {"veko_app_lib::desktops::init", Level::Trace, false},
        {"veko_app_lib::database", Level::Info, false},
        {"veko_app_lib::database", Level::Warn, true},
        {"veko_fw", Level::Info, false},
        {"veko_fw::manager", Level::Warn, true},
        {"veko_fw::ipc", Level::Info, false},
        {"webkit", Level::Debug, false},
        {"gtk", Level::Warn, true},
        {"webview:page", Level::Info, true},
        {"webview:page", Level::Debug, false},
    };
    for (const auto& [target, level, passes] : cases) {
        EXPECT_EQ(log::enabled(target, level), passes) << target << " at " << log::level_name(level);
    }
}

TEST(StartupLog, WritesLogsDotLogAndBeginsAnOversizedOneAnew) {
    testsupport::TempDir dir;
    auto file = dir.path() / "logs.log";
    // Fills the file beyond the size at which log_config starts it anew, so init has to discard
    // the old content.
    std::ofstream(file) << std::string(40001, 'x');
    auto config = log_config(dir.path());
    config.to_stdout = false;
    log::init(config);
    VK_DEBUG("veko_app_lib", "after start");
    // Read while the logger is still running, so the record must reach the file without a
    // shutdown.
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Had the old content been kept, the text would be longer than 40001 characters.
    EXPECT_LT(text.size(), 1000u);
    EXPECT_NE(text.find("[veko_app_lib] after start"), std::string::npos);
    // The logger is shared by the process, so it is moved off this file before the temporary
    // folder goes out of scope.
    log::init(log::Config{});
}

}  // namespace
}  // namespace veko
