// Two peer connections in one process, joined the way two call windows join over signalling:
// offer, answer and candidates carried by hand, test sources in place of camera and microphone.

#include "plugins/webrtc/peer_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace wrtc = veko::fw::webrtc;
using namespace std::chrono_literals;

namespace {

// Live test sources produce data at a steady pace as real devices do, and fakesink discards the
// sound, so no camera, microphone or loudspeaker is needed. Small pictures at a low rate keep the
// encoding cheap.
wrtc::MediaOptions test_media(bool video) {
    wrtc::MediaOptions m;
    m.audio = true;
    m.video = video;
    m.audio_source = "audiotestsrc is-live=true wave=sine";
    m.video_source = "videotestsrc is-live=true pattern=ball";
    m.audio_sink = "fakesink sync=false";
    m.width = 320;
    m.height = 240;
    m.framerate = 15;
    m.frame_rate_out = 10;
    return m;
}

// What one side saw, filled from the media engine's threads.
struct Seen {
    // Guards every field below it: callbacks write them from engine threads while the test thread
    // reads them.
    std::mutex mutex;
    std::condition_variable changed;
    // An empty optional marks the end of gathering and has to be passed on like any other
    // candidate.
    std::deque<std::optional<wrtc::IceCandidate>> candidates;
    std::vector<std::string> states;
    std::vector<std::string> ice_states;
    std::vector<std::string> tracks;
    int remote_frames = 0;
    int local_frames = 0;
    // Starts true and can only turn false, so one bad picture at any moment is still visible at
    // the end.
    bool jpeg = true;

    // The callbacks capture this, so the object must stay at its address and outlive the
    // connection that holds the observer.
    wrtc::Observer observer() {
        wrtc::Observer o;
        o.on_ice_candidate = [this](const std::optional<wrtc::IceCandidate>& c) { push([&] { candidates.push_back(c); }); };
        o.on_connection_state = [this](const std::string& s) { push([&] { states.push_back(s); }); };
        o.on_ice_connection_state = [this](const std::string& s) { push([&] { ice_states.push_back(s); }); };
        o.on_track = [this](const std::string& k) { push([&] { tracks.push_back(k); }); };
        o.on_frame = [this](bool remote, const std::vector<std::uint8_t>& data, int w, int h) {
            push([&] {
                (remote ? remote_frames : local_frames)++;
                // A JPEG starts with the bytes FF D8. The size test comes first so that a shorter
                // buffer is never indexed.
                if (data.size() < 2 || data[0] != 0xFF || data[1] != 0xD8 || w <= 0 || h <= 0) jpeg = false;
            });
        };
        return o;
    }
    template <typename Fn>
    void push(Fn fn) {
        std::lock_guard lock(mutex);
        fn();
        changed.notify_all();
    }
    // Searches the whole history, so a state that has already passed still counts. It takes the
    // mutex itself, so calling it with the lock held would deadlock.
    bool has_state(const std::string& s) {
        std::lock_guard lock(mutex);
        return std::find(states.begin(), states.end(), s) != states.end();
    }
};

// Moves the candidates each side gathered to the other until `done` holds or time runs out.
template <typename Done>
bool pump(wrtc::PeerConnection& a, Seen& sa, wrtc::PeerConnection& b, Seen& sb, Done done,
          std::chrono::milliseconds limit = 20s) {
    // The steady clock keeps the limit correct even if the system time is changed during the wait.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        for (auto [from, to] : {std::pair{&sa, &b}, std::pair{&sb, &a}}) {
            std::deque<std::optional<wrtc::IceCandidate>> batch;
            {
                std::lock_guard lock(from->mutex);
                // Taking the whole queue at once keeps the lock short. It is released before
                // add_ice_candidate runs, so callbacks can go on recording in the meantime.
                batch.swap(from->candidates);
            }
            // The call returns an optional error text, so a false result means that the candidate
            // was accepted.
            for (const auto& c : batch) EXPECT_FALSE(to->add_ice_candidate(c)) << (c ? c->candidate : "end");
        }
        // Checked with no lock held, because the conditions passed in may call has_state, which
        // locks.
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Member order matters: members are destroyed in reverse, so both connections go before the Seen
// objects their callbacks write to.
struct Call {
    Seen seen_a, seen_b;
    std::unique_ptr<wrtc::PeerConnection> a, b;

