#pragma once
// The process-wide client slot: at most one WebSocket client per application.

#include <optional>

#include "runtime/locks.h"
#include "websocket/client.h"

namespace veko::websocket {

using ClientSlot = fw::RwLock<std::optional<WebSocketClient>>;

// Created on first use; never destroyed, since detached tasks may still read it at exit.
ClientSlot& client_slot();

}  // namespace veko::websocket
