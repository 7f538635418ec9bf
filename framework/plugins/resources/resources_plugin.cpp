/*
 * Closes a page's numbered resource: the number is checked first, then handed to the table with
 * the caller's window label and page id, and a refusal at either step becomes the same
 * PluginArgError.
 */
#include "plugins/plugins.h"
#include "plugins/resources/page_resources.h"

namespace veko::fw {

ResourceId resource_id(const Json& rid) {
    if (!rid.is_number_integer()) throw PluginArgError("invalid resource id " + rid.dump());
    auto n = rid.get<std::int64_t>();
    // Tested in 64 bits, before the cast: 0 and 4294967296 are refused, 1 to 4294967295 pass. An
    // unsigned number too large for int64 turns negative and is refused too.
    if (n <= 0 || n > 0xFFFFFFFFll) throw PluginArgError("invalid resource id " + rid.dump());
    return static_cast<ResourceId>(n);
}

void close_resource(ResourceTable& table, const Invocation& caller, const Json& rid) {
    if (!table.close(caller.window_label(), caller.page_id(), resource_id(rid))) {
        throw PluginArgError("invalid resource id " + rid.dump());
    }
}

namespace plugins {
namespace {

// "resources": closes what a page holds by number (open files, line readers, requests, images).
class ResourcesPlugin : public CommandPlugin {
public:
    ResourcesPlugin() {
        command("close", [this](const Invocation& call, const CommandScope&) {
            close_resource(app_->resources(), call, plugin_args::require(call.args(), "rid"));
            call.resolve(Json());
        });
    }
    std::string name() const override { return "resources"; }
    std::optional<std::string> setup(AppHandle& app, const AppContext&) override {
        app_ = &app;
        return std::nullopt;
    }

private:
    // Set by setup, which must run before the first "close".
    AppHandle* app_ = nullptr;
};

}  // namespace

std::shared_ptr<Plugin> make_resources_plugin() { return std::make_shared<ResourcesPlugin>(); }

}  // namespace plugins
}  // namespace veko::fw