    // A fatal assertion returns from the function, which a constructor does not allow, so failures
    // are only recorded here and the tests check both pointers before using them.
    explicit Call(bool video) {
        std::string error;
        a = wrtc::PeerConnection::create({{}, test_media(video)}, seen_a.observer(), error);
        EXPECT_TRUE(a) << error;
        b = wrtc::PeerConnection::create({{}, test_media(video)}, seen_b.observer(), error);
        EXPECT_TRUE(b) << error;
    }

    // The order is fixed: each side needs the other's description before it can take candidates.
    // Those gathered meanwhile wait in Seen until pump delivers them. A fatal failure leaves only
    // this function, so the caller has to look for it.
    void negotiate() {
        wrtc::SessionDescription offer, answer;
        ASSERT_FALSE(a->create_offer(offer));
        EXPECT_EQ(offer.type, "offer");
        ASSERT_FALSE(a->set_local_description(offer));
        ASSERT_FALSE(b->set_remote_description(offer));
        ASSERT_FALSE(b->create_answer(answer));
        EXPECT_EQ(answer.type, "answer");
        ASSERT_FALSE(b->set_local_description(answer));
        ASSERT_FALSE(a->set_remote_description(answer));
        EXPECT_EQ(a->local_description()->sdp, offer.sdp);
        EXPECT_EQ(b->remote_description()->sdp, offer.sdp);
    }
};

}  // namespace

TEST(PeerConnection, CarriesAudioAndVideoBothWaysAndEndsClosed) {
    for (bool video : {true, false}) {
        SCOPED_TRACE(video ? "video call" : "voice call");
        Call call(video);
        ASSERT_TRUE(call.a && call.b);
        call.negotiate();
        if (HasFatalFailure()) return;
        auto& a = *call.a;
        auto& b = *call.b;
        // Being connected is not enough: more than 10 audio buffers, and in a video call more than
        // 5 frames, must have arrived on both sides. In a voice call the frame condition is true
        // from the start.
        bool flowing = pump(a, call.seen_a, b, call.seen_b, [&] {
            auto sa = a.stats(), sb = b.stats();
            bool audio = sa.audio_buffers_received > 10 && sb.audio_buffers_received > 10;
            bool frames = !video || (sa.video_frames_received > 5 && sb.video_frames_received > 5);
            return call.seen_a.has_state("connected") && call.seen_b.has_state("connected") && audio && frames;
        });
        EXPECT_TRUE(flowing) << "a received " << a.stats().audio_buffers_received << " audio, "
                             << a.stats().video_frames_received << " video; b received "
                             << b.stats().audio_buffers_received << " audio, " << b.stats().video_frames_received
                             << " video";
        EXPECT_EQ(a.connection_state(), "connected");
        EXPECT_EQ(b.connection_state(), "connected");
        {
            std::lock_guard lock(call.seen_a.mutex);
            if (video) {
                EXPECT_GT(call.seen_a.remote_frames, 0) << "remote pictures reach the window";
                EXPECT_GT(call.seen_a.local_frames, 0) << "the camera's own preview";
            } else {
                EXPECT_EQ(call.seen_a.remote_frames + call.seen_a.local_frames, 0);
            }
            EXPECT_TRUE(call.seen_a.jpeg);
            std::vector<std::string> expected_tracks = video ? std::vector<std::string>{"audio", "video"}
                                                             : std::vector<std::string>{"audio"};
            // Tracks may be announced in either order, so they are sorted before the comparison.
            std::sort(call.seen_a.tracks.begin(), call.seen_a.tracks.end());
            EXPECT_EQ(call.seen_a.tracks, expected_tracks);
        }

        a.close();
        b.close();
        // The second close of the same side must not report "closed" again, which the count of 1
        // below checks.
        a.close();
        for (auto* seen : {&call.seen_a, &call.seen_b}) {
            std::lock_guard lock(seen->mutex);
            ASSERT_FALSE(seen->states.empty());
            // Read straight after close returns, so the final state has to be reported by then and
            // nothing may follow it.
            EXPECT_EQ(seen->states.back(), "closed");
            EXPECT_EQ(std::count(seen->states.begin(), seen->states.end(), "closed"), 1) << "closing twice is quiet";
        }
        EXPECT_EQ(a.connection_state(), "closed");
        EXPECT_EQ(a.set_muted("audio", true), "the connection is closed");
    }
}

