#include "core/resource_table.h"

namespace veko::fw {

std::uint32_t ResourceTable::add_image(const std::string& label, Image image) {
    std::lock_guard lock(mutex_);
    std::uint32_t id = next_id_++;
    images_[label].emplace(id, std::move(image));
    return id;
}

std::optional<Image> ResourceTable::image(const std::string& label, std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto window = images_.find(label);
    if (window == images_.end()) return std::nullopt;
    auto it = window->second.find(id);
    if (it == window->second.end()) return std::nullopt;
    return it->second;
}

bool ResourceTable::close(const std::string& label, std::uint32_t id) {
    std::lock_guard lock(mutex_);
    auto window = images_.find(label);
    return window != images_.end() && window->second.erase(id) > 0;
}

void ResourceTable::drop_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    images_.erase(label);
}

}  // namespace veko::fw
