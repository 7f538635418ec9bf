#pragma once
// The devserver's WebSocket endpoint "/websocket?clientId=…&Token=…": answers heartbeats
// ({"type":"2"} → {"type":"3","timestamp":…}), records what each user sends (acknowledgements
// included), and carries pushes to users. A connection whose token has expired is accepted and
// told so with "tokenExpired"; a missing, unknown or revoked token is refused with 401.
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
    Hub(store::Database& db, std::function<std::int64_t()> clock_ms);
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
    // The text frames received from `uid`'s connections, oldest first (at most the last 100000).
    std::vector<std::string> received(const std::string& uid) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace veko::devserver::ws