TEST(PeerConnection, MutingStopsWhatTheOtherSideReceives) {
    Call call(true);
    ASSERT_TRUE(call.a && call.b);
    call.negotiate();
    auto& a = *call.a;
    auto& b = *call.b;
    // Video must be arriving first; otherwise a count that stands still later would prove nothing
    // about muting.
    ASSERT_TRUE(pump(a, call.seen_a, b, call.seen_b, [&] { return b.stats().video_frames_received > 5; }));

    ASSERT_FALSE(a.set_muted("video", true));
    // Pictures already on their way may still arrive after muting, so the count is taken only
    // after this pause.
    std::this_thread::sleep_for(500ms);
    auto before = b.stats().video_frames_received;
    std::this_thread::sleep_for(700ms);
    // One late picture is tolerated: with 40 before, 41 still passes and 42 fails. After unmuting,
    // the count has to go beyond 45.
    EXPECT_LE(b.stats().video_frames_received, before + 1) << "camera off sends no pictures";
    ASSERT_FALSE(a.set_muted("video", false));
    EXPECT_TRUE(pump(a, call.seen_a, b, call.seen_b, [&] { return b.stats().video_frames_received > before + 5; }))
        << "camera on again";

    EXPECT_FALSE(a.set_muted("audio", true)) << "a muted microphone still sends (silence)";
    EXPECT_EQ(a.set_muted("screen", true), "unknown media kind `screen`");
    EXPECT_EQ(a.set_device("audio", "no-such-device"), "no such microphone: `no-such-device`");
}

TEST(PeerConnection, RefusesStepsOutOfOrderAndBadInput) {
    Seen seen;
    std::string error;
    auto voice = wrtc::PeerConnection::create({{}, test_media(false)}, seen.observer(), error);
    ASSERT_TRUE(voice) << error;
    wrtc::SessionDescription answer;
    // No offer has been set, so there is nothing to answer. Only the start of the message is
    // compared, which leaves the detail after it free to vary.
    auto e = voice->create_answer(answer);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->rfind("creating the answer failed", 0), 0u) << *e;

    struct Case {
        wrtc::SessionDescription description;
        std::string error;
    };
    // The first two rows have an accepted type but unusable text, while the last is turned down
    // for its type. None of them may leave a remote description behind, as the candidate check
    // below relies on it still being unset.
    std::vector<Case> cases = {
        {{"offer", "not sdp at all"}, "the session description is not valid SDP"},
        {{"offer", ""}, "the session description is not valid SDP"},
        {{"pranswer", "v=0\r\n"}, "unsupported description type `pranswer`"},
    };
    for (const auto& c : cases) EXPECT_EQ(voice->set_remote_description(c.description), c.error) << c.description.sdp;
    EXPECT_EQ(voice->add_ice_candidate(wrtc::IceCandidate{"candidate:1 1 UDP 1 192.0.2.1 9 typ host", 0, "0"}),
              "the remote description is not set yet");
    EXPECT_FALSE(voice->add_ice_candidate(std::nullopt)) << "the end of candidates is accepted at any time";
    EXPECT_EQ(voice->set_muted("video", true), "the call has no video");
    // The refused steps must not have moved the connection out of its first state.
    EXPECT_EQ(voice->connection_state(), "new");

    auto broken = test_media(false);
    // An element that does not exist has to make create return null and fill in error, rather than
    // fail later during a call.
    broken.audio_source = "no-such-element";
    EXPECT_FALSE(wrtc::PeerConnection::create({{}, broken}, {}, error));
    EXPECT_EQ(error.rfind("the audio capture could not be made: ", 0), 0u) << error;
}

TEST(PeerConnection, IceServersFromTheSettingsAreAccepted) {
    Seen seen;
    std::string error;
    // One server entry carries three addresses and one login. The colon and the at sign in the
    // login are also separators in a server address, and "bogus" has no scheme; none of this may
    // stop the connection from being made.
    wrtc::PeerConfig config{{{{"stun:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=udp", "bogus"}, "u:ser", "p@ss"}},
                            test_media(false)};
    auto pc = wrtc::PeerConnection::create(config, seen.observer(), error);
    ASSERT_TRUE(pc) << error;
    wrtc::SessionDescription offer;
    EXPECT_FALSE(pc->create_offer(offer));
    // The offer must still describe an audio section, so the server settings did not disturb the
    // media setup.
    EXPECT_NE(offer.sdp.find("m=audio"), std::string::npos);
}
