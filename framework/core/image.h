#pragma once

#include <cstdint>
#include <vector>

namespace veko::fw {

// An RGBA image (window and tray icons).
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

}  // namespace veko::fw
