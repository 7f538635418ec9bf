#pragma once
// What the application may do with a window, whatever backend shows it. Sizes and positions are in
// physical pixels unless a name says logical. Operations return an error text on failure.

#include <cstdint>
#include <optional>
#include <string>

namespace veko::fw {

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct MonitorArea {
    PhysicalPosition position;
    PhysicalSize size;
};

// Empty on success, the error text otherwise.
using OpResult = std::optional<std::string>;

class Window {
public:
    virtual ~Window() = default;

    virtual const std::string& label() const = 0;

    virtual OpResult show() = 0;
    virtual OpResult hide() = 0;
    virtual OpResult set_focus() = 0;
    virtual OpResult unminimize() = 0;
    // Removes the window without a close request: the window rules do not run for it.
    virtual OpResult destroy() = 0;
    // Asks the window to close as if the user had; close-request listeners run.
    virtual OpResult close() = 0;

    virtual bool is_visible() const = 0;
    virtual bool is_focused() const = 0;
    virtual double scale_factor() const = 0;

    virtual std::optional<PhysicalSize> outer_size() const = 0;
    virtual std::optional<PhysicalSize> inner_size() const = 0;
    virtual std::optional<PhysicalPosition> outer_position() const = 0;
    virtual OpResult set_position(PhysicalPosition position) = 0;
    virtual OpResult set_size(PhysicalSize size) = 0;
    virtual OpResult set_min_size(std::optional<PhysicalSize> size) = 0;
    virtual OpResult set_always_on_top(bool on_top) = 0;
};

}  // namespace veko::fw
