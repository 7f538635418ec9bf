#pragma once
// "single-instance": one running instance per session. The window backend claims the
// application's name on the session bus before anything else of the application starts; a later
// start finds the running instance, hands it its arguments and working directory, and ends with
// status 0. The running instance hears of it through the handler.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/plugin.h"

namespace veko::fw::plugins {

// `args`: the later start's arguments, program path first; `cwd`: its working directory. Runs on
// the main thread of the running instance.
using SecondStartHandler =
    std::function<void(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;

class SingleInstance : public Plugin {
public:
    explicit SingleInstance(SecondStartHandler handler) : handler_(std::move(handler)) {}

    std::string name() const override { return "single-instance"; }
    // No commands of its own.
    bool handle(const std::string&, const Invocation&, const CommandScope&) override { return false; }

    void second_start(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd) const {
        if (handler_) handler_(app, args, cwd);
    }

private:
    SecondStartHandler handler_;
};

std::shared_ptr<Plugin> single_instance(SecondStartHandler handler);

}  // namespace veko::fw::plugins
