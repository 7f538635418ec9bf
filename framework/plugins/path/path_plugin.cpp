#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/paths.h"
#include "plugins/plugins.h"

namespace veko::fw::plugins {
namespace {

namespace fs = std::filesystem;

fs::path home() {
    const char* h = std::getenv("HOME");
    return h ? fs::path(h) : fs::path("/");
}

fs::path xdg(const char* var, const char* fallback) {
    const char* v = std::getenv(var);
    if (v && *v && fs::path(v).is_absolute()) return v;
    return home() / fallback;
}

// A folder of ~/.config/user-dirs.dirs ("XDG_MUSIC_DIR="$HOME/Music""), else ~/<fallback>.
fs::path user_dir(const std::string& key, const char* fallback) {
    std::ifstream in(xdg("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) != 0) continue;
        auto value = line.substr(key.size() + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) return home() / value.substr(std::min<std::size_t>(value.size(), 6));
        if (!value.empty() && value.front() == '/') return value;
    }
    return home() / fallback;
}

std::string normal(const fs::path& p) {
    auto s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s.empty() ? "." : s;
}

// Names follow the numbering pages use for base directories.
constexpr const char* kDirectoryNames[] = {"",          "audio",     "cache",       "config",       "data",
                                           "localData", "document",  "download",    "picture",      "public",
                                           "video",     "resource",  "temp",        "appConfig",    "appData",
                                           "appLocalData", "appCache", "appLog",     "desktop",      "executable",
                                           "font",      "home",      "runtime",     "template"};

int directory_number(const Json& value) {
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        if (n >= 1 && n <= 23) return static_cast<int>(n);
    } else if (value.is_string()) {
        auto wanted = value.get<std::string>();
        auto lower = [](std::string s) {
            std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
            return s;
        };
        for (int i = 1; i <= 23; ++i) {
            if (lower(kDirectoryNames[i]) == lower(wanted)) return i;
        }
    }
    throw PluginArgError("invalid args `directory`: unknown base directory " + value.dump());
}

class PathPlugin : public CommandPlugin {
public:
    PathPlugin() {
        value_command("resolve_directory", [this](const Json& args) {
            auto base = directory(directory_number(plugin_args::require(args, "directory")));
            auto rest = plugin_args::optional_string(args, "path");
            return Json(normal(rest && !rest->empty() ? base / *rest : base));
        });
        value_command("resolve", [](const Json& args) {
            fs::path out = fs::current_path();
            for (const auto& part : segments(args)) out = out / part;
            return Json(normal(out));
        });
        value_command("normalize", [](const Json& args) {
            auto p = plugin_args::string(args, "path");
            return Json(p.empty() ? std::string(".") : normal(p));
        });
        value_command("join", [](const Json& args) {
            fs::path out;
            for (const auto& part : segments(args)) out /= part;
            return Json(normal(out));
        });
        value_command("dirname", [](const Json& args) {
            fs::path p = plugin_args::string(args, "path");
            auto parent = fs::path(normal(p)).parent_path();
            if (parent.empty()) throw PluginArgError("path does not have a parent");
            return Json(parent.string());
        });
        value_command("extname", [](const Json& args) {
            fs::path p = plugin_args::string(args, "path");
            auto ext = p.filename().extension().string();
            if (ext.size() <= 1) throw PluginArgError("path does not have an extension");
            return Json(ext.substr(1));
        });
        value_command("basename", [](const Json& args) {
            fs::path p = normal(plugin_args::string(args, "path"));
            auto name = p.filename().string();
            if (name.empty() || name == "/" || name == "..") throw PluginArgError("path does not have a file name");
            if (auto ext = plugin_args::optional_string(args, "ext")) {
                if (name.size() > ext->size() && name.compare(name.size() - ext->size(), ext->size(), *ext) == 0) {
                    name.resize(name.size() - ext->size());
                }
            }
            return Json(name);
        });
        value_command("is_absolute", [](const Json& args) {
            return Json(fs::path(plugin_args::string(args, "path")).is_absolute());
        });
    }
    std::string name() const override { return "path"; }
    std::optional<std::string> setup(AppHandle& app, const AppContext&) override {
        app_ = &app;
        return std::nullopt;
    }
    std::string init_script() const override {
        return R"JS(if (window.__VEKO__) { const i = window.__VEKO__.core.invoke; window.__VEKO__.path = {
  resolveDirectory: (directory, path) => i("plugin:path|resolve_directory", { directory, path }),
  appDataDir: () => i("plugin:path|resolve_directory", { directory: "appData" }),
  appCacheDir: () => i("plugin:path|resolve_directory", { directory: "appCache" }),
  appLogDir: () => i("plugin:path|resolve_directory", { directory: "appLog" }),
  appConfigDir: () => i("plugin:path|resolve_directory", { directory: "appConfig" }),
  resourceDir: () => i("plugin:path|resolve_directory", { directory: "resource" }),
  homeDir: () => i("plugin:path|resolve_directory", { directory: "home" }),
  downloadDir: () => i("plugin:path|resolve_directory", { directory: "download" }),
  resolve: (...paths) => i("plugin:path|resolve", { paths }), normalize: (path) => i("plugin:path|normalize", { path }),
  join: (...paths) => i("plugin:path|join", { paths }), dirname: (path) => i("plugin:path|dirname", { path }),
  extname: (path) => i("plugin:path|extname", { path }), basename: (path, ext) => i("plugin:path|basename", { path, ext }),
  isAbsolute: (path) => i("plugin:path|is_absolute", { path }), sep: () => "/", delimiter: () => ":" }; })JS";
    }

