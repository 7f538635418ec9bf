/*
 * Answers pages' questions about the system, asking the system anew on each call and keeping no
 * state. The constructor registers one handler per command, and the init script gives pages a
 * function for each of them.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "plugins/plugins.h"

namespace veko::fw::plugins {
namespace {

// VERSION_ID="24.04" gives 24.04: the 11 characters of the key are cut off, then the surrounding
// quotes. If the file cannot be read, or has no such line with a value, the kernel release is
// returned instead, and an empty string if uname fails too.
std::string os_version() {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VERSION_ID=", 0) != 0) continue;
        auto value = line.substr(11);
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        if (!value.empty()) return value;
    }
    utsname u{};
    return ::uname(&u) == 0 ? std::string(u.release) : std::string();
}

// "zh_CN.UTF-8" -> "zh-CN"; null for the C locale or none.
Json locale() {
    // The first variable that is set and not empty decides. "C" there ends the search with null
    // even if a later variable names a language.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (!v || !*v) continue;
        std::string s(v);
        // The encoding and modifier are cut off before the comparison, so "C.UTF-8" also counts as
        // the C locale.
        s = s.substr(0, s.find_first_of(".@"));
        if (s == "C" || s == "POSIX" || s.empty()) return Json();
        for (auto& c : s) {
            if (c == '_') c = '-';
        }
        return s;
    }
    return Json();
}

class OsPlugin : public CommandPlugin {
public:
    OsPlugin() {
        value_command("platform", [](const Json&) { return Json("linux"); });
        value_command("os_type", [](const Json&) { return Json("linux"); });
        value_command("family", [](const Json&) { return Json("unix"); });
        value_command("arch", [](const Json&) {
            utsname u{};
            return Json(::uname(&u) == 0 ? std::string(u.machine) : std::string("unknown"));
        });
        value_command("version", [](const Json&) { return Json(os_version()); });
        value_command("locale", [](const Json&) { return locale(); });
        value_command("hostname", [](const Json&) {
            // The buffer is zeroed and its last byte withheld from gethostname, so the name stays
            // terminated even when it is cut to 255 bytes.
            char name[256] = {};
            return ::gethostname(name, sizeof name - 1) == 0 ? Json(std::string(name)) : Json();
        });
        value_command("exe_extension", [](const Json&) { return Json(""); });
    }
    std::string name() const override { return "os"; }
    std::string init_script() const override {
        // The command names here must match those registered above; type and exeExtension differ
        // from their commands, os_type and exe_extension.
        return R"JS(if (window.__VEKO__) { const i = window.__VEKO__.core.invoke; window.__VEKO__.os = {
  platform: () => i("plugin:os|platform"), type: () => i("plugin:os|os_type"), family: () => i("plugin:os|family"),
  arch: () => i("plugin:os|arch"), version: () => i("plugin:os|version"), locale: () => i("plugin:os|locale"),
  hostname: () => i("plugin:os|hostname"), exeExtension: () => i("plugin:os|exe_extension") }; })JS";
    }
};

}  // namespace

std::shared_ptr<Plugin> os() { return std::make_shared<OsPlugin>(); }

}  // namespace veko::fw::plugins
