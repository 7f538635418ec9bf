#include <spawn.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "log/log.h"
#include "plugins/plugins.h"

extern char** environ;

namespace veko::fw::plugins {
namespace {

// Starts this program again with the arguments it was started with.
std::optional<std::string> start_again() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t start = 0; start < raw.size();) {
        auto end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    if (args.empty()) args.push_back("veko");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return "failed to restart: cannot start the program again";
    return std::nullopt;
}

class ProcessPlugin : public CommandPlugin {
public:
    ProcessPlugin() {
        command("exit", [this](const Invocation& call, const CommandScope&) {
            auto code = call.args().contains("code") && !call.args()["code"].is_null()
                            ? plugin_args::integer(call.args(), "code", INT32_MIN, INT32_MAX)
                            : 0;
            call.resolve(Json());
            app_->exit(static_cast<int>(code));
        });
        command("restart", [this](const Invocation& call, const CommandScope&) {
            if (auto err = start_again()) {
                call.reject_text(*err);
                return;
            }
            call.resolve(Json());
            app_->exit(0);
        });
    }
    std::string name() const override { return "process"; }
    std::optional<std::string> setup(AppHandle& app, const AppContext&) override {
        app_ = &app;
        return std::nullopt;
    }
    std::string init_script() const override {
        return R"JS(if (window.__VEKO__) { const i = window.__VEKO__.core.invoke; window.__VEKO__.process = {
  exit: (code = 0) => i("plugin:process|exit", { code }), relaunch: () => i("plugin:process|restart") }; })JS";
    }

private:
    AppHandle* app_ = nullptr;
};

}  // namespace

std::shared_ptr<Plugin> process() { return std::make_shared<ProcessPlugin>(); }

}  // namespace veko::fw::plugins
