/*
 * Keeps pages' resources under numbers, each entry tied to the window label and page id of its
 * maker. mutex_ guards entries_ and next_. Removal takes the entry out under the lock and calls
 * close() after releasing it, so a resource's close() may use the table without deadlock and no
 * two removals close the same entry.
 */
#include "plugins/resources/resource_table.h"

#include <algorithm>

namespace veko::fw {

std::shared_ptr<ResourceTable> ResourceTable::of(AppHandle& app) {
    if (auto table = app.state().try_get<ResourceTable>()) return table;
    app.state().manage(std::make_shared<ResourceTable>(&app));
    return app.state().try_get<ResourceTable>();
}

ResourceId ResourceTable::number(const Json& rid) {
    if (!rid.is_number_integer()) throw PluginArgError("invalid resource id " + rid.dump());
    // Read as 64 bits and checked before narrowing; otherwise 4294967297 would wrap to id 1.
    auto n = rid.get<std::int64_t>();
    if (n <= 0 || n > 0xFFFFFFFFll) throw PluginArgError("invalid resource id " + rid.dump());
    return static_cast<ResourceId>(n);
}

ResourceId ResourceTable::add(const Invocation& owner, std::shared_ptr<Resource> resource) {
    std::vector<std::string> live;
    if (app_) live = app_->window_labels();
    std::vector<std::shared_ptr<Resource>> stale;
    ResourceId id;
    {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            const Entry& e = it->second;
            // When page 3 of a window adds a resource, entries of its page 2 are stale. The
            // comparison is "less than", so a late call from page 2 leaves page 3's entries alone.
            bool replaced = e.label == owner.window_label() && e.page_id < owner.page_id();
            bool window_gone = app_ && std::find(live.begin(), live.end(), e.label) == live.end();
            if (replaced || window_gone) {
                stale.push_back(std::move(it->second.resource));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        // After 4294967295 the counter wraps to 0, which number() refuses, so it moves on to 1.
        // Ids still in use are skipped.
        do {
            id = next_++;
            if (next_ == 0) next_ = 1;
        } while (entries_.count(id));
        entries_[id] = Entry{owner.window_label(), owner.page_id(), std::move(resource)};
    }
    for (auto& r : stale) r->close();
    return id;
}

std::shared_ptr<Resource> ResourceTable::find(const Invocation& caller, const Json& rid) const {
    auto id = number(rid);
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.label != caller.window_label() || it->second.page_id != caller.page_id()) {
        // An unknown id and another page's id look the same to the caller.
        return nullptr;
    }
    return it->second.resource;
}

void ResourceTable::close(const Invocation& caller, const Json& rid) {
    auto id = number(rid);
    std::shared_ptr<Resource> resource;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end() || it->second.label != caller.window_label() || it->second.page_id != caller.page_id()) {
            throw PluginArgError("invalid resource id " + rid.dump());
        }
        resource = std::move(it->second.resource);
        entries_.erase(it);
    }
    resource->close();
}

void ResourceTable::drop(ResourceId id) {
    std::shared_ptr<Resource> resource;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        // No error here: the page may already have closed it.
        if (it == entries_.end()) return;
        resource = std::move(it->second.resource);
        entries_.erase(it);
    }
    resource->close();
}

std::size_t ResourceTable::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace veko::fw
