#pragma once
// Test control of the WebSocket endpoint, served only when the devserver runs with --ws-control.
// Every endpoint takes the client credential and a JSON body, and answers in the envelope:
//
//   POST devserver/ws/push         {uid, type, data?, count?, stamp?}  push `count` (1) times; with
//                                  `stamp` the data is {"message": {"id": "stamp-<i>"}, "seq": i,
//                                  "sentAtUs": <wall clock when pushed, µs>}
//   POST devserver/ws/raw          {uid, payload | payloadHex, binary?}  one frame holding exactly
//                                  `payload` (or the bytes of `payloadHex`)
//   POST devserver/ws/drop         {uid?}   end connections without a closing handshake
//   POST devserver/ws/close        {uid?}   end them with a closing handshake
//   POST devserver/ws/stall        {uid?}   open connections stop reading and answering
//   POST devserver/ws/mode         {newConnections: "accept" | "refuse" | "stall"}
//   POST devserver/ws/connections  {}       the open connections
//   POST devserver/ws/received     {uid}    the text frames received from the user, oldest first
// `uid` absent means every connection. The answer's data is {"connections": n} where a number of
// connections is the result.

#include "api/router.h"
#include "ws/hub.h"

namespace veko::devserver::ws {

void add_control_routes(api::Router& router, Hub& hub);

}  // namespace veko::devserver::ws
