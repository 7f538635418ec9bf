/*
 * Works out where the application and the user keep their files on a Linux desktop, and creates
 * private directories. Environment variables are consulted first, with fixed places under the home
 * directory or the system as fallbacks. A lookup that fails returns a result carrying an error
 * text, and the helpers that append a name pass such a result on untouched, so callers check once
 * at the end. Pages name a directory by number or by name; one function reduces both to a number
 * and another resolves that number, partly through the application handle.
 */
#include "core/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/text.h"

namespace veko::fw::paths {
namespace {

namespace fs = std::filesystem;

// A relative value in the variable is ignored just like an unset or empty one, and the folder
// under HOME is used instead.
PathResult base_dir(const char* xdg_var, const char* home_suffix) {
    if (const char* xdg = std::getenv(xdg_var); xdg && *xdg && fs::path(xdg).is_absolute()) {
        return {fs::path(xdg), {}};
    }
    const char* home = std::getenv("HOME");
    if (!home || !*home) return {{}, "unknown path: the home directory is not set"};
    return {fs::path(home) / home_suffix, {}};
}

// Keeps the first error: appending to a failed result would otherwise yield a relative path that
// looks usable.
PathResult joined(PathResult base, const std::string& name) {
    if (!base.ok()) return base;
    return {base.path / name, {}};
}

PathResult home() {
    const char* h = std::getenv("HOME");
    if (!h || !*h) return {{}, "unknown path: the home directory is not set"};
    return {fs::path(h), {}};
}

// A folder of ~/.config/user-dirs.dirs ("XDG_MUSIC_DIR="$HOME/Music""), else ~/<fallback>.
PathResult user_dir(const std::string& key, const char* fallback) {
    auto h = home();
    if (!h.ok()) return h;
    auto config = base_dir("XDG_CONFIG_HOME", ".config");
    // A file that cannot be opened is no error: the loop reads nothing and the fallback applies.
    std::ifstream in(config.ok() ? config.path / "user-dirs.dirs" : fs::path());
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) != 0) continue;
        auto value = line.substr(key.size() + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // Drops the six characters of `$HOME/`, so `$HOME/Music` leaves `Music`. The slash has to
        // go too, since joining an absolute path would replace the home directory. A bare `$HOME`
        // has five characters, and `min` keeps `substr` within range.
        if (value.rfind("$HOME", 0) == 0) return {h.path / value.substr(std::min<std::size_t>(value.size(), 6)), {}};
        if (!value.empty() && value.front() == '/') return {fs::path(value), {}};
    }
    return {h.path / fallback, {}};
}

// The index of a name is its number in `base_directory`, so the order here and the cases there
// must change together. Index 0 only fills the place, as numbering starts at 1.
constexpr const char* kDirectoryNames[] = {"",          "audio",        "cache",    "config",   "data",
                                           "localData", "document",     "download", "picture",  "public",
                                           "video",     "resource",     "temp",     "appConfig", "appData",
                                           "appLocalData", "appCache",  "appLog",   "desktop",  "executable",
                                           "font",      "home",         "runtime",  "template"};

}  // namespace

PathResult app_data_dir(const std::string& identifier) {
    return joined(base_dir("XDG_DATA_HOME", ".local/share"), identifier);
}

PathResult app_log_dir(const std::string& identifier) { return joined(app_data_dir(identifier), "logs"); }

PathResult app_cache_dir(const std::string& identifier) {
    return joined(base_dir("XDG_CACHE_HOME", ".cache"), identifier);
}

PathResult app_config_dir(const std::string& identifier) {
    return joined(base_dir("XDG_CONFIG_HOME", ".config"), identifier);
}

