/*
 * Combines the given endpoints with the loaded settings' updater section into one JSON value.
 */
#include "desktops/updater.h"

#include "app_data.h"
#include "context/generate_context.h"

namespace veko::desktops {

Json updater_configuration(fw::AppHandle& app, const context::UpdaterEndpoints& where) {
    auto data = app.state().try_get<AppData>();
    if (!data || !data->settings) return nullptr;
    // Copies the section out, so the settings lock ends with this statement.
    std::optional<UpdaterSettings> updater = data->settings->lock()->updater;
    if (!updater) return nullptr;
    return Json::parse(context::updater_config(where, *updater).dump());
}

}  // namespace veko::desktops
