#pragma once
// The tray icon: made by setup with the default window icon; a left click brings the sign-in or
// main window to the front, a right click opens the tray pop-up just above the pointer.

#include "common/common_error.h"
#include "core/app_handle.h"
#include "core/tray.h"

namespace veko::desktops {

// Builds the icon "tray" with the product name as tooltip and the default window icon. Without a
// default window icon setup fails ("未找到默认窗口图标"); an icon that cannot be built (no session
// bus) is dropped without a word and the program runs without it.
CResult<void> create_tray_icon(fw::AppHandle& app);

// The icon's event handler; failures are logged, never reported.
void handle_tray_icon_event(fw::AppHandle& app, const fw::TrayIconEvent& event);

}  // namespace veko::desktops
