#pragma once
// Native objects that pages refer to by number, one table per window: an entry lives until the
// page releases it or its window goes away.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/image.h"

namespace veko::fw {

class ResourceTable {
public:
    // Adds a copy of `image` for the pages of window `label`; answers its new id (never reused).
    std::uint32_t add_image(const std::string& label, Image image);
    std::optional<Image> image(const std::string& label, std::uint32_t id) const;
    // Releases an entry; false when the window has none of that id.
    bool close(const std::string& label, std::uint32_t id);
    // Drops every entry of a window that went away.
    void drop_window(const std::string& label);

private:
    mutable std::mutex mutex_;
    std::uint32_t next_id_ = 1;
    std::map<std::string, std::map<std::uint32_t, Image>> images_;
};

}  // namespace veko::fw
