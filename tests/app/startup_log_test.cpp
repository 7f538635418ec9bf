// The logging configuration the program starts with: levels per target and the log file rule.

#include <gtest/gtest.h>

#include <fstream>

#include "lib.h"
#include "support/temp_dir.h"

namespace veko {
namespace {

using log::Level;

TEST(StartupLog, LevelsFollowTheNearestListedTarget) {
    testsupport::TempDir dir;
    auto config = log_config(dir.path());
    config.to_stdout = false;
    log::init(config);
    struct Case {
        const char* target;
        Level level;
        bool passes;
    } cases[] = {
        {"veko_app_lib", Level::Debug, true},
        {"veko_app_lib::command::request_command", Level::Debug, true},
        {"veko_app_lib::command::request_command", Level::Trace, false},
        {"veko_app_lib::database", Level::Info, false},
        {"veko_fw", Level::Info, false},
        {"veko_fw::manager", Level::Warn, true},
        {"veko_fw::ipc::detail", Level::Info, false},
        {"webkit", Level::Debug, false},
        {"webkit", Level::Error, true},
        {"veko_app_libx", Level::Debug, false},  // not a "::" child
        {"webview:page", Level::Info, true},
        {"webview:page", Level::Debug, false},
    };
    for (const auto& c : cases) EXPECT_EQ(log::enabled(c.target, c.level), c.passes) << c.target;
}

TEST(StartupLog, FileOverTheLimitIsBegunAnewAtStart) {
    for (auto [size, kept] : {std::pair{40001u, false}, std::pair{40000u, true}}) {
        testsupport::TempDir dir;
        auto file = dir.path() / "logs.log";
        std::ofstream(file) << std::string(size, 'x');
        auto config = log_config(dir.path());
        config.to_stdout = false;
        log::init(config);
        VK_DEBUG("veko_app_lib", "after start");
        log::flush();
        auto now = std::filesystem::file_size(file);
        if (kept) EXPECT_GT(now, 40000u) << "appended to";
        else EXPECT_LT(now, 1000u) << "begun anew";
        log::init(log::Config{});
    }
}

}  // namespace
}  // namespace veko
