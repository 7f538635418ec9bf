#pragma once
// The devserver's WebSocket endpoint "/websocket?clientId=…&Token=…": answers heartbeats
// ({"type":"2"} → {"type":"3","timestamp":…}) and carries pushes to users. A connection lives as
// long as its token: once the token expires or is revoked (signing out, a refresh), the connection
// is told "tokenExpired" and closed; one opened with an expired token is told so at once and
// closed. A missing, unknown or revoked token is refused with 401.
//
// For tests it can refuse or stall new connections, drop, close or stall open ones, and report
// what it saw (see control_routes.cpp). Beast stays inside hub.cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/message.h"
#include "store/database.h"
#include "ws/push.h"

namespace veko::devserver::ws {

// What happens to new connections.
enum class NewConnections {
    Accept,
    Refuse,  // the upgrade is answered 503
    Stall,   // the upgrade is read and never answered
};

class Hub final : public Push {
public:
    // `record`: keep what users send for received() (a test control; bounded in bytes).
    Hub(store::Database& db, std::function<std::int64_t()> clock_ms, bool record = false);
    ~Hub() override;
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Takes over a connection whose request asked to switch to WebSocket: `socket` is its
    // descriptor, now the hub's. Returns at once.
    void accept(http::Request request, int socket, std::string buffered);

    // Set before the first connection: every text frame other than a heartbeat, and the end of a
    // user's last connection. Called on the network thread.
    void on_frames(std::function<void(const Session&, const std::string&)> frame,
                   std::function<void(const std::string& uid)> user_gone);

    std::size_t to_sessions(const std::string& uid, const std::function<bool(const Session&)>& which,
                            std::string_view type, std::string_view data_json) override;

    // Told when a user's first connection opens (true) and when the last one ends (false); runs on
    // the hub's thread, outside its locks. Set before connections arrive.
    using PresenceListener = std::function<void(const std::string& uid, bool online)>;
    void set_presence_listener(PresenceListener listener);

    // ---- for tests ----
    // One frame exactly as given, text or binary, to every connection of `uid`.
    std::size_t send_raw(const std::string& uid, std::string payload, bool binary);
    void set_new_connections(NewConnections mode);
    // Ends open connections (of `uid`, or all) without a closing handshake; stalled upgrades too.
    std::size_t drop(const std::optional<std::string>& uid);
    // Ends them with a closing handshake started by the server.
    std::size_t close(const std::optional<std::string>& uid);
    // They stop reading and answering (a half-open connection); new connections are not affected.
    std::size_t stall(const std::optional<std::string>& uid);
    // [{"uid", "client", "clientId", "stalled"}], oldest first.
    nlohmann::json connections() const;
    // The text frames received from `uid`'s connections, oldest first (the latest that fit in the
    // record's bytes); nothing unless the hub records.
    std::vector<std::string> received(const std::string& uid) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace veko::devserver::ws
