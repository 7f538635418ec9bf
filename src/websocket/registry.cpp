/*
 * Hands out one heap-allocated slot; concurrent first callers wait until it has been built once.
 */
#include "websocket/registry.h"

#include "log/log.h"

namespace veko::websocket {

ClientSlot& client_slot() {
    static ClientSlot* slot = [] {
        VK_INFO(kCommandsTarget, "Creating global WebSocket client container");
        return new ClientSlot();
    }();
    return *slot;
}

}  // namespace veko::websocket
