// "shell": opens addresses and local files with the desktop's default handlers. It runs no
// program.

#include "plugins/common/plugin_util.h"
#include "plugins/opener/system_open.h"
#include "plugins/plugins.h"

namespace veko::fw::plugins {
namespace {

class ShellPlugin : public CommandPlugin {
public:
    ShellPlugin() {
        command("open", on_worker([](const Invocation& call, const CommandScope&) {
            // A null "with" counts as absent, so a caller may pass the field along without
            // choosing a program.
            if (call.args().contains("with") && !call.args()["with"].is_null()) {
                throw PluginArgError("opening with a chosen program is not allowed; the desktop's default handler is used");
            }
            std::string error;
            // classify reports a refusal by an empty result and the reason in error, while open
            // returns the reason itself and nothing on success. Both reasons reach the page as the
            // command's error.
            auto target = opener::classify(plugin_args::string(call.args(), "path"), error);
            if (!target) throw PluginArgError(error);
            if (auto failed = opener::open(*target)) throw PluginArgError(*failed);
            return OrderedJson();
        }));
        // The configuration's shell scope names no program, and nothing here runs one.
        command("execute", [](const Invocation& call, const CommandScope&) {
            // The name is read only for the message.
            auto program = plugin_args::string(call.args(), "program");
            throw PluginArgError("program not allowed on the configured shell scope: " + program);
        });
    }
    std::string name() const override { return "shell"; }
    std::string init_script() const override {
        // A single string given as args becomes a one-element list, so "-l" is sent as ["-l"].
        return R"JS(if (window.__VEKO__) { const i = window.__VEKO__.core.invoke;
  class Command {
    constructor(program, args = [], options = {}) { this.program = program; this.args = typeof args === "string" ? [args] : args; this.options = options; }
    static create(program, args, options) { return new Command(program, args, options); }
    execute() { return i("plugin:shell|execute", { program: this.program, args: this.args, options: this.options }); }
  }
  window.__VEKO__.shell = { Command, open: (path, openWith) => i("plugin:shell|open", { path, with: openWith }) }; })JS";
    }
};

}  // namespace

std::shared_ptr<Plugin> shell() { return std::make_shared<ShellPlugin>(); }

}  // namespace veko::fw::plugins
