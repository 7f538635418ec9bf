/*
 * Relays one-to-one calls: it keeps a table of ringing and answered calls by room, checks each
 * frame against it and pushes the resulting events to the parties. A call enters through request,
 * may be marked accepted by answer, and leaves through remove, after which finish stores its
 * record and sends it out. Frames, lost connections and a timer thread can all end a call, so the
 * table is guarded by one mutex, and the path whose remove succeeds is the one that announces the
 * end. That mutex is not recursive: no code may hold it when calling find or remove, or anything
 * that reaches them.
 */
#include "ws/calls.h"

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/conversations.h"
#include "store/messages.h"
#include "store/users.h"

namespace veko::devserver::ws {
namespace {

using Json = nlohmann::json;

constexpr int kVideoCallMessage = 12;
constexpr int kAudioCallMessage = 13;

// Ids and uids arrive as numbers or as text; the relay keeps them as text.
std::optional<std::string> id_text(const Json& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end()) return std::nullopt;
    // An empty string counts as missing, as do fractions, booleans and null.
    if (it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    return std::nullopt;
}

// The type may be 5 or "5". Text that is no number, or too large for an int, ends as no type, and
// handle then ignores the frame.
std::optional<int> frame_type(const Json& frame) {
    auto it = frame.find("type");
    if (it == frame.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<int>();
    if (it->is_string()) {
        try {
            return std::stoi(it->get<std::string>());
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

// `created` and `started` come from the injected clock and go into the call's record; `started`
// stays 0 until the call is accepted. The ring deadline uses the steady clock instead, so setting
// the system time neither shortens nor prolongs ringing.
struct Call {
    std::string room_id;
    std::string caller;
    std::string callee;
    bool video = false;
    bool accepted = false;
    std::int64_t created = 0;
    std::int64_t started = 0;
    std::chrono::steady_clock::time_point ring_deadline;

    // Yields the caller for any uid that is not the caller, even a stranger's, so the uid must
    // already be known to be a party.
    const std::string& other(const std::string& uid) const { return uid == caller ? callee : caller; }
    bool party(const std::string& uid) const { return uid == caller || uid == callee; }
};

}  // namespace

struct CallRelay::Impl {
    store::Database& db;
    Push& push;
    std::function<std::int64_t()> clock;
    std::chrono::milliseconds ring_timeout;

    // Guards `calls` and `stopping`, which the timer thread shares with the threads delivering
    // frames.
    std::mutex mutex;
    std::condition_variable wake;
    std::map<std::string, Call> calls;  // by room id
    bool stopping = false;
    std::thread timer;

    Impl(store::Database& d, Push& p, std::function<std::int64_t()> c, std::chrono::milliseconds ring)
        : db(d), push(p), clock(std::move(c)), ring_timeout(ring) {
        // Started in the body, once every member is initialised, because run_timer uses the mutex,
        // the condition variable and the table at once.
        timer = std::thread([this] { run_timer(); });
    }

    ~Impl() {
        {
            // Setting the flag under the mutex keeps the timer from missing it between testing
            // `stopping` and starting to wait. The join must follow, since destroying a thread
            // that is still joinable terminates the program.
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        timer.join();
    }

    // Only logs; the sender gets no reply. It is static so that handle can use it without going
    // through an instance.
    static void refuse(const Session& from, const char* why) {
        std::fprintf(stderr, "veko-devserver: call frame from %s refused: %s\n", from.uid.c_str(), why);
    }

    // Fields in `extra` are added to the common ones and replace any of the same name.
    std::string data_of(const Call& call, Json extra = Json::object()) {
        Json data = {{"roomId", call.room_id}, {"callerUid", call.caller}, {"targetUid", call.callee},
                     {"isVideo", call.video}};
        for (auto& [k, v] : extra.items()) data[k] = v;
        return data.dump();
    }

    // Checks the room in the database before touching the table. The callee is taken from the
    // room's member list; a `targetUid` in the frame is optional and can only confirm that choice,
    // not change it.
    void request(const Session& from, const Json& data) {
        auto room_id = id_text(data, "roomId");
        if (!room_id) return refuse(from, "no roomId");
        std::int64_t room = 0;
        try {
            room = std::stoll(*room_id);
        } catch (const std::exception&) {
            return refuse(from, "roomId is not a number");
        }
        std::optional<std::string> callee;
        bool private_room = false;
        bool member = false;
        db.read([&](SQLite::Database& conn) {
            private_room = store::room_type(conn, room) == store::kPrivateRoom;
            if (!private_room) return;
            // With members A and B and a frame from A, `member` becomes true and `callee` is B. A
            // sender who is alone in the room leaves `callee` empty, and one who is not in it
            // leaves `member` false; both are refused below.
            for (const auto& m : store::room_members_of(conn, room)) {
                if (m.uid == from.uid) member = true;
                else callee = m.uid;
            }
        });
        if (!private_room) return refuse(from, "calls are only between the two members of a one-to-one room");
        if (!member || !callee) return refuse(from, "the caller is not a member of the room");
        if (auto target = id_text(data, "targetUid"); target && *target != *callee) {
            return refuse(from, "the target is not the other member of the room");
        }
        Call call;
        // The parsed number is written back as text, so "007" and 7 both use the key "7".
        call.room_id = std::to_string(room);
        call.caller = from.uid;
        call.callee = *callee;
        auto video = data.find("isVideo");
        call.video = video != data.end() && video->is_boolean() && video->get<bool>();
        call.created = clock();
        call.ring_deadline = std::chrono::steady_clock::now() + ring_timeout;
        {
            std::lock_guard lock(mutex);
            // A room holds at most one call. A second request, from either member, is answered as
            // busy to its sender alone, and no record of it is stored.
            if (calls.count(call.room_id)) {
                push.to_user(from.uid, "CallRejected", data_of(call, {{"accepted", 0}, {"reason", "busy"}}));
                return;
            }
            calls[call.room_id] = call;
        }
        // The timer may be sleeping with no deadline, or until a later one, so it has to look at
        // the table again.
        wake.notify_all();
        push.to_user(call.callee, "VideoCallRequest", data_of(call));
    }

    // The call of `room_id` that `uid` takes part in, taken out of the table when `take`.
    std::optional<Call> find(const Session& from, const Json& data) {
        auto room_id = id_text(data, "roomId");
        if (!room_id) {
            refuse(from, "no roomId");
            return std::nullopt;
        }
        std::lock_guard lock(mutex);
        auto it = calls.find(*room_id);
        if (it == calls.end() || !it->second.party(from.uid)) {
            refuse(from, "the sender is not in a call in that room");
            return std::nullopt;
        }
        // Hands out a copy and leaves the entry in the table. By the time the caller acts another
        // thread may have ended the call, which is why later steps look it up again or test what
        // remove returns.
        return it->second;
    }

    bool remove(const std::string& room_id) {
        std::lock_guard lock(mutex);
        return calls.erase(room_id) > 0;
    }

    void answer(const Session& from, const Json& data) {
        auto call = find(from, data);
        if (!call) return;
        auto accepted_it = data.find("accepted");
        // Unlike the frame type, the answer must be a JSON integer; "1" as text is refused.
        if (accepted_it == data.end() || !accepted_it->is_number_integer()) return refuse(from, "no accepted");
        int accepted = accepted_it->get<int>();
        const bool callee = from.uid == call->callee;
        switch (accepted) {
        case 1:
            if (!callee || call->accepted) return refuse(from, "only the called party answers a ringing call");
            {
                std::lock_guard lock(mutex);
                // `call` is a copy, so the acceptance has to be written to the table entry itself.
                // If the call has ended in the meantime, nothing is announced.
                auto it = calls.find(call->room_id);
                if (it == calls.end()) return;
                it->second.accepted = true;
                it->second.started = clock();
            }
            push.to_user(call->caller, "CallAccepted", data_of(*call, {{"accepted", 1}}));
            // Both parties hear of the same joiner, the called party, including that party itself.
            for (const auto& uid : {call->caller, call->callee}) {
                push.to_user(uid, "JoinVideo", Json({{"roomId", call->room_id}, {"uid", call->callee}}).dump());
            }
            return;
        case 0:
            if (!callee || call->accepted) return refuse(from, "only the called party refuses a ringing call");
            // A failed remove means someone else ended the call first and has done the announcing;
            // going on would send a second ending and store a second record.
            if (!remove(call->room_id)) return;
            push.to_user(call->caller, "CallRejected", data_of(*call, {{"accepted", 0}}));
            return finish(*call, "rejected");
        case 3:
            if (callee || call->accepted) return refuse(from, "only the caller cancels a ringing call");
            if (!remove(call->room_id)) return;
            push.to_user(call->callee, "CANCEL", data_of(*call, {{"accepted", 3}}));
            return finish(*call, "cancelled");
        // Either party may report the timeout of a ringing call. It takes the same path as the
        // server's own timer, so whichever comes first wins.
        case -1:
            if (call->accepted) return refuse(from, "an answered call cannot time out");
            return time_out(*call);
        case 2:
            return hang_up(*call, from.uid);
        default:
            return refuse(from, "unknown answer");
        }
    }

    // Serves both an explicit hang-up and a lost connection, so it has to handle ringing as well
    // as answered calls. `uid` must be a party.
    void hang_up(const Call& call, const std::string& uid) {
        if (!remove(call.room_id)) return;
        if (!call.accepted) {
            // Hanging up before the answer: the caller cancels, the called party refuses.
            if (uid == call.caller) push.to_user(call.callee, "CANCEL", data_of(call, {{"accepted", 3}}));
            else push.to_user(call.caller, "CallRejected", data_of(call, {{"accepted", 0}}));
            return finish(call, uid == call.caller ? "cancelled" : "rejected");
        }
        // The party that left is not told of its own departure, but both are told that the room is
        // closed.
        push.to_user(call.other(uid), "DROPPED", data_of(call, {{"accepted", 2}, {"uid", uid}}));
        push.to_user(call.other(uid), "LeaveVideo", Json({{"roomId", call.room_id}, {"uid", uid}}).dump());
        for (const auto& party : {call.caller, call.callee}) {
            push.to_user(party, "RoomClosed", Json({{"roomId", call.room_id}}).dump());
        }
        finish(call, "completed");
    }

    void time_out(const Call& call) {
        if (!remove(call.room_id)) return;
        for (const auto& party : {call.caller, call.callee}) {
            push.to_user(party, "TIMEOUT", data_of(call, {{"accepted", -1}}));
        }
        finish(call, "timeout");
    }

    // Passes the sender's data on whole, unknown fields included, and works while the call is
    // still ringing as well as after the answer.
    void signal(const Session& from, const Json& data) {
        auto call = find(from, data);
        if (!call) return;
        if (auto target = id_text(data, "targetUid"); target && *target != call->other(from.uid)) {
            return refuse(from, "the signal's target is not the other party of the call");
        }
        Json out = data;
        // These overwrite whatever the frame held, so a sender cannot pass for someone else
        // towards the other party.
        out["roomId"] = call->room_id;
        out["senderUid"] = from.uid;
        push.to_user(call->other(from.uid), "WEBRTC_SIGNAL", out.dump());
    }

    // The record of the ended call, in the room and to both parties.
    void finish(const Call& call, const std::string& reason) {
        // For a call created at 1000, answered at 4000 and ended at 9000 the record says start
        // 4000, duration 5000; unanswered, it says start 1000, duration 0. The lower limit of 0
        // covers a clock that was set back during the call.
        std::int64_t end = clock();
        // In milliseconds, as the clients show it.
    std::int64_t duration = call.accepted ? std::max<std::int64_t>(0, end - call.started) : 0;
        Json body = {{"duration", duration},
                     {"reason", reason},
                     {"startTime", call.accepted ? call.started : call.created},
                     {"endTime", end},
                     {"creator", call.caller},
                     {"isGroup", false}};
        std::string data;
        try {
            db.write([&](SQLite::Database& conn) {
                auto row = store::insert_message(conn, std::stoll(call.room_id), call.caller,
                                                 call.video ? kVideoCallMessage : kAudioCallMessage, body.dump(), end);
                store::append_message_json(data, row, {});
            });
        } catch (const std::exception& e) {
            std::fprintf(stderr, "veko-devserver: the record of a call could not be stored: %s\n", e.what());
            // The call is already out of the table and its end announced, so a failed write costs
            // only the record. Without a stored row there is no message to push.
            return;
        }
        push.to_users({call.caller, call.callee}, "receiveMessage", data);
    }

    // Sleeps until the earliest deadline among ringing calls, or until woken if there are none.
    // Answered calls are skipped and may last any length of time.
    void run_timer() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            auto now = std::chrono::steady_clock::now();
            std::optional<std::chrono::steady_clock::time_point> next;
            std::vector<Call> due;
            for (const auto& [room, call] : calls) {
                if (call.accepted) continue;
                if (call.ring_deadline <= now) due.push_back(call);
                else if (!next || call.ring_deadline < *next) next = call.ring_deadline;
            }
            if (!due.empty()) {
                // time_out takes the mutex through remove, so holding it here would deadlock.
                // Working on copies in `due` also means the table may change meanwhile; `continue`
                // then rescans it and tests `stopping` again.
                lock.unlock();
                for (const auto& call : due) time_out(call);
                lock.lock();
                continue;
            }
            // Waiting releases the mutex, so frames are handled meanwhile. A spurious wake-up
            // merely causes another scan.
            if (next) wake.wait_until(lock, *next);
            else wake.wait(lock);
        }
    }
};

CallRelay::CallRelay(store::Database& db, Push& push, std::function<std::int64_t()> clock_ms,
                     std::chrono::milliseconds ring_timeout)
    : impl_(std::make_unique<Impl>(db, push, std::move(clock_ms), ring_timeout)) {}

CallRelay::~CallRelay() = default;

void CallRelay::handle(const Session& from, const std::string& text) {
    // With exceptions turned off, malformed text yields a discarded value, which is not an object
    // and so is dropped silently.
    Json frame = Json::parse(text, nullptr, false);
    if (!frame.is_object()) return;
    auto type = frame_type(frame);
    if (!type || (*type != 5 && *type != 6 && *type != 14)) return;
    auto data = frame.find("data");
    if (data == frame.end() || !data->is_object()) return Impl::refuse(from, "no data");
    if (*type == 5) impl_->request(from, *data);
    else if (*type == 6) impl_->answer(from, *data);
    else impl_->signal(from, *data);
}

void CallRelay::gone(const std::string& uid) {
    // Calls are copied out first because hang_up locks the same mutex, and because it erases
    // entries from the map being walked. One user may be in calls in several rooms.
    std::vector<Call> ended;
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto& [room, call] : impl_->calls) {
            if (call.party(uid)) ended.push_back(call);
        }
    }
    for (const auto& call : ended) impl_->hang_up(call, uid);
}

}  // namespace veko::devserver::ws
