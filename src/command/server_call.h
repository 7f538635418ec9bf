#pragma once
// How the contact, room and member commands talk to the messaging server: the signed-in uid is
// copied and let go, the request client is held for the whole exchange (refreshes and resends
// included), and only after a call that succeeded is a token pair that it renewed stored for that
// uid. No two locks of AppData are held at once.

#include <string>
#include <utility>

#include "app_data.h"
#include "command/token_helper.h"

namespace veko {

// The uid of the signed-in user, copied under the session lock.
inline std::string signed_in_uid(AppData& data) { return data.session->lock()->uid; }

// `send(ImRequestClient&)` answers a Result; its value is handed back unchanged.
template <typename Send>
auto call_server(fw::Mutex<ImRequestClient>& request_client, fw::RwLock<db::Connection>& db_conn,
                 const std::string& uid, Send&& send) {
    const TokenPair before = read_tokens(request_client);
    auto result = [&] {
        auto client = request_client.lock();
        return send(*client);
    }();
    if (result) persist_tokens(before, request_client, db_conn, uid);
    return result;
}

template <typename Send>
auto call_server(AppData& data, const std::string& uid, Send&& send) {
    return call_server(*data.request_client, *data.db_conn, uid, std::forward<Send>(send));
}

}  // namespace veko
