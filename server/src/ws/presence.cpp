/*
 * Records when users come online, go offline or choose a state, and pushes the change to the
 * people who share a group with them or are their friends. Both entry points work in two steps:
 * inside one database write they store the change and collect the audience with ready-made JSON,
 * and only after it has succeeded do they push. A user whose chosen state hides presence is still
 * recorded, but no coming or going is announced.
 */
#include "ws/presence.h"

#include "store/social.h"
#include "store/sql.h"

#include <nlohmann/json.hpp>

#include <SQLiteCpp/Database.h>

#include <algorithm>
#include <cstdio>

namespace veko::devserver::ws {
namespace {

using OJson = nlohmann::ordered_json;

// One payload and the users who get it; the data differs per group, so each group has its own.
struct Delivery {
    std::vector<std::string> uids;
    std::string data;
};

bool is_online(SQLite::Database& db, const std::string& uid) {
    SQLite::Statement q(db, "SELECT active_status FROM user_presence WHERE uid = ?");
    q.bind(1, uid);
    return q.executeStep() && q.getColumn(0).getInt() == 1;
}

// Who hears that `uid` came or went: per group its other members, and the friends.
std::vector<Delivery> audience(SQLite::Database& db, const std::string& uid) {
    // Call it after the change is stored, in the same write, so that onlineNum is counted with the
    // new rows in place. Someone who shares two groups with the user and is also a friend appears
    // in three deliveries.
    std::vector<Delivery> out;
    SQLite::Statement rooms(db, R"sql(
SELECT rm.room_id FROM room_members rm JOIN rooms r ON r.id = rm.room_id AND r.type = 1 WHERE rm.uid = ?)sql");
    rooms.bind(1, uid);
    while (rooms.executeStep()) {
        const auto room_id = rooms.getColumn(0).getInt64();
        std::vector<std::string> others;
        for (auto& m : store::member_uids(db, room_id))
            if (m != uid) others.push_back(std::move(m));
        out.push_back({std::move(others), OJson{{"type", 1},
                                                {"roomId", std::to_string(room_id)},
                                                {"uid", uid},
                                                {"onlineNum", store::online_count(db, room_id)}}
                                              .dump()});
    }
    out.push_back({store::friend_uids(db, uid), OJson{{"type", 2}, {"uid", uid}}.dump()});
    return out;
}

void announce(Push& push, const std::vector<Delivery>& deliveries, const char* type) {
    for (const auto& d : deliveries) push.to_users(d.uids, type, d.data);
}

}  // namespace

const std::vector<OnlineStateInfo>& online_states() {
    static const std::vector<OnlineStateInfo> states = {
        {"1", "在线", "online"}, {"2", "忙碌", "busy"},       {"3", "离开", "leave"},
        {"4", "请勿打扰", "dnd"}, {"5", "隐身", "invisible"}, {"6", "离线", "offline"},
    };
    return states;
}

void install_presence(Hub& hub, store::Database& db, std::function<std::int64_t()> clock_ms) {
    // Runs on the hub's network thread, so an exception must not leave it: a failed write is
    // logged and nothing is announced. The hub and the database are captured by reference and must
    // outlive the listener.
    hub.set_presence_listener([&hub, &db, clock = std::move(clock_ms)](const std::string& uid, bool online) {
        std::vector<Delivery> deliveries;
        bool hidden = false;
        try {
            db.write([&](SQLite::Database& c) {
                store::execute(c,
                               "INSERT INTO user_presence (uid, active_status, last_opt_time) VALUES (?1, ?2, ?3) "
                               "ON CONFLICT(uid) DO UPDATE SET active_status = ?2, last_opt_time = ?3",
                               uid, online ? 1 : 2, clock());
                hidden = store::state_hides_presence(store::chosen_state(c, uid));
                if (!hidden) deliveries = audience(c, uid);
            });
        } catch (const std::exception& e) {
            std::fprintf(stderr, "veko-devserver: presence of %s not recorded: %s\n", uid.c_str(), e.what());
            return;
        }
        announce(hub, deliveries, online ? "online" : "offline");
    });
}

void change_state(store::Database& db, Push& push, const std::string& uid, const std::string& state_id) {
    std::vector<Delivery> deliveries;
    std::vector<std::string> everyone;
    const char* presence_change = nullptr;
    db.write([&](SQLite::Database& c) {
        // Read before the row is replaced, since afterwards the old choice is gone.
        const bool was_hidden = store::state_hides_presence(store::chosen_state(c, uid));
        const bool hidden = store::state_hides_presence(state_id);
        store::execute(c, "INSERT OR REPLACE INTO user_states (uid, state_id) VALUES (?, ?)", uid, state_id);
        deliveries = audience(c, uid);
        // Only a connected user seems to come or go: moving from a shown state to a hidden one
        // announces "offline", the reverse "online". A change between two shown states leaves this
        // null.
        if (is_online(c, uid) && was_hidden != hidden) presence_change = hidden ? "offline" : "online";
    });
    for (const auto& d : deliveries) everyone.insert(everyone.end(), d.uids.begin(), d.uids.end());
    // unique() removes only neighbouring duplicates, hence the sort; a person in several
    // deliveries then gets one userStateChange.
    std::sort(everyone.begin(), everyone.end());
    everyone.erase(std::unique(everyone.begin(), everyone.end()), everyone.end());
    if (presence_change) announce(push, deliveries, presence_change);
    // Others see a hidden state as plain offline: "invisible" must not tell them someone is there.
    const std::string shown = store::state_hides_presence(state_id) ? "6" : state_id;
    push.to_users(everyone, "userStateChange", OJson{{"uid", uid}, {"userStateId", shown}}.dump());
}

}  // namespace veko::devserver::ws
