#pragma once
// The built-in application configuration handed to the framework at start: identity, declared
// windows, default window icon, permissions, integration configuration and the web application's
// asset table. Every value is a constant; two calls give equal contexts.

#include "configuration/settings.h"
#include "core/app_context.h"

namespace veko::context {

// The application's identity.
inline constexpr const char* kProductName = "Veko";
inline constexpr const char* kVersion = "3.0.9";
inline constexpr const char* kIdentifier = "com.veko.pc";

// `assets`: the built-in asset table (generated at build time); it must outlive the application.
fw::AppContext generate_context(const fw::AssetTable& assets);

// The parts, for tests and for the builder's callers.
fw::Image default_window_icon();
fw::SecurityConfig security_config();
OrderedJson plugin_config();

// The updater's configuration as the settings give it: the update-check service with its access
// key and the placeholders the updater fills in, then the release feed, and the public key.
OrderedJson updater_config(const UpdaterSettings& settings);

}  // namespace veko::context
