/*
 * Works out from the environment and /proc which program file and arguments this process was
 * started with, and spawns that program again. The restart takes its path and argument list from
 * the two lookups and reports failure as text. Separately, a handler stores an arriving end signal
 * in a flag that start-up code can read later.
 */
#include "core/program.h"

#include <signal.h>

#include <csignal>

#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

extern char** environ;

namespace veko::fw::program {

std::filesystem::path installed_path() {
    // Inside an AppImage the executable link points into a temporary mount, so the absolute
    // APPIMAGE path wins.
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage == '/') return appimage;
    std::error_code ec;
    // A failed read gives an empty path, which start_again() turns into its error.
    std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // The kernel marks an executable whose file was replaced; the name now holds the new program.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        path.resize(path.size() - kDeleted.size());
    }
    return path;
}

std::vector<std::string> arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t start = 0; start < raw.size();) {
        auto end = raw.find('\0', start);
        // Arguments end in NUL, so "a\0\0b\0" gives "a", "" and "b"; the empty one is kept.
        if (end == std::string::npos) end = raw.size();
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::optional<std::string> start_again() {
    auto path = installed_path();
    if (path.empty() || ::access(path.c_str(), X_OK) != 0) return "failed to restart: cannot start the program again";
    auto args = arguments();
    if (args.empty()) args.push_back(path.string());
    std::vector<char*> argv;
    // These pointers refer into the strings of args, which must stay unchanged until the spawn
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return "failed to restart: cannot start the program again";
    return std::nullopt;
}

namespace {
volatile std::sig_atomic_t g_held_signal = 0;
}  // namespace

void hold_end_signals() {
    struct sigaction action {};
    // A later signal overwrites an earlier one.
    action.sa_handler = [](int signal) { g_held_signal = signal; };
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

int held_end_signal() { return g_held_signal; }

}  // namespace veko::fw::program
