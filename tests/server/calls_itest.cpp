// Calls relayed by veko-devserver between two signed-in users over their WebSocket connections:
// request, answer, signals, hang-up, and the record each ended call leaves in the room.

#include "server_client.h"
#include "support/devserver_process.h"
#include "ws_peer.h"

#include <gtest/gtest.h>

#include <memory>

namespace veko::servertest {
namespace {

using testsupport::DevServerProcess;
using namespace std::chrono_literals;

constexpr const char* kAlice = "10001";
constexpr const char* kBob = "10002";

// Presence notices reach every signed-in contact; only the call relay's own frames count here.
std::vector<std::string> call_frames(WsPeer& ws) {
    // The callers compare the result with an empty list, so a contact signing in or out at the
    // wrong moment would fail them if presence stayed in.
    auto frames = ws.drain();
    std::erase_if(frames, [](const std::string& type) { return type == "online" || type == "offline"; });
    return frames;
}

// One signed-in user with both channels: http for the REST calls, ws for the frames. The sign-in
// has to come first, because the WebSocket is opened with the token it yields.
struct Party {
    Client http;
    std::unique_ptr<WsPeer> ws;
    Party(DevServerProcess& server, const std::string& account, const std::string& password) : http(server.base_url()) {
        http.sign_in(account, password);
        ws = std::make_unique<WsPeer>(server.port(), *http.token(), account + "-desk");
    }
};

// Type 5 asks for a call. The frame names the room and the callee but not the sender, so the
// server has to take the caller from the connection.
Json request(const std::string& room, const std::string& target, bool video) {
    return {{"type", 5}, {"data", {{"roomId", room}, {"targetUid", target}, {"isVideo", video}}}};
}
// Type 6 carries the later steps of a call, whichever side sends it; callerUid stays the one who
// placed the call, so bob also sends kAlice. The tests use accepted as 1 to take the call, 0 to
// refuse, 2 to hang up, 3 to cancel and -1 for a timeout.
Json answer(const std::string& caller, const std::string& room, int accepted) {
    return {{"type", 6}, {"data", {{"callerUid", caller}, {"roomId", room}, {"accepted", accepted}}}};
}
// callerUid again names who placed the call and target the receiver, so bob's reply to alice has
// kAlice in both. text is passed as a string, even when it holds JSON.
Json signal(const std::string& caller, const std::string& room, const std::string& target, const std::string& type,
            const std::string& text) {
    return {{"type", 14},
            {"data", {{"callerUid", caller}, {"roomId", room}, {"signal", text}, {"signalType", type}, {"targetUid", target},
                      {"video", true}}}};
}

class CallsTest : public ::testing::Test {
protected:
    // A minute of ringing keeps the server's own timeout out of these tests. SetUp calls this
    // rather than a constructor, so an override in a derived fixture takes effect.
    virtual std::vector<std::string> args() { return {"--demo", "--call-ring-ms", "60000"}; }
    void SetUp() override {
        server = std::make_unique<DevServerProcess>(args());
        alice = std::make_unique<Party>(*server, "alice", "Alice@123");
        bob = std::make_unique<Party>(*server, "bob", "Bob@123");
    }

    // Both parties receive the call's record; it is the same message for both.
    Json record_for_both(int type) {
        auto a = alice->ws->next("receiveMessage");
        auto b = bob->ws->next("receiveMessage");
        EXPECT_TRUE(a && b) << "the record reaches both parties";
        // ASSERT cannot be used in a function that returns a value, so the early return guards the
        // dereferences below; the null result then fails the caller's check of the reason.
        if (!a || !b) return Json();
        EXPECT_EQ((*a)["data"], (*b)["data"]);
        const Json& message = (*a)["data"]["message"];
        EXPECT_EQ(message["type"], type);
        EXPECT_NE(message["roomId"].dump().find("20001"), std::string::npos);
        EXPECT_NE((*a)["data"]["fromUser"]["uid"].dump().find(kAlice), std::string::npos) << "sent as the caller";
        return message["body"];
    }

