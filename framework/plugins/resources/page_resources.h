#pragma once
// The resource table as integrations use it: entries belong to the calling page, and a "rid"
// argument names one of the caller's.

#include <memory>

#include "bridge/invocation.h"
#include "bridge/plugin.h"
#include "core/resource_table.h"

namespace veko::fw {

inline ResourceId add_resource(ResourceTable& table, const Invocation& owner, std::shared_ptr<Resource> resource) {
    return table.add(owner.window_label(), owner.page_id(), std::move(resource));
}

// The id a page passed; throws PluginArgError for anything but a positive 32-bit number.
ResourceId resource_id(const Json& rid);

// The caller's resource of type T named by `rid`; throws PluginArgError when there is none.
template <typename T>
std::shared_ptr<T> caller_resource(const ResourceTable& table, const Invocation& caller, const Json& rid) {
    auto typed = std::dynamic_pointer_cast<T>(table.find(caller.window_label(), caller.page_id(), resource_id(rid)));
    if (!typed) throw PluginArgError("invalid resource id " + rid.dump());
    return typed;
}

// The same for the call's argument `key`.
template <typename T>
std::shared_ptr<T> resource_arg(const ResourceTable& table, const Invocation& call, const char* key = "rid") {
    return caller_resource<T>(table, call, plugin_args::require(call.args(), key));
}

// Closes the caller's resource; throws PluginArgError when there is none.
void close_resource(ResourceTable& table, const Invocation& caller, const Json& rid);

}  // namespace veko::fw
