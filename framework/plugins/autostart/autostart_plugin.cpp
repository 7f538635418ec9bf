// "autostart": starts the program at login through an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<product>.desktop, that runs this executable with fixed arguments.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/paths.h"
#include "plugins/common/plugin_util.h"
#include "plugins/plugins.h"

namespace veko::fw::plugins {
namespace {

namespace fs = std::filesystem;

// One argument of an Exec line: quoted when it holds a character the entry format reserves. A
// value is unescaped as a string before the quoting applies, hence the doubled backslashes.
std::string exec_quoted(const std::string& arg) {
    if (arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`=%") == std::string::npos && !arg.empty()) return arg;
    std::string out = "\"";
    for (char c : arg) {
        if (c == '\\') out += "\\\\\\\\";
        else if (c == '"' || c == '`' || c == '$') out += std::string("\\\\") + c;
        else if (c == '%') out += "%%";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out + "\"";
}

// The value of a "Key=value" line of the entry's main group.
std::optional<std::string> entry_value(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return std::nullopt;
}

class AutostartPlugin : public CommandPlugin {
public:
    explicit AutostartPlugin(std::vector<std::string> args) : args_(std::move(args)) {
        command("enable", on_worker([this](const Invocation&, const CommandScope&) {
            enable();
            return OrderedJson();
        }));
        command("disable", on_worker([this](const Invocation&, const CommandScope&) {
            auto path = entry_path();
            std::error_code ec;
            fs::remove(path, ec);
            if (ec) throw PluginArgError("failed to remove the autostart entry `" + path.string() + "`: " + ec.message());
            return OrderedJson();
        }));
        command("is_enabled", on_worker([this](const Invocation&, const CommandScope&) {
            std::ifstream in(entry_path());
            if (!in) return OrderedJson(false);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The desktop's own switch turns an entry off without removing it.
            bool hidden = entry_value(text, "Hidden") == "true";
            bool off = entry_value(text, "X-GNOME-Autostart-enabled") == "false";
            return OrderedJson(!hidden && !off);
        }));
    }

    std::string name() const override { return "autostart"; }

    std::optional<std::string> setup(AppHandle&, const AppContext& context) override {
        product_ = context.identity.product_name.empty() ? std::string("app") : context.identity.product_name;
        return std::nullopt;
    }

    std::string init_script() const override {
        return R"JS(if (window.__VEKO__) { const i = window.__VEKO__.core.invoke; window.__VEKO__.autostart = {
  enable: () => i("plugin:autostart|enable"), disable: () => i("plugin:autostart|disable"),
  isEnabled: () => i("plugin:autostart|is_enabled") }; })JS";
    }

private:
    fs::path entry_path() const {
        auto config = paths::user_config_dir();
        if (!config.ok()) throw PluginArgError(config.error);
        return config.path / "autostart" / (product_ + ".desktop");
    }

    // The program a login should start: the AppImage when running from one, else this executable.
    static std::string executable() {
        if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) return appimage;
        std::error_code ec;
        auto exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec) throw PluginArgError("failed to find the program's executable: " + ec.message());
        return exe.string();
    }

    void enable() const {
        auto path = entry_path();
        std::string exec = exec_quoted(executable());
        for (const auto& a : args_) exec += " " + exec_quoted(a);
        std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + product_ + "\nComment=" + product_ +
                           " startup script\nExec=" + exec + "\nStartupNotify=false\nTerminal=false\n";
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) throw PluginArgError("failed to create `" + path.parent_path().string() + "`: " + ec.message());
        // Written beside the entry and renamed into place, so a login never finds half an entry.
        auto temp = path;
        temp += ".tmp-" + std::to_string(::getpid());
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << text;
            if (!out.flush()) throw PluginArgError("failed to write the autostart entry `" + path.string() + "`");
        }
        fs::rename(temp, path, ec);
        if (ec) {
            fs::remove(temp);
            throw PluginArgError("failed to write the autostart entry `" + path.string() + "`: " + ec.message());
        }
    }

    std::vector<std::string> args_;
    std::string product_ = "app";
};

}  // namespace

std::shared_ptr<Plugin> autostart(std::vector<std::string> args) {
    return std::make_shared<AutostartPlugin>(std::move(args));
}

}  // namespace veko::fw::plugins
