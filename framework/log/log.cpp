#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/text.h"

namespace veko::log {
namespace {

constexpr std::size_t kMaxRecordBytes = 1024;

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return Level::Trace;
        case spdlog::level::debug: return Level::Debug;
        case spdlog::level::warn: return Level::Warn;
        case spdlog::level::err:
        case spdlog::level::critical: return Level::Error;
        default: return Level::Info;
    }
}

std::string_view colour_code(Level level) {
    switch (level) {
        case Level::Error: return "31";
        case Level::Warn: return "33";
        case Level::Info: return "32";
        default: return "37";
    }
}

std::string coloured_level(Level level) {
    std::string out = "\x1b[";
    out += colour_code(level);
    out += 'm';
    out += level_name(level);
    out += "\x1b[0m";
    return out;
}

class ColouredLevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        auto text = coloured_level(from_spdlog(msg.level));
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<ColouredLevelFlag>();
    }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
    formatter->add_flag<ColouredLevelFlag>('*').set_pattern("[%Y-%m-%d][%H:%M:%S][%*][%n] %v");
    return formatter;
}

class WindowSinkAdapter final : public spdlog::sinks::base_sink<std::mutex> {
public:
    void set(WindowSink sink) {
        std::lock_guard lock(mutex_);
        sink_ = std::move(sink);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (!sink_) return;
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        std::string line(buf.data(), buf.size());
        if (!line.empty() && line.back() == '\n') line.pop_back();
        sink_(line, from_spdlog(msg.level));
    }
    void flush_() override {}

private:
    WindowSink sink_;
};

// The log file: each record is one write() to a descriptor opened for appending, so it is on disk
// (in the page cache) the moment it is written and a killed or crashed program leaves its log
// behind. No buffer of ours to flush.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit AppendFileSink(int fd) : fd_(fd) {}
    ~AppendFileSink() override { ::close(fd_); }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        const char* data = buf.data();
        std::size_t left = buf.size();
        while (left > 0) {
            ssize_t n = ::write(fd_, data, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // a full disk drops the record; the other outputs still have it
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    void flush_() override {}

private:
    int fd_;
};

// Opens the log file for appending, owner-only: created 0600, and an older file with wider rights
// tightened to 0600 (the log may name accounts). -1 when it cannot be opened.
int open_log_file(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
    return fd;
}

struct State {
    Config config;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
    std::shared_ptr<spdlog::sinks::sink> file_sink;
};

// Never destroyed: a detached thread may still log while static objects are torn down at exit.
std::shared_mutex& g_mutex = *new std::shared_mutex;
std::shared_ptr<State>& g_state = *new std::shared_ptr<State>;
// Lives for the process: the framework connects it once, whatever init does later.
const std::shared_ptr<WindowSinkAdapter>& g_window_sink =
    *new std::shared_ptr<WindowSinkAdapter>(std::make_shared<WindowSinkAdapter>());

std::shared_ptr<State> make_state(const Config& config) {
    auto state = std::make_shared<State>();
    state->config = config;
    if (config.to_stdout) state->sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    state->sinks.push_back(g_window_sink);
    if (!config.file.empty()) {
        std::error_code ec;
        auto dir = config.file.parent_path();
        if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
            std::filesystem::create_directories(dir, ec);
            ::chmod(dir.c_str(), 0700);
        }
        if (config.max_file_bytes > 0) {
            auto size = std::filesystem::file_size(config.file, ec);
            if (!ec && size > config.max_file_bytes) {
                auto previous = config.file;
                previous += ".1";
                std::filesystem::rename(config.file, previous, ec);
                if (ec) std::filesystem::remove(config.file, ec);
            }
        }
        int fd = open_log_file(config.file);
        // No file output when the file cannot be opened; the other outputs still work.
        if (fd >= 0) {
            state->file_sink = std::make_shared<AppendFileSink>(fd);
            state->sinks.push_back(state->file_sink);
        }
    }
    for (auto& sink : state->sinks) {
        sink->set_formatter(make_formatter());
        sink->set_level(spdlog::level::trace);
    }
    return state;
}

std::shared_ptr<State> current() {
    {
        std::shared_lock lock(g_mutex);
        if (g_state) return g_state;
    }
    std::unique_lock lock(g_mutex);
    if (!g_state) g_state = make_state(Config{});
    return g_state;
}

bool target_matches(std::string_view target, std::string_view prefix) {
    if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

void init(const Config& config) {
    auto state = make_state(config);
    std::unique_lock lock(g_mutex);
    g_state = std::move(state);
}

void set_window_sink(WindowSink sink) { g_window_sink->set(std::move(sink)); }

bool enabled(std::string_view target, Level level) {
    auto state = current();
    Level threshold = state->config.default_level;
    std::size_t best = 0;
    bool found = false;
    for (const auto& [prefix, prefix_level] : state->config.targets) {
        if (target_matches(target, prefix) && (!found || prefix.size() > best)) {
            best = prefix.size();
            threshold = prefix_level;
            found = true;
        }
    }
    return static_cast<int>(level) >= static_cast<int>(threshold);
}

void write(std::string_view target, Level level, std::string_view message) {
    // A record written while an output is busy with another on this thread (an output, or what it
    // calls, logging itself) would wait for that output forever; it is dropped instead.
    static thread_local bool writing = false;
    if (writing) return;
    writing = true;
    struct Reset {
        ~Reset() { writing = false; }
    } reset;
    auto state = current();
    // A record carrying a huge value (a whole argument, a reply) is cut, so one call cannot write
    // megabytes to every output.
    std::string clipped;
    if (message.size() > kMaxRecordBytes) {
        std::size_t cut = kMaxRecordBytes;
        while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
        clipped = fmt::format("{}…({} bytes)", message.substr(0, cut), message.size());
        message = clipped;
    }
    // Records name files and people from outside; one that reorders itself would mislead the reader.
    std::string shown;
    if (std::any_of(message.begin(), message.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        shown = fw::display_text(message);
        message = shown;
    }
    spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                 spdlog::string_view_t(message.data(), message.size()));
    for (auto& sink : state->sinks) {
        try {
            sink->log(msg);
        } catch (...) {
            // An output that fails must not take the caller down with it.
        }
    }
}

std::string format_line(std::time_t when, Level level, std::string_view target, std::string_view message) {
    std::tm tm{};
    if (!::localtime_r(&when, &tm)) ::gmtime_r(&when, &tm);
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, coloured_level(level), target, message);
}

void flush() {
    auto state = current();
    for (auto& sink : state->sinks) sink->flush();
}

}  // namespace veko::log
