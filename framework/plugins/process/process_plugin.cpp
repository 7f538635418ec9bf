/*
 * Lets pages end or restart the application through the handle that setup stores, which must
 * happen before either command runs.
 */
#include "plugins/plugins.h"

namespace veko::fw::plugins {
namespace {

class ProcessPlugin : public CommandPlugin {
public:
    ProcessPlugin() {
        command("exit", [this](const Invocation& call, const CommandScope&) {
            // A missing or null code means 0. The bounds are those of a 32-bit integer, so the
            // cast to int below loses nothing.
            auto code = call.args().contains("code") && !call.args()["code"].is_null()
                            ? plugin_args::integer(call.args(), "code", INT32_MIN, INT32_MAX)
                            : 0;
            // Answered before exit is called, since afterwards the page may no longer be there to
            // receive it.
            call.resolve(Json());
            app_->exit(static_cast<int>(code));
        });
        command("restart", [this](const Invocation& call, const CommandScope&) {
            // An error text means the restart failed, and the page's call is rejected with it.
            if (auto err = app_->restart()) {
                call.reject_text(*err);
                return;
            }
            call.resolve(Json());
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
