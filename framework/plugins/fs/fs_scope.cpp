/*
 * Holds path patterns that the program allows or forbids while it runs, and adds them to the scope
 * of a call. merged() works on a copy, so neither the call's own scope nor the stored lists
 * change. One mutex guards both lists, so patterns can be added while calls are served.
 */
#include "plugins/fs/fs_scope.h"

#include <system_error>

namespace veko::fw {

namespace fs = std::filesystem;

void FsScope::allow(std::string pattern) {
    std::lock_guard lock(mutex_);
    allow_.push_back(std::move(pattern));
}

void FsScope::forbid(std::string pattern) {
    std::lock_guard lock(mutex_);
    forbid_.push_back(std::move(pattern));
}

std::optional<std::string> FsScope::allow_directory(const fs::path& dir, bool recursive) {
    auto written = dir.lexically_normal().string();
    while (written.size() > 1 && written.back() == '/') written.pop_back();
    if (written.empty() || written == ".") return "cannot allow the folder `" + dir.string() + "`: it names no folder";
    std::vector<std::string> folders = {written};
    if (dir.is_relative()) {
        std::error_code ec;
        auto absolute = fs::current_path(ec) / dir;
        if (!ec && fs::is_directory(absolute, ec)) {
            auto name = absolute.lexically_normal().string();
            while (name.size() > 1 && name.back() == '/') name.pop_back();
            folders.push_back(name);
        }
    }
    for (const auto& folder : folders) {
        allow(folder);
        allow(folder + (recursive ? "/**" : "/*"));
    }
    return std::nullopt;
}

CommandScope FsScope::merged(const CommandScope& call_scope) const {
    CommandScope scope = call_scope;
    std::lock_guard lock(mutex_);
    for (const auto& p : allow_) scope.allow.push_back(Json{{"path", p}});
    for (const auto& p : forbid_) scope.deny.push_back(Json{{"path", p}});
    return scope;
}

std::vector<std::string> FsScope::allowed() const {
    std::lock_guard lock(mutex_);
    return allow_;
}

}  // namespace veko::fw
