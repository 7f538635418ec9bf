#pragma once
// Native objects that pages refer to by number (images, open files, running requests, menus). An
// entry belongs to a window, and usually to one page of it: another window cannot reach it, a page
// that replaced its owner finds it gone (it is closed the next time that window adds one), and
// every entry of a window goes when the window does. Ids are never reused.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/image.h"

namespace veko::fw {

class Resource {
public:
    virtual ~Resource() = default;
    // Releases what the resource holds; called once, when it leaves the table.
    virtual void close() {}
};

class ImageResource : public Resource {
public:
    explicit ImageResource(Image image) : image(std::move(image)) {}
    const Image image;
};

using ResourceId = std::uint32_t;

class ResourceTable {
public:
    // Page 0: an entry of the window, for every page it shows.
    static constexpr std::uint64_t kAnyPage = 0;

    ResourceId add(const std::string& label, std::uint64_t page_id, std::shared_ptr<Resource> resource);
    // The entry, when it belongs to that window and page; null otherwise.
    std::shared_ptr<Resource> find(const std::string& label, std::uint64_t page_id, ResourceId id) const;
    // Removes and closes an entry of that window and page; false when there is none.
    bool close(const std::string& label, std::uint64_t page_id, ResourceId id);
    // Removes and closes an entry, whoever holds it (one that finished on its own).
    void drop(ResourceId id);

    // Adds a copy of `image` for the pages of window `label`; answers its new id.
    ResourceId add_image(const std::string& label, Image image);
    std::optional<Image> image(const std::string& label, ResourceId id) const;
    // Releases an entry of the window, whichever page made it; false when the window has none of that id.
    bool close(const std::string& label, ResourceId id);
    // Drops every entry of a window that went away.
    void drop_window(const std::string& label);

    std::size_t size() const;

private:
    struct Entry {
        std::string label;
        std::uint64_t page_id;
        std::shared_ptr<Resource> resource;
    };
    bool owns(const Entry& e, const std::string& label, std::uint64_t page_id) const {
        return e.label == label && (e.page_id == kAnyPage || e.page_id == page_id);
    }

    mutable std::mutex mutex_;
    ResourceId next_id_ = 1;
    std::map<ResourceId, Entry> entries_;
};

}  // namespace veko::fw
