/*
 * Offers pages path arithmetic and the locations of known directories. Each handler reads its
 * arguments, works on the path as text and answers with a string or boolean; unusable input is
 * reported by throwing PluginArgError. Most results pass through normal, so they share one form.
 * Only resolve_directory needs the application, through the pointer that setup stores, so setup
 * must run before it is called.
 */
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

// Works on the text alone, so symbolic links are not followed. "/a/b/../c/" becomes "/a/c/" and
// then loses its slash. The root "/" keeps its slash because of the size test, and an empty path
// becomes ".".
std::string normal(const fs::path& p) {
    auto s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s.empty() ? "." : s;
}

int directory_number(const Json& value) {
    if (auto n = paths::base_directory_number(value)) return *n;
    throw PluginArgError("invalid args `directory`: unknown base directory " + value.dump());
}

class PathPlugin : public CommandPlugin {
public:
    PathPlugin() {
        value_command("resolve_directory", [this](const Json& args) {
            auto base = directory(directory_number(plugin_args::require(args, "directory")));
            auto rest = plugin_args::optional_string(args, "path");
            // A missing or empty "path" gives the base directory itself.
            return Json(normal(rest && !rest->empty() ? base / *rest : base));
        });
        value_command("resolve", [](const Json& args) {
            // Starts at the working directory, and an absolute part replaces everything before it:
            // from "/w", the parts "a", "/b" and "../c" give "/w/a", "/b", "/b/../c" and finally
            // "/c".
            fs::path out = fs::current_path();
            for (const auto& part : segments(args)) out = out / part;
            return Json(normal(out));
        });
        value_command("normalize", [](const Json& args) {
            auto p = plugin_args::string(args, "path");
            return Json(p.empty() ? std::string(".") : normal(p));
        });
        value_command("join", [](const Json& args) {
            // With no parts the path stays empty and the answer is ".".
            fs::path out;
            for (const auto& part : segments(args)) out /= part;
            return Json(normal(out));
        });
        value_command("dirname", [](const Json& args) {
            fs::path p = plugin_args::string(args, "path");
            // Normalizing first removes a trailing slash, so "/a/b/" gives "/a"; parent_path alone
            // would give "/a/b". A bare name such as "a" has an empty parent and is refused, while
            // "/" is its own parent.
            auto parent = fs::path(normal(p)).parent_path();
            if (parent.empty()) throw PluginArgError("path does not have a parent");
            return Json(parent.string());
        });
        value_command("extname", [](const Json& args) {
            fs::path p = plugin_args::string(args, "path");
            auto ext = p.filename().extension().string();
            // The extension includes its dot, so size 1 means a name ending in a dot, like "a.".
            // "a.tar.gz" gives "gz", and ".profile" has no extension because its only dot comes
            // first.
            if (ext.size() <= 1) throw PluginArgError("path does not have an extension");
            return Json(ext.substr(1));
        });
        value_command("basename", [](const Json& args) {
            fs::path p = normal(plugin_args::string(args, "path"));
            auto name = p.filename().string();
            if (name.empty() || name == "/" || name == "..") throw PluginArgError("path does not have a file name");
            if (auto ext = plugin_args::optional_string(args, "ext")) {
                // The suffix is cut only from a longer name: "report.txt" without ".txt" is
                // "report", but a file named just ".txt" keeps its name rather than becoming
                // empty.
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
        // Only the address is kept, so the application must outlive the plugin's use of it.
        app_ = &app;
        return std::nullopt;
    }
    std::string init_script() const override {
        // resolve and join gather their arguments into the "paths" list that segments expects. sep
        // and delimiter are answered in the page without a command.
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
    // One element that is not a string refuses the whole list; an empty list is accepted.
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

    // Turns a failed lookup into an argument error carrying its text. Requires app_ to be set.
    fs::path directory(int number) const {
        auto dir = paths::base_directory(number, *app_);
        if (!dir.ok()) throw PluginArgError(dir.error);
        return dir.path;
    }

    AppHandle* app_ = nullptr;
};

}  // namespace

std::shared_ptr<Plugin> make_path_plugin() { return std::make_shared<PathPlugin>(); }

}  // namespace veko::fw::plugins
