#pragma once
// Managed state: objects registered once by type and handed to every command that declares them.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace veko::fw {

class StateRegistry {
public:
    // Registers `value` unless a value of the type is registered already. Returns whether it was added.
    template <typename T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
    }

    // The registered value, or null when the type is not managed.
    template <typename T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace veko::fw
