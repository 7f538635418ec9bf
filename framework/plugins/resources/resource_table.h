#pragma once
// Objects that pages hold by number between calls (open files, running requests, images, menus).
// A resource belongs to the page that made it: another page cannot reach it, and it is closed when
// its page is replaced or its window goes away (noticed the next time a resource is added).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/invocation.h"
#include "bridge/plugin.h"
#include "core/app_handle.h"

namespace veko::fw {

class Resource {
public:
    virtual ~Resource() = default;
    // Releases what the resource holds; called once, when it leaves the table.
    virtual void close() {}
};

using ResourceId = std::uint32_t;

class ResourceTable {
public:
    // The application's table, made on first use.
    static std::shared_ptr<ResourceTable> of(AppHandle& app);

    explicit ResourceTable(AppHandle* app = nullptr) : app_(app) {}

    ResourceId add(const Invocation& owner, std::shared_ptr<Resource> resource);

    // The caller's resource of type T; throws PluginArgError when the id names none.
    template <typename T>
    std::shared_ptr<T> get(const Invocation& caller, const Json& rid) const {
        auto typed = std::dynamic_pointer_cast<T>(find(caller, rid));
        if (!typed) throw PluginArgError("invalid resource id " + rid.dump());
        return typed;
    }
    std::shared_ptr<Resource> find(const Invocation& caller, const Json& rid) const;

    // Removes and closes the caller's resource; throws PluginArgError when the id names none.
    void close(const Invocation& caller, const Json& rid);
    // Removes and closes without an owner check (a resource that finished on its own).
    void drop(ResourceId id);

    std::size_t size() const;

private:
    struct Entry {
        std::string label;
        std::uint64_t page_id;
        std::shared_ptr<Resource> resource;
    };
    static ResourceId number(const Json& rid);

    AppHandle* app_;
    mutable std::mutex mutex_;
    std::map<ResourceId, Entry> entries_;
    ResourceId next_ = 1;
};

// Reads a "rid" argument: the caller's resource of type T.
template <typename T>
std::shared_ptr<T> resource_arg(const ResourceTable& table, const Invocation& call, const char* key = "rid") {
    return table.get<T>(call, plugin_args::require(call.args(), key));
}

}  // namespace veko::fw
