#pragma once
// Presence: a user counts as online while a WebSocket connection of theirs is open, unless the
// state they chose hides them. Friends and fellow group members hear "online" and "offline"
// ({type 1, roomId, uid, onlineNum} per group, {type 2, uid} for friends) and "userStateChange".

#include "store/database.h"
#include "ws/hub.h"
#include "ws/push.h"

#include <functional>
#include <string>
#include <vector>

namespace veko::devserver::ws {

struct OnlineStateInfo {
    const char* id;
    const char* title;
    const char* picture;
};
const std::vector<OnlineStateInfo>& online_states();

// Connects the hub's first and last connections of a user to the presence table and the pushes.
void install_presence(Hub& hub, store::Database& db, std::function<std::int64_t()> clock_ms);

// Records the chosen state and tells the others; a change between hidden and shown also moves the
// user's presence as the others see it.
void change_state(store::Database& db, Push& push, const std::string& uid, const std::string& state_id);

}  // namespace veko::devserver::ws
