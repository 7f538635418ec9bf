#pragma once
// Integrations: named groups of "plugin:<name>|<command>" commands, registered in a fixed order. A
// call reaches its integration only after the permission check has passed.

#include <functional>
#include <map>
#include <stdexcept>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/acl.h"
#include "bridge/invocation.h"
#include "core/app_context.h"
#include "core/app_handle.h"

namespace veko::fw {

class Plugin {
public:
    virtual ~Plugin() = default;

    virtual std::string name() const = 0;

    // Called once when the application is built, on the main thread. An error text fails the build.
    virtual std::optional<std::string> setup(AppHandle& app, const AppContext& context) {
        (void)app;
        (void)context;
        return std::nullopt;
    }

    // Handles one call of "plugin:<name>|<command>" (on the main thread). The invocation must be
    // answered, now or later. Returns false when the integration has no such command.
    virtual bool handle(const std::string& command, const Invocation& call, const CommandScope& scope) = 0;

    // The script that adds the integration's functions to the framework's global object in every
    // page; runs only where that object exists.
    virtual std::string init_script() const { return {}; }
};

class PluginRegistry {
public:
    // Adds an integration after the ones already registered; an error text for a repeated name.
    std::optional<std::string> add(std::shared_ptr<Plugin> plugin);
    std::shared_ptr<Plugin> find(const std::string& name) const;
    // In registration order.
    const std::vector<std::shared_ptr<Plugin>>& all() const { return order_; }

private:
    std::vector<std::shared_ptr<Plugin>> order_;
    std::map<std::string, std::shared_ptr<Plugin>, std::less<>> by_name_;
};

// An integration made of named command bodies. A body that throws is rejected with the text of
// its exception, so argument readers below simply throw.
class CommandPlugin : public Plugin {
public:
    using Body = std::function<void(const Invocation& call, const CommandScope& scope)>;
    bool handle(const std::string& command, const Invocation& call, const CommandScope& scope) override;

protected:
    void command(std::string name, Body body) { commands_[std::move(name)] = std::move(body); }
    // A body that answers with the value it returns.
    void value_command(std::string name, std::function<Json(const Json& args)> body);

private:
    std::map<std::string, Body, std::less<>> commands_;
};

// Reading the arguments of an integration command; each throws PluginArgError with a text that
// names the key.
struct PluginArgError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
namespace plugin_args {
const Json& require(const Json& args, const char* key);
std::string string(const Json& args, const char* key);
std::optional<std::string> optional_string(const Json& args, const char* key);
double number(const Json& args, const char* key);
std::optional<double> optional_number(const Json& args, const char* key);
bool boolean(const Json& args, const char* key);
std::int64_t integer(const Json& args, const char* key, std::int64_t min, std::int64_t max);
}  // namespace plugin_args

}  // namespace veko::fw
