#pragma once
// The X11 display as the screen-area capture sees it: its active monitors (RandR) in logical
// units, and the pixels of a rectangle of one monitor. Each call opens its own connection to the
// display named by $DISPLAY and closes it before it returns.

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace veko::screen_capture {

struct Monitor {
    std::int32_t x = 0;  // logical units: physical pixels divided by `scale`, truncated
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale = 1.0;  // Xft.dpi / 96, 1.0 when unset; one value for the whole display
};

struct Capture {
    std::uint32_t width = 0;  // physical pixels
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

Result<std::vector<Monitor>, std::string> monitors();

// The first monitor whose logical rectangle holds the point.
Result<Monitor, std::string> monitor_at(std::int32_t x, std::int32_t y);

// The rectangle (x, y, width, height), logical and relative to the monitor's corner, clamped into
// the monitor; fails when nothing of it is left.
Result<Capture, std::string> capture(const Monitor& monitor, std::int32_t x, std::int32_t y, std::uint32_t width,
                                     std::uint32_t height);

}  // namespace veko::screen_capture
