#pragma once
// Framework modules and integrations that need no window system.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/events.h"
#include "bridge/plugin.h"
#include "log/log.h"

namespace veko::fw::plugins {

// "app": the application's name, version and identifier. `set_theme` applies a theme ("light",
// "dark", or nullopt for the system's).
std::shared_ptr<Plugin> make_app_plugin(std::function<void(std::optional<std::string>)> set_theme = {});

// "event": listen, unlisten, emit and emit_to from pages.
std::shared_ptr<Plugin> make_event_plugin(EventHub& hub, AppHandle& app);

// "path": the application's and the user's directories, and path arithmetic.
std::shared_ptr<Plugin> make_path_plugin();

// "os": facts about the operating system.
std::shared_ptr<Plugin> os();

// "process": exit and restart.
std::shared_ptr<Plugin> process();

// "log": installs the logging configuration when the application is built, sends every record
// to the windows as "log://log", and lets pages write records.
std::shared_ptr<Plugin> log(veko::log::Config config);

}  // namespace veko::fw::plugins
