#include "core/paths.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace veko::fw::paths {
namespace {

namespace fs = std::filesystem;

PathResult base_dir(const char* xdg_var, const char* home_suffix) {
    if (const char* xdg = std::getenv(xdg_var); xdg && *xdg && fs::path(xdg).is_absolute()) {
        return {fs::path(xdg), {}};
    }
    const char* home = std::getenv("HOME");
    if (!home || !*home) return {{}, "unknown path: the home directory is not set"};
    return {fs::path(home) / home_suffix, {}};
}

PathResult joined(PathResult base, const std::string& name) {
    if (!base.ok()) return base;
    return {base.path / name, {}};
}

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

PathResult resource_dir(const std::string& product_name) {
    if (const char* override_dir = std::getenv("VEKO_RESOURCE_DIR"); override_dir && *override_dir) {
        return {fs::path(override_dir), {}};
    }
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {{}, "failed to read the current executable's path: " + ec.message()};
    auto exe_dir = exe.parent_path();
    if (fs::is_directory(exe_dir / "configuration", ec)) return {exe_dir, {}};
    auto lib_dir = (exe_dir / ".." / "lib" / product_name).lexically_normal();
    if (fs::exists(lib_dir, ec)) return {lib_dir, {}};
    if (const char* appdir = std::getenv("APPDIR"); appdir && *appdir) {
        return {fs::path(appdir) / "usr" / "lib" / product_name, {}};
    }
    return {fs::path("/usr/lib") / product_name, {}};
}

}  // namespace veko::fw::paths
