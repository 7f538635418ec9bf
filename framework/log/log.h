#pragma once
// The logging facade: one target per module path, per-target levels with the nearest-parent rule,
// and three outputs (standard output, the windows, the log file) that share one line format.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace veko::log {

// Numbered as the windows receive them in "log://log".
enum class Level : int { Trace = 1, Debug = 2, Info = 3, Warn = 4, Error = 5 };

struct Config {
    Level default_level = Level::Info;
    // Target prefixes ("a::b") with their level; a record takes the level of its own target if listed,
    // else of the nearest listed "::"-separated parent, else the default.
    std::vector<std::pair<std::string, Level>> targets;
    bool to_stdout = true;
    // Empty: no file output. The folder is created (0700) and the file (0600) appended to.
    std::filesystem::path file;
    // A file larger than this at start is removed and begun anew; 0 disables the check.
    std::uintmax_t max_file_bytes = 40000;
};

using WindowSink = std::function<void(const std::string& line, Level level)>;

// Installs the configuration and the outputs. May be called again (tests do); records written
// before the first call go to standard output at the default configuration.
void init(const Config& config);

// The window output, connected by the framework once windows exist. Records are handed over
// already formatted; the sink must not log itself.
void set_window_sink(WindowSink sink);

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

// The line shared by all outputs:
// "[YYYY-MM-DD][HH:MM:SS][\x1b[<colour>m<LEVEL>\x1b[0m][target] message", local time.
std::string format_line(std::time_t when, Level level, std::string_view target, std::string_view message);
std::string_view level_name(Level level);

// Flushes the file output (tests read it back).
void flush();

}  // namespace veko::log

#define VK_LOG_AT(level, target, ...)                                                   \
    do {                                                                                \
        if (::veko::log::enabled((target), (level)))                                    \
            ::veko::log::write((target), (level), ::fmt::format(__VA_ARGS__));          \
    } while (0)

#define VK_TRACE(target, ...) VK_LOG_AT(::veko::log::Level::Trace, target, __VA_ARGS__)
#define VK_DEBUG(target, ...) VK_LOG_AT(::veko::log::Level::Debug, target, __VA_ARGS__)
#define VK_INFO(target, ...) VK_LOG_AT(::veko::log::Level::Info, target, __VA_ARGS__)
#define VK_WARN(target, ...) VK_LOG_AT(::veko::log::Level::Warn, target, __VA_ARGS__)
#define VK_ERROR(target, ...) VK_LOG_AT(::veko::log::Level::Error, target, __VA_ARGS__)
