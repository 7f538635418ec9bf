#pragma once
// What the HTTP routes may push to users over their WebSocket connections. Every push is one text
// frame {"type": <type>, "data": <data>}; it reaches every open connection of the user.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

namespace veko::devserver::ws {

// One open connection as the push rules see it.
struct Session {
    std::string uid;
    std::string client;     // the device type the connection's token was issued for ("PC", …)
    std::string client_id;  // the "clientId" the connection was opened with
};

class Push {
public:
    virtual ~Push() = default;

    // To the connections of `uid` that `which` selects (all when it is empty). `data_json` is JSON
    // text. Returns the number of connections reached.
    virtual std::size_t to_sessions(const std::string& uid, const std::function<bool(const Session&)>& which,
                                    std::string_view type, std::string_view data_json) = 0;

    std::size_t to_user(const std::string& uid, std::string_view type, std::string_view data_json) {
        return to_sessions(uid, {}, type, data_json);
    }
    std::size_t to_users(const std::vector<std::string>& uids, std::string_view type, std::string_view data_json) {
        std::size_t reached = 0;
        for (const auto& uid : uids) reached += to_user(uid, type, data_json);
        return reached;
    }
};

// The members of a room other than `except_uid`: who hears of what happens in it (a new message,
// a recall, a mark). Read in the transaction of the change; the push follows its commit, so that
// what a push announces is what the server answers from then on.
std::vector<std::string> room_recipients(SQLite::Database& db, std::int64_t room_id, const std::string& except_uid);

// Someone signed in as `uid` on a `client` device with the client instance `client_id`: that
// account's other connections of the same device type hear "tokenExpired" (the web application
// takes it as "signed in elsewhere"). A sign-in that names no client instance pushes nothing, since
// it cannot be told apart from the connected one.
void push_signed_in_elsewhere(Push& push, const std::string& uid, const std::string& client,
                              const std::string& client_id);

}  // namespace veko::devserver::ws
