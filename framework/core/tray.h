#pragma once
// Icons in the desktop's tray (notification area) and what the pointer does with them.

#include <functional>
#include <optional>
#include <string>

#include "core/image.h"
#include "core/window.h"

namespace veko::fw {

class AppHandle;

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Down, Up };

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    std::string id;  // the icon's
    // The pointer, in physical screen pixels.
    double x = 0;
    double y = 0;
    // The icon's rectangle on screen, when the desktop tells it (zero otherwise).
    PhysicalPosition rect_position{};
    PhysicalSize rect_size{};
    MouseButton button = MouseButton::Left;
    MouseButtonState button_state = MouseButtonState::Up;
};

// Runs on the main thread, one event at a time.
using TrayEventHandler = std::function<void(AppHandle& app, const TrayIconEvent& event)>;

struct TrayIconConfig {
    std::string id;
    std::optional<Image> icon;
    std::string tooltip;
    std::string title;
    TrayEventHandler on_event;
};

}  // namespace veko::fw
