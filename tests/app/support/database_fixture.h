#pragma once
// Helpers for the database tests: capturing log records, and raw looks at SQLite files that do
// not go through the code under test.

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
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

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A plain sqlite3 handle, for setting up and inspecting files independently of the pool.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& path) { sqlite3_open(path.c_str(), &db_); }
    ~RawDb() { sqlite3_close(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    // Runs statements; returns SQLite's error text, empty on success.
    std::string exec(const std::string& sql) {
        char* err = nullptr;
        sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
        std::string text = err ? err : "";
        sqlite3_free(err);
        return text;
    }
    // Every row of a query, each column as text ("NULL" for NULL).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return out;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                auto* text = sqlite3_column_text(stmt, i);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        return out;
    }
    // The first column of the first row, "" when none.
    std::string value(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() || r[0].empty() ? "" : r[0][0];
    }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace veko::testsupport
