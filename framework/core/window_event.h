#pragma once
// What happens to a window, as the application's global window-event listener sees it.

#include <functional>
#include <string>

#include "core/window.h"

namespace veko::fw {

class AppHandle;

enum class WindowEventKind {
    CloseRequested,  // the user or the program asked the window to close
    Destroyed,
    Focused,         // `focused` tells gained (true) or lost (false)
    Resized,         // `size`: the new inner size
    Moved,           // `position`: the new outer position
    ScaleFactorChanged,
};

struct WindowEvent {
    WindowEventKind kind;
    std::string label;
    bool focused = false;
    PhysicalSize size{};
    PhysicalPosition position{};
    double scale_factor = 1.0;
};

// Runs on the main thread. A close request cannot be prevented from here.
using WindowEventHandler = std::function<void(AppHandle& app, const WindowEvent& event)>;

}  // namespace veko::fw