PathResult user_config_dir() { return base_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<int> base_directory_number(const Json& value) {
    if (value.is_number_integer()) {
        // An unsigned value too large for the signed type turns negative here and fails the range
        // check.
        auto n = value.get<std::int64_t>();
        if (n >= 1 && n <= 23) return static_cast<int>(n);
    } else if (value.is_string()) {
        // Both sides are lowered, so `AppData` and `appdata` both give 14.
        auto wanted = to_lower(value.get<std::string>());
        for (int i = 1; i <= 23; ++i) {
            if (to_lower(kDirectoryNames[i]) == wanted) return i;
        }
    }
    return std::nullopt;
}

PathResult base_directory(int number, const AppHandle& app) {
    switch (number) {
        case 1: return user_dir("XDG_MUSIC_DIR", "Music");
        case 2: return base_dir("XDG_CACHE_HOME", ".cache");
        case 3: return base_dir("XDG_CONFIG_HOME", ".config");
        case 4:
        case 5: return base_dir("XDG_DATA_HOME", ".local/share");
        case 6: return user_dir("XDG_DOCUMENTS_DIR", "Documents");
        case 7: return user_dir("XDG_DOWNLOAD_DIR", "Downloads");
        case 8: return user_dir("XDG_PICTURES_DIR", "Pictures");
        case 9: return user_dir("XDG_PUBLICSHARE_DIR", "Public");
        case 10: return user_dir("XDG_VIDEOS_DIR", "Videos");
        case 11: return app.resource_dir();
        case 12: {
            std::error_code ec;
            auto tmp = fs::temp_directory_path(ec);
            if (ec) return {{}, "unknown path: " + ec.message()};
            return {tmp, {}};
        }
        case 13: return app.app_config_dir();
        case 14:
        case 15: return app.app_data_dir();
        case 16: return app.app_cache_dir();
        case 17: return app.app_log_dir();
        case 18: return user_dir("XDG_DESKTOP_DIR", "Desktop");
        case 19: return joined(home(), ".local/bin");
        case 20: return joined(base_dir("XDG_DATA_HOME", ".local/share"), "fonts");
        case 21: return home();
        case 22: {
            const char* run = std::getenv("XDG_RUNTIME_DIR");
            if (!run || !*run) return {{}, "unknown path: the runtime directory is not set"};
            return {fs::path(run), {}};
        }
        case 23: return user_dir("XDG_TEMPLATES_DIR", "Templates");
        default: return {{}, "unknown base directory " + std::to_string(number)};
    }
}

// The first match wins: the override, the executable's own folder, the `lib` folder beside it,
// `APPDIR`, then `/usr/lib`. The override and the last two are returned without checking that they
// exist, so a wrong one shows up only when a resource is opened.
PathResult resource_dir(const std::string& product_name) {
    if (const char* override_dir = std::getenv("VEKO_RESOURCE_DIR"); override_dir && *override_dir) {
        return {fs::path(override_dir), {}};
    }
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {{}, "failed to read the current executable's path: " + ec.message()};
    auto exe_dir = exe.parent_path();
    // A `configuration` folder marks a program that runs next to its resources. An error in `ec`
    // reads as "not there" and the search goes on.
    if (fs::is_directory(exe_dir / "configuration", ec)) return {exe_dir, {}};
    // Normalizing works on the text alone: `/usr/bin/../lib/x` becomes `/usr/lib/x`.
    auto lib_dir = (exe_dir / ".." / "lib" / product_name).lexically_normal();
    if (fs::exists(lib_dir, ec)) return {lib_dir, {}};
    if (const char* appdir = std::getenv("APPDIR"); appdir && *appdir) {
        return {fs::path(appdir) / "usr" / "lib" / product_name, {}};
    }
    return {fs::path("/usr/lib") / product_name, {}};
}

// Creates each missing level with mode 0700. Parents that already exist keep their mode; only the
// last directory is tightened.
std::optional<std::string> make_private_dir(const fs::path& dir) {
    auto failed = [&](int err) { return "failed to create `" + dir.string() + "`: " + std::generic_category().message(err); };
    fs::path partial;
    for (const auto& part : dir.lexically_normal()) {
        partial /= part;
        // For `/a/b` this tries `/`, `/a` and `/a/b`, so levels that already exist are expected.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
    }
    // EEXIST is also what a plain file gives, so the type is checked here. `stat` follows links,
    // so a link to a directory is accepted.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return failed(errno);
    if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
    // An existing directory with mode 0755 becomes 0700 if this user owns it; one owned by
    // somebody else is left as it is.
    if ((st.st_mode & 077) && st.st_uid == ::geteuid() && ::chmod(dir.c_str(), 0700) != 0) return failed(errno);
    return std::nullopt;
}

}  // namespace veko::fw::paths
