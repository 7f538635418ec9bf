/*
 * Answers the page's questions about the program's identity and passes theme changes on to the
 * host. The constructor registers command handlers that read the name, version and identifier from
 * the object, and setup fills these in from the context, so it has to run before the page asks.
 * The init script gives the page window.__VEKO__.app, whose functions invoke commands registered
 * here.
 */
#include "plugins/plugins.h"

#include "app/app.h"

namespace veko::fw::plugins {
namespace {

class AppPlugin : public CommandPlugin {
public:
    explicit AppPlugin(std::function<void(std::optional<std::string>)> set_theme) {
        value_command("name", [this](const Json&) { return Json(package_name_); });
        value_command("version", [this](const Json&) { return Json(version_); });
        value_command("identifier", [this](const Json&) { return Json(identifier_); });
        value_command("framework_version", [](const Json&) { return Json(kFrameworkVersion); });
        // Not packaged in a known format when run from a build tree.
        value_command("bundle_type", [](const Json&) {
            const char* appimage = std::getenv("APPIMAGE");
            return appimage ? Json("appimage") : Json();
        });
        // App-level listeners exist on mobile platforms only; on the desktop there is nothing to hear.
        value_command("register_listener", [](const Json&) { return Json(); });
        value_command("remove_listener", [](const Json&) { return Json(); });
        // The handler keeps its own copy of the callback. An empty optional passes the check and
        // reaches the callback as it is, while a string such as "blue" is refused before the
        // callback runs. With no callback set, a valid theme is still answered with null.
        value_command("set_app_theme", [set_theme](const Json& args) {
            auto theme = plugin_args::optional_string(args, "theme");
            if (theme && *theme != "light" && *theme != "dark") {
                throw PluginArgError("invalid args `theme`: expected \"light\", \"dark\" or null");
            }
            if (set_theme) set_theme(theme);
            return Json();
        });
    }
    std::string name() const override { return "app"; }
    std::optional<std::string> setup(AppHandle&, const AppContext& context) override {
        // The package's name wins and the product name fills in only when it is empty. The version
        // is chosen the same way; the identifier has no fallback.
        package_name_ = context.package.name.empty() ? context.identity.product_name : context.package.name;
        version_ = context.package.version.empty() ? context.identity.version : context.package.version;
        identifier_ = context.identity.identifier;
        return std::nullopt;
    }
    std::string init_script() const override {
        return R"JS(if (window.__VEKO__) { const i = window.__VEKO__.core.invoke; window.__VEKO__.app = {
  getName: () => i("plugin:app|name"), getVersion: () => i("plugin:app|version"),
  getIdentifier: () => i("plugin:app|identifier"), getFrameworkVersion: () => i("plugin:app|framework_version"),
  getBundleType: () => i("plugin:app|bundle_type"), setTheme: (theme) => i("plugin:app|set_app_theme", { theme }) }; })JS";
    }

private:
    std::string package_name_, version_, identifier_;
};

}  // namespace

std::shared_ptr<Plugin> make_app_plugin(std::function<void(std::optional<std::string>)> set_theme) {
    return std::make_shared<AppPlugin>(std::move(set_theme));
}

}  // namespace veko::fw::plugins
