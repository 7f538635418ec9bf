#pragma once
// The two URI schemes of the web views: the application's own pages ("veko://localhost/...") from
// the built-in asset table, and local files by path ("asset://localhost/...") within the scope.

#include <webkit2/webkit2.h>

#include "core/app_context.h"

namespace veko::fw::scheme {

void register_app_scheme(WebKitWebContext* context, const AssetTable& assets, const SecurityConfig& security);
void register_asset_protocol(WebKitWebContext* context, const SecurityConfig& security);

}  // namespace veko::fw::scheme