    // Declared before the parties so that it is destroyed after them: the clients go away while
    // the process is still there.
    std::unique_ptr<DevServerProcess> server;
    std::unique_ptr<Party> alice, bob;
};

TEST_F(CallsTest, AnAnsweredCallCarriesSignalsAndEndsWithItsRecord) {
    alice->ws->send(request("20001", kBob, true));
    auto ring = bob->ws->next("VideoCallRequest");
    ASSERT_TRUE(ring);
    EXPECT_EQ((*ring)["data"]["callerUid"], kAlice);
    EXPECT_EQ((*ring)["data"]["roomId"], "20001");
    EXPECT_EQ((*ring)["data"]["isVideo"], true);

    bob->ws->send(answer(kAlice, "20001", 1));
    auto accepted = alice->ws->next("CallAccepted");
    ASSERT_TRUE(accepted);
    EXPECT_EQ((*accepted)["data"]["roomId"], "20001");
    EXPECT_TRUE(alice->ws->next("JoinVideo"));
    EXPECT_TRUE(bob->ws->next("JoinVideo"));

    alice->ws->send(signal(kAlice, "20001", kBob, "offer", R"({"type":"offer","sdp":"v=0"})"));
    auto offer = bob->ws->next("WEBRTC_SIGNAL");
    ASSERT_TRUE(offer);
    EXPECT_EQ((*offer)["data"]["signalType"], "offer");
    EXPECT_EQ((*offer)["data"]["signal"], R"({"type":"offer","sdp":"v=0"})");
    EXPECT_EQ((*offer)["data"]["senderUid"], kAlice);
    bob->ws->send(signal(kAlice, "20001", kAlice, "answer", R"({"type":"answer"})"));
    auto reply = alice->ws->next("WEBRTC_SIGNAL");
    ASSERT_TRUE(reply);
    // The frame bob sent has kAlice as caller and target, so kBob here can come only from the
    // connection it arrived on.
    EXPECT_EQ((*reply)["data"]["senderUid"], kBob);

    // Puts the duration past 1000 ms with 100 ms to spare; a duration counted in seconds would be
    // 1 and fail the check below.
    std::this_thread::sleep_for(1100ms);
    alice->ws->send(answer(kAlice, "20001", 2));
    EXPECT_TRUE(bob->ws->next("DROPPED"));
    EXPECT_TRUE(bob->ws->next("LeaveVideo"));
    EXPECT_TRUE(bob->ws->next("RoomClosed"));
    EXPECT_TRUE(alice->ws->next("RoomClosed"));
    // A video call leaves a record of type 12; the calls requested with isVideo false in the next
    // test leave 13.
    auto body = record_for_both(12);
    EXPECT_EQ(body["reason"], "completed");
    EXPECT_EQ(body["creator"], kAlice);
    EXPECT_EQ(body["isGroup"], false);
    EXPECT_GE(body["duration"].get<int>(), 1000) << "milliseconds";
    EXPECT_GT(body["endTime"].get<std::int64_t>(), body["startTime"].get<std::int64_t>());

    // Stored like any message: the list shows it to both.
    bool stored = false;
    std::string cursor;
    // An empty cursor asks for the first page. The bound of 100 pages ends the loop should isLast
    // not turn true.
    for (int page = 0; page < 100; ++page) {
        auto list = bob->http.post("im/chat/msg/list", {{"async", true}, {"pageSize", 100}, {"cursor", cursor}});
        ASSERT_EQ(list.code(), 200) << list.body;
        auto data = list.data();
        for (const auto& m : data["list"]) stored |= m["message"]["type"] == 12;
        if (data["isLast"].get<bool>()) break;
        cursor = data["cursor"].get<std::string>();
    }
    EXPECT_TRUE(stored);

    alice->ws->send(signal(kAlice, "20001", kBob, "candidate", "{}"));
    EXPECT_FALSE(bob->ws->next("WEBRTC_SIGNAL", 300ms)) << "no signal once the call has ended";
}

TEST_F(CallsTest, RefusedCancelledAndBusyCallsEndAsTheySay) {
    struct Case {
        const char* name;
        Json ending;        // sent by
        bool by_callee;
        const char* caller_hears;
        const char* callee_hears;
        const char* reason;
    };
    std::vector<Case> cases = {
        {"refused", answer(kAlice, "20001", 0), true, "CallRejected", nullptr, "rejected"},
        {"cancelled", answer(kAlice, "20001", 3), false, nullptr, "CANCEL", "cancelled"},
        {"hung up while ringing", answer(kAlice, "20001", 2), false, nullptr, "CANCEL", "cancelled"},
        {"timed out by the caller", answer(kAlice, "20001", -1), false, "TIMEOUT", "TIMEOUT", "timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The four calls share one room and one server, so an ending that left its call open would
        // make the next request busy and stop at the ASSERT.
        alice->ws->send(request("20001", kBob, false));
        ASSERT_TRUE(bob->ws->next("VideoCallRequest"));
        (c.by_callee ? bob : alice)->ws->send(c.ending);
        if (c.caller_hears) EXPECT_TRUE(alice->ws->next(c.caller_hears));
        if (c.callee_hears) EXPECT_TRUE(bob->ws->next(c.callee_hears));
        EXPECT_EQ(record_for_both(13)["reason"], c.reason);
        // What is left after the awaited frames and the record has to be nothing, which catches a
        // doubled or misdirected notice.
        EXPECT_EQ(call_frames(*alice->ws), std::vector<std::string>{});
        EXPECT_EQ(call_frames(*bob->ws), std::vector<std::string>{});
    }

    alice->ws->send(request("20001", kBob, false));
    ASSERT_TRUE(bob->ws->next("VideoCallRequest"));
    // alice's call is still ringing, so bob's request in the opposite direction meets a room
    // already in use, and the refusal goes to him.
    bob->ws->send(request("20001", kAlice, false));
    auto busy = bob->ws->next("CallRejected");
    ASSERT_TRUE(busy) << "a second call in the room is refused";
    EXPECT_EQ((*busy)["data"]["reason"], "busy");
}

TEST_F(CallsTest, OnlyThePartiesOfACallTakePartInIt) {
    Party carol(*server, "carol", "Carol@123");
    // Frames that must reach nobody.
    struct Case {
        const char* name;
        Party* from;
        Json frame;
    };
    // None of these may leave a call behind either: a pending one in 20001 would turn the valid
    // request after the loop into a busy refusal.
    std::vector<Case> before_call = {
        {"a caller outside the room", &carol, request("20001", kBob, true)},
        {"a group room", alice.get(), request("30001", kBob, true)},
        {"a target who is not the other member", alice.get(), request("20001", "10003", true)},
        {"a signal with no call", alice.get(), signal(kAlice, "20001", kBob, "offer", "{}")},
        {"an unknown room", alice.get(), request("99999", kBob, true)},
        {"no data", alice.get(), Json{{"type", 5}}},
    };
    for (const auto& c : before_call) {
        SCOPED_TRACE(c.name);
        c.from->ws->send(c.frame);
        EXPECT_EQ(call_frames(*bob->ws), std::vector<std::string>{});
        EXPECT_EQ(call_frames(*carol.ws), std::vector<std::string>{});
    }

    alice->ws->send(request("20001", kBob, true));
    ASSERT_TRUE(bob->ws->next("VideoCallRequest"));
    EXPECT_EQ(call_frames(*carol.ws), std::vector<std::string>{}) << "others do not hear of the call";
    std::vector<Case> during_call = {
        {"a signal from someone not in the call", &carol, signal(kAlice, "20001", kBob, "offer", "{}")},
        {"an answer from someone not in the call", &carol, answer(kAlice, "20001", 1)},
        {"a caller answering their own call", alice.get(), answer(kAlice, "20001", 1)},
        {"a signal aimed at a third user", alice.get(), signal(kAlice, "20001", "10003", "offer", "{}")},
        {"the called party cancelling", bob.get(), answer(kAlice, "20001", 3)},
    };
    for (const auto& c : during_call) {
        SCOPED_TRACE(c.name);
        c.from->ws->send(c.frame);
        // alice is checked too from here on, since as the other party she would be the one to hear
        // of carol's answer or bob's cancelling.
        EXPECT_EQ(call_frames(*alice->ws), std::vector<std::string>{});
        EXPECT_EQ(call_frames(*bob->ws), std::vector<std::string>{});
        EXPECT_EQ(call_frames(*carol.ws), std::vector<std::string>{});
    }

    // The call is still ringing after all five frames, so the callee's real answer has to work.
    bob->ws->send(answer(kAlice, "20001", 1));
    ASSERT_TRUE(alice->ws->next("CallAccepted"));
    // No hang-up frame is sent: closing the connection alone has to end an answered call.
    bob->ws->close();
    EXPECT_TRUE(alice->ws->next("DROPPED")) << "the other party's connection went away";
    EXPECT_TRUE(alice->ws->next("RoomClosed"));
}

class RingingCallsTest : public CallsTest {
protected:
    std::vector<std::string> args() override { return {"--demo", "--call-ring-ms", "700"}; }
};

TEST_F(RingingCallsTest, AnUnansweredCallTimesOut) {
    alice->ws->send(request("20001", kBob, true));
    ASSERT_TRUE(bob->ws->next("VideoCallRequest"));
    EXPECT_TRUE(alice->ws->next("TIMEOUT", 5s));
    EXPECT_TRUE(bob->ws->next("TIMEOUT", 5s));
    auto body = record_for_both(12);
    EXPECT_EQ(body["reason"], "timeout");
    // Nobody answered, so there is no talking time although the call rang for 700 ms.
    EXPECT_EQ(body["duration"], 0);
    bob->ws->send(answer(kAlice, "20001", 1));
    EXPECT_FALSE(alice->ws->next("CallAccepted", 300ms)) << "too late";
}

}  // namespace
}  // namespace veko::servertest
