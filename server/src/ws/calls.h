#pragma once
// Voice and video calls between the two members of a one-to-one room, as the server relays them.
// Clients send over their WebSocket connection:
//   5  call request   {roomId, targetUid, isVideo}
//   6  call answer    {callerUid, roomId, accepted}  accepted: -1 timeout, 0 rejected, 1 accepted,
//                                                    2 hung up, 3 cancelled
//   14 signal         {callerUid, roomId, signal, signalType, targetUid, …}
// and the parties hear "VideoCallRequest", "CallAccepted", "CallRejected", "CANCEL", "TIMEOUT",
// "DROPPED", "RoomClosed", "JoinVideo", "LeaveVideo" and "WEBRTC_SIGNAL". Only the two parties of
// a call hear of it, and a frame from anyone else about it is refused. When a call ends, its record
// (a message of type 12 for video, 13 for voice) goes into the room and to both parties.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "store/database.h"
#include "ws/push.h"

namespace veko::devserver::ws {

class CallRelay {
public:
    // `ring_timeout`: how long a call rings before it ends as unanswered.
    CallRelay(store::Database& db, Push& push, std::function<std::int64_t()> clock_ms,
              std::chrono::milliseconds ring_timeout);
    ~CallRelay();
    CallRelay(const CallRelay&) = delete;
    CallRelay& operator=(const CallRelay&) = delete;

    // One text frame a connection of `from` sent; frames that are not about calls are ignored.
    void handle(const Session& from, const std::string& text);

    // The connections of `uid` are all gone: a call of theirs ends as dropped.
    void gone(const std::string& uid);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace veko::devserver::ws
