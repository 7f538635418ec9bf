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

// Where the updater looks for releases and the key that signs them. The shipped program's are
// constants: a setting or a variable that could name them would let anyone who can set one
// install their own signed program.
struct UpdaterEndpoints {
    std::string check_url;         // the update-check service
    std::string access_key_param;  // the name of its access-key parameter
    std::string release_feed_url;  // the release feed's latest.json
    std::string pubkey;            // Base64 of the minisign public-key file
};
const UpdaterEndpoints& shipped_updater_endpoints();

// The updater's configuration: the update-check service with the settings' access key and the
// placeholders the updater fills in, then the release feed, and the public key.
OrderedJson updater_config(const UpdaterEndpoints& where, const UpdaterSettings& settings);

}  // namespace veko::context
