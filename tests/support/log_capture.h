#pragma once
// Collects every log record (all levels) while it lives, for tests that check log lines.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace veko::testsupport {

// Collects every log record (all levels) while it lives.
class LogCapture {
public:
    LogCapture() {
        log::Config config;
        config.default_level = log::Level::Trace;
        config.to_stdout = false;
        log::init(config);
        log::set_window_sink([this](const std::string& line, log::Level) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() { log::set_window_sink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Whether a record of that level and target holds exactly this message.
    bool has(log::Level level, std::string_view target, std::string_view message) const {
        return count(level, target, message) > 0;
    }
    int count(log::Level level, std::string_view target, std::string_view message) const {
        std::string tail = std::string(log::level_name(level)) + "\x1b[0m][" + std::string(target) + "] " +
                           std::string(message);
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& line : lines_)
            if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) ++n;
        return n;
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace veko::testsupport
