/*
 * Maps numeric ids to shared native objects, with one mutex guarding both the map and the id
 * counter. Each removal moves the object out of its entry while the lock is held and calls its
 * close() after the lock is released, so a close() that uses the table again does not deadlock.
 * Lookups and removals check the window label, and some also the page; only drop() goes by id
 * alone.
 */
#include "core/resource_table.h"

#include <vector>

namespace veko::fw {

ResourceId ResourceTable::add(const std::string& label, std::uint64_t page_id, std::shared_ptr<Resource> resource) {
    std::vector<std::shared_ptr<Resource>> stale;
    ResourceId id;
    {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            const Entry& e = it->second;
            // Only entries of lower page ids are stale, so page ids must rise within a window.
            // Adding for page 5 removes that window's entries of page 3 but keeps those of pages
            // 0, 5 and 7.
            if (e.label == label && e.page_id != kAnyPage && e.page_id < page_id) {
                stale.push_back(std::move(it->second.resource));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        id = next_id_++;
        entries_[id] = Entry{label, page_id, std::move(resource)};
    }
    for (auto& r : stale) r->close();
    return id;
}

// The returned pointer keeps the object alive even if another thread closes the entry meanwhile,
// so a caller may hold a resource that is already closed.
std::shared_ptr<Resource> ResourceTable::find(const std::string& label, std::uint64_t page_id, ResourceId id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !owns(it->second, label, page_id)) return nullptr;
    return it->second.resource;
}

bool ResourceTable::close(const std::string& label, std::uint64_t page_id, ResourceId id) {
    std::shared_ptr<Resource> resource;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end() || !owns(it->second, label, page_id)) return false;
        // Whoever takes the entry out under the lock closes it; a second call with the same id
        // finds nothing.
        resource = std::move(it->second.resource);
        entries_.erase(it);
    }
    resource->close();
    return true;
}

void ResourceTable::drop(ResourceId id) {
    std::shared_ptr<Resource> resource;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        // An id that is already gone is normal here: the page may have closed the entry first.
        if (it == entries_.end()) return;
        resource = std::move(it->second.resource);
        entries_.erase(it);
    }
    resource->close();
}

ResourceId ResourceTable::add_image(const std::string& label, Image image) {
    // Filed under the window rather than a page, so the image outlives page changes until it is
    // closed or the window is dropped.
    return add(label, kAnyPage, std::make_shared<ImageResource>(std::move(image)));
}

std::optional<Image> ResourceTable::image(const std::string& label, ResourceId id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.label != label) return std::nullopt;
    // The id may name another kind of resource, which is answered like a missing one.
    auto image = std::dynamic_pointer_cast<ImageResource>(it->second.resource);
    if (!image) return std::nullopt;
    return image->image;
}

bool ResourceTable::close(const std::string& label, ResourceId id) {
    std::shared_ptr<Resource> resource;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end() || it->second.label != label) return false;
        resource = std::move(it->second.resource);
        entries_.erase(it);
    }
    resource->close();
    return true;
}

// Entries shared by all pages go too, since only the label is compared.
void ResourceTable::drop_window(const std::string& label) {
    std::vector<std::shared_ptr<Resource>> gone;
    {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.label == label) {
                gone.push_back(std::move(it->second.resource));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& r : gone) r->close();
}

std::size_t ResourceTable::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace veko::fw