private:
    static std::vector<std::string> segments(const Json& args) {
        const Json& paths = plugin_args::require(args, "paths");
        if (!paths.is_array()) throw PluginArgError("invalid args `paths`: expected a list of strings");
        std::vector<std::string> out;
        for (const auto& p : paths) {
            if (!p.is_string()) throw PluginArgError("invalid args `paths`: expected a list of strings");
            out.push_back(p.get<std::string>());
        }
        return out;
    }

    fs::path checked(const PathResult& result) const {
        if (!result.ok()) throw PluginArgError(result.error);
        return result.path;
    }

    fs::path directory(int number) const {
        switch (number) {
            case 1: return user_dir("XDG_MUSIC_DIR", "Music");
            case 2: return xdg("XDG_CACHE_HOME", ".cache");
            case 3: return xdg("XDG_CONFIG_HOME", ".config");
            case 4:
            case 5: return xdg("XDG_DATA_HOME", ".local/share");
            case 6: return user_dir("XDG_DOCUMENTS_DIR", "Documents");
            case 7: return user_dir("XDG_DOWNLOAD_DIR", "Downloads");
            case 8: return user_dir("XDG_PICTURES_DIR", "Pictures");
            case 9: return user_dir("XDG_PUBLICSHARE_DIR", "Public");
            case 10: return user_dir("XDG_VIDEOS_DIR", "Videos");
            case 11: return checked(app_->resource_dir());
            case 12: return fs::temp_directory_path();
            case 13: return checked(app_->app_config_dir());
            case 14:
            case 15: return checked(app_->app_data_dir());
            case 16: return checked(app_->app_cache_dir());
            case 17: return checked(app_->app_log_dir());
            case 18: return user_dir("XDG_DESKTOP_DIR", "Desktop");
            case 19: return home() / ".local/bin";
            case 20: return xdg("XDG_DATA_HOME", ".local/share") / "fonts";
            case 21: return home();
            case 22: {
                const char* run = std::getenv("XDG_RUNTIME_DIR");
                if (!run || !*run) throw PluginArgError("unknown path: the runtime directory is not set");
                return run;
            }
            default: return user_dir("XDG_TEMPLATES_DIR", "Templates");
        }
    }

    AppHandle* app_ = nullptr;
};

}  // namespace

std::shared_ptr<Plugin> make_path_plugin() { return std::make_shared<PathPlugin>(); }

}  // namespace veko::fw::plugins
