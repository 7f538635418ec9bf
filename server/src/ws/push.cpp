/*
 * Works out who should hear a push and builds the sign-in notice. Delivery is left to the Push
 * interface, so nothing here touches a socket.
 */
#include "ws/push.h"

#include "util/json_text.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace veko::devserver::ws {

std::vector<std::string> room_recipients(SQLite::Database& db, std::int64_t room_id, const std::string& except_uid) {
    SQLite::Statement query(db, "SELECT uid FROM room_members WHERE room_id = ? AND uid <> ? ORDER BY uid");
    query.bind(1, room_id);
    query.bind(2, except_uid);
    std::vector<std::string> uids;
    while (query.executeStep()) uids.push_back(query.getColumn(0).getString());
    return uids;
}

void push_signed_in_elsewhere(Push& push, const std::string& uid, const std::string& client,
                              const std::string& client_id) {
    if (client_id.empty()) return;
    std::string data = R"({"uid":)";
    json_text::append_string(data, uid);
    data += R"(,"client":)";
    json_text::append_string(data, client);
    // The server listens on the loopback interface only.
    data += R"(,"ip":"127.0.0.1"})";
    // The device type must match and the instance must differ. A "PC" sign-in with client id "b"
    // reaches a "PC" connection opened with "a", but not one opened with "b", nor a connection of
    // another device type.
    push.to_sessions(
        uid, [&](const Session& s) { return s.client == client && s.client_id != client_id; }, "tokenExpired", data);
}

}  // namespace veko::devserver::ws
