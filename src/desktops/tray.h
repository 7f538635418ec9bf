#pragma once
// The tray icon: made by setup with the default window icon; a left click brings the sign-in or
// main window to the front, a right click opens the tray pop-up just above the pointer.

#include <vector>

#include "common/common_error.h"
#include "core/app_handle.h"
#include "core/tray.h"

namespace veko::desktops {

// Builds the icon "tray" with the product name as tooltip and the default window icon. Without a
// default window icon setup fails ("未找到默认窗口图标"); an icon that cannot be built (no session
// bus) is dropped without a word and the program runs without it.
CResult<void> create_tray_icon(fw::AppHandle& app);

// Where the pop-up of `size` goes for a right click at `pointer` (physical pixels): its lower left
// corner at the pointer, moved as little as needed to stay whole on the monitor holding the
// pointer (the nearest one when none does), and below the pointer when there is no room above it
// (a panel at the top of the screen). Without monitors the pointer alone decides.
fw::PhysicalPosition popup_position(const std::vector<fw::MonitorArea>& monitors, fw::PhysicalPosition pointer,
                                    fw::PhysicalSize size);

// The icon's event handler; failures are logged, never reported.
void handle_tray_icon_event(fw::AppHandle& app, const fw::TrayIconEvent& event);

}  // namespace veko::desktops
