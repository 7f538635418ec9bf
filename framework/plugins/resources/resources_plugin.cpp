#include "plugins/plugins.h"
#include "plugins/resources/resource_table.h"

namespace veko::fw::plugins {
namespace {

// "resources": closes what a page holds by number (open files, line readers, requests, images).
class ResourcesPlugin : public CommandPlugin {
public:
    ResourcesPlugin() {
        command("close", [this](const Invocation& call, const CommandScope&) {
            table_->close(call, plugin_args::require(call.args(), "rid"));
            call.resolve(Json());
        });
    }
    std::string name() const override { return "resources"; }
    std::optional<std::string> setup(AppHandle& app, const AppContext&) override {
        table_ = ResourceTable::of(app);
        return std::nullopt;
    }

private:
    std::shared_ptr<ResourceTable> table_;
};

}  // namespace

std::shared_ptr<Plugin> make_resources_plugin() { return std::make_shared<ResourcesPlugin>(); }

}  // namespace veko::fw::plugins
