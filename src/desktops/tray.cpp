/*
 * Puts the program's icon in the system tray and answers clicks on it. Creating the icon registers
 * the event handler; a left click brings the main or sign-in window forward, and a right press
 * opens the "tray" window next to the pointer. The position of that pop-up is worked out
 * separately from the monitor list, the pointer and the window size, in 64-bit arithmetic that is
 * narrowed only at the end.
 */
#include "desktops/tray.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "context/generate_context.h"
#include "log/log.h"

namespace veko::desktops {
namespace {

constexpr const char* kTarget = "veko_app_lib::desktops::tray";

// Sign-in or main window: show, restore and focus, each failure a warning.
void bring_to_front(fw::AppHandle& app) {
    for (const auto& label : app.window_labels()) {
        if (label != "home" && label != "login") continue;
        auto window = app.get_window(label);
        if (!window) continue;
        if (auto error = window->show()) VK_WARN(kTarget, "Failed to show window {}: {}", label, *error);
        if (auto error = window->unminimize()) VK_WARN(kTarget, "Failed to unminimize window {}: {}", label, *error);
        if (auto error = window->set_focus()) VK_WARN(kTarget, "Failed to set focus on window {}: {}", label, *error);
        // Stops at the first of the two windows in label order, even if a step failed.
        return;
    }
}

// How far the point is from the monitor's rectangle (0 inside), squared.
std::int64_t distance2(const fw::MonitorArea& m, fw::PhysicalPosition p) {
    auto axis = [](std::int64_t v, std::int64_t low, std::int64_t length) -> std::int64_t {
        if (v < low) return low - v;
        // The last pixel inside is low + length - 1. For low 0 and length 1920, 1919 gives 0, 1920
        // gives 1 and -5 gives 5.
        if (v >= low + length) return v - (low + length - 1);
        return 0;
    };
    const std::int64_t dx = axis(p.x, m.position.x, m.size.width), dy = axis(p.y, m.position.y, m.size.height);
    return dx * dx + dy * dy;
}

// `value` moved into [low, low + room - length]; `low` when the length does not fit.
std::int64_t keep_inside(std::int64_t value, std::int64_t low, std::int64_t room, std::int64_t length) {
    // The outer max lets `low` win. With low 0 and room 1920, value 1900 and length 200 give 1720;
    // length 2000 gives -80 from the min and then 0.
    return std::max(low, std::min(value, low + room - length));
}

void open_popup(fw::AppHandle& app, double x, double y) {
    auto tray = app.get_window("tray");
    if (!tray) {
        VK_WARN(kTarget, "Tray window not found");
        return;
    }
    // The size is needed because the pop-up opens upward from the pointer; without it nothing is
    // shown.
    auto size = tray->outer_size();
    if (!size) return;
    fw::PhysicalPosition at = popup_position(
        app.monitors(), {static_cast<std::int32_t>(std::lround(x)), static_cast<std::int32_t>(std::lround(y))}, *size);
    // Moved before it is shown, so it does not first appear at its former place. It takes the
    // focus last, and on_focus_changed hides it once that focus is lost.
    if (auto error = tray->set_position(at)) {
        VK_WARN(kTarget, "Failed to set tray window position: {}", *error);
        return;
    }
    (void)tray->set_always_on_top(true);
    (void)tray->show();
    (void)tray->set_focus();
}

}  // namespace

fw::PhysicalPosition popup_position(const std::vector<fw::MonitorArea>& monitors, fw::PhysicalPosition pointer,
                                    fw::PhysicalSize size) {
    const std::int64_t width = size.width, height = size.height;
    // The pop-up's lower left corner starts at the pointer.
    std::int64_t x = pointer.x, y = std::int64_t{pointer.y} - height;
    const fw::MonitorArea* on = nullptr;
    for (const auto& m : monitors) {
        // The strict comparison keeps the first of equally near monitors. A pointer in a gap
        // between monitors still gets the nearest one; with an empty list the position stays
        // unclamped.
        if (!on || distance2(m, pointer) < distance2(*on, pointer)) on = &m;
    }
    if (on) {
        const std::int64_t left = on->position.x, top = on->position.y;
        // No room above, so it opens below the pointer: with top 0, pointer y 10 and height 300, y
        // goes from -290 to 10. The clamp afterwards may still shift it up.
        if (y < top) y = pointer.y;
        x = keep_inside(x, left, on->size.width, width);
        y = keep_inside(y, top, on->size.height, height);
    }
    return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

CResult<void> create_tray_icon(fw::AppHandle& app) {
    auto icon = app.default_window_icon();
    // Checked first, so a missing icon returns an error before anything is registered.
    if (!icon) {
        VK_ERROR(kTarget, "Default window icon not found");
        return unexpected(CommonError::general("未找到默认窗口图标"));
    }
    fw::TrayIconConfig config;
    config.id = "tray";
    config.tooltip = context::kProductName;
    config.title = context::kProductName;
    config.icon = *icon;
    config.on_event = handle_tray_icon_event;
    (void)app.create_tray_icon(std::move(config));
    return {};
}

void handle_tray_icon_event(fw::AppHandle& app, const fw::TrayIconEvent& event) {
    if (event.kind != fw::TrayIconEvent::Kind::Click) return;
    switch (event.button) {
        case fw::MouseButton::Left: bring_to_front(app); break;
        case fw::MouseButton::Right:
            // Only the press opens the pop-up, so the release of the same click does not open it
            // again.
            if (event.button_state == fw::MouseButtonState::Down) open_popup(app, event.x, event.y);
            break;
        case fw::MouseButton::Middle: break;
    }
}

}  // namespace veko::desktops
