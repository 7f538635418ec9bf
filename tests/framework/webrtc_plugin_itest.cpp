// The peer-connection integration as two pages use it: numbered connections, events on the page's
// channel, clear errors for calls that cannot be served.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "plugins/plugins.h"
#include "support/plugin_calls.h"

namespace fw = veko::fw;
using veko::Json;
using veko::OrderedJson;
using veko::testsupport::call_plugin;
using veko::testsupport::CallSite;
using namespace std::chrono_literals;

namespace {

// Builds options that need no camera or microphone: GStreamer's test sources produce sound and
// pictures, and fakesink discards the audio. sync=false makes the sink drop each buffer at once
// instead of waiting for the clock. The small picture and low frame rate keep the encoding work
// down.
fw::plugins::WebRtcOptions test_options() {
    fw::plugins::WebRtcOptions o;
    o.media.audio_source = "audiotestsrc is-live=true";
    o.media.video_source = "videotestsrc is-live=true";
    o.media.audio_sink = "fakesink sync=false";
    o.media.width = 320;
    o.media.height = 240;
    o.media.framerate = 15;
    return o;
}

// One page's side of the plugin: the site passed with its calls and the events delivered to it.
// The mutex is needed because events arrive while the test thread is polling or sleeping.
struct Page {
    std::mutex mutex;
    std::deque<Json> events;
    CallSite site;

    explicit Page(std::string label) {
        site.label = std::move(label);
        // The callback captures this, so a Page has to stay at one address; its mutex member
        // already rules out copying and moving. The two numeric arguments are ignored, so events
        // are filed by page and not by channel number.
        site.delivery = [this](std::uint32_t, std::uint64_t, const OrderedJson& message) {
            std::lock_guard lock(mutex);
            // Dumping and parsing again turns the ordered message into the plain Json type that
            // the queue holds.
            events.push_back(Json::parse(message.dump()));
        };
    }
    // Removes the events of one type and returns them in arrival order, leaving other types
    // queued. An event taken here is gone for later calls of take and saw.
    std::vector<Json> take(const std::string& type) {
        std::lock_guard lock(mutex);
        std::vector<Json> out;
        for (auto it = events.begin(); it != events.end();) {
            if ((*it)["type"] == type) {
                out.push_back(*it);
                it = events.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }
    // Looks without removing, so it can be asked repeatedly. A missing field reads as null and
    // never equals the string. The events are const here, so each one must carry a type key.
    bool saw(const std::string& type, const std::string& field, const std::string& value) {
        std::lock_guard lock(mutex);
        for (const auto& e : events) {
            if (e["type"] == type && e.value(field, Json()) == value) return true;
        }
        return false;
    }
};

}  // namespace

TEST(WebRtcIntegration, TwoPagesCallEachOtherThroughTheCommands) {
    veko::fw::testing::RecordingAppHandle app;
    auto plugin = fw::plugins::webrtc_plugin(test_options());
    // setup reports failure through its result, so a false value means the plugin is ready.
    ASSERT_FALSE(plugin->setup(app, veko::testsupport::plugin_context()));
    Page alice("rtcCall-a"), bob("rtcCall-b");
    // No STUN or TURN server is configured, so the two ends have to find each other through local
    // candidates.
    Json config = {{"video", true}, {"iceServers", Json::array()}};
    auto a = call_plugin(*plugin, "create", {{"config", config}, {"onEvent", "__CHANNEL__:7"}}, alice.site);
    auto b = call_plugin(*plugin, "create", {{"config", config}, {"onEvent", "__CHANNEL__:9"}}, bob.site);
    ASSERT_TRUE(a.ok && b.ok) << a.value << b.value;
    Json ida = a.value, idb = b.value;
    EXPECT_NE(ida, idb);

    // The order matters from here on: the offer has to be alice's local and bob's remote
    // description before bob can create an answer, and the answer then goes the opposite way.
    auto offer = call_plugin(*plugin, "create_offer", {{"id", ida}}, alice.site);
    ASSERT_TRUE(offer.ok) << offer.value;
    EXPECT_EQ(offer.value["type"], "offer");
    ASSERT_TRUE(call_plugin(*plugin, "set_local_description", {{"id", ida}, {"description", Json::parse(offer.value.dump())}}).ok);
    ASSERT_TRUE(call_plugin(*plugin, "set_remote_description", {{"id", idb}, {"description", Json::parse(offer.value.dump())}}).ok);
    auto answer = call_plugin(*plugin, "create_answer", {{"id", idb}}, bob.site);
    ASSERT_TRUE(answer.ok) << answer.value;
    ASSERT_TRUE(call_plugin(*plugin, "set_local_description", {{"id", idb}, {"description", Json::parse(answer.value.dump())}}).ok);
    ASSERT_TRUE(call_plugin(*plugin, "set_remote_description", {{"id", ida}, {"description", Json::parse(answer.value.dump())}}).ok);

    // One flag serves both directions: a null candidate from either page sets it.
    bool ended_gathering = false;
    auto until = std::chrono::steady_clock::now() + 20s;
    // Polls until every condition holds or 20 seconds pass. Running out of time does not fail by
    // itself; the expectations after the loop then show what was missing.
    while (std::chrono::steady_clock::now() < until &&
           !(alice.saw("connectionstatechange", "state", "connected") && bob.saw("connectionstatechange", "state", "connected") &&
             alice.saw("frame", "source", "remote") && bob.saw("frame", "source", "remote") && ended_gathering &&
             bob.saw("track", "kind", "audio") && bob.saw("track", "kind", "video"))) {
        // Each page's candidates go to the other page's connection, alice's to idb and bob's to
        // ida. Those found during the exchange above have waited in the queue until both remote
        // descriptions were set, which adding a candidate requires.
        for (auto [from, to] : {std::pair{&alice, idb}, std::pair{&bob, ida}}) {
            for (auto& e : from->take("icecandidate")) {
                // The null is forwarded like any other candidate, so the plugin has to accept it
                // as the end of the list.
                if (e["candidate"].is_null()) ended_gathering = true;
                auto r = call_plugin(*plugin, "add_ice_candidate", {{"id", to}, {"candidate", e["candidate"]}});
                EXPECT_TRUE(r.ok) << r.value;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(alice.saw("connectionstatechange", "state", "connected"));
    EXPECT_TRUE(bob.saw("connectionstatechange", "state", "connected"));
    EXPECT_TRUE(ended_gathering) << "the end of gathering reaches the page as a null candidate";
    EXPECT_TRUE(bob.saw("frame", "source", "local")) << "the camera's preview";
    auto frame = bob.take("frame").front();
    // A JPEG starts with the bytes FF D8 FF. Their 24 bits split into 63, 61, 35 and 63, which
    // Base64 writes as /9j/. rfind with position 0 tests the prefix alone.
    EXPECT_EQ(frame["data"].get<std::string>().rfind("/9j/", 0), 0u) << "a JPEG in Base64";
    auto tracks = bob.take("track");
    // The loop waited for one audio and one video track, so a count of two also rules out
    // duplicates.
    EXPECT_EQ(tracks.size(), 2u);

    auto stats = call_plugin(*plugin, "stats", {{"id", idb}});
    ASSERT_TRUE(stats.ok);
    EXPECT_EQ(stats.value["connectionState"], "connected");
    EXPECT_GT(stats.value["videoFramesReceived"].get<int>(), 0);

    EXPECT_TRUE(call_plugin(*plugin, "close", {{"id", ida}}).ok);
    // Checked with no wait, so the closed event has to be delivered before the close call returns.
    EXPECT_TRUE(alice.saw("connectionstatechange", "state", "closed"));
    // The closed id is forgotten, so it gets the same error as an id that was never given out.
    EXPECT_EQ(call_plugin(*plugin, "stats", {{"id", ida}}).value, "no peer connection " + ida.dump());
    EXPECT_TRUE(call_plugin(*plugin, "close", {{"id", ida}}).ok) << "closing again is harmless";
    EXPECT_TRUE(call_plugin(*plugin, "close", {{"id", idb}}).ok);
}

TEST(WebRtcIntegration, BadCallsAreClearErrors) {
    veko::fw::testing::RecordingAppHandle app;
    auto plugin = fw::plugins::webrtc_plugin(test_options());
    ASSERT_FALSE(plugin->setup(app, veko::testsupport::plugin_context()));
    Page page("rtcCall");
    // This connection has audio but no video, which the "the call has no video" case below depends
    // on.
    auto made = call_plugin(*plugin, "create", {{"config", {{"video", false}}}, {"onEvent", "__CHANNEL__:1"}}, page.site);
    ASSERT_TRUE(made.ok) << made.value;
    Json id = made.value;
    struct Case {
        const char* command;
        Json args;
        std::string error;
    };
    // The extra braces around username make a list holding one object, so that case passes the
    // list check and fails on the missing urls. The set_muted cases differ likewise: "screen" is
    // no valid kind, while "video" is valid but absent from this call.
    std::vector<Case> cases = {
        {"create", {{"onEvent", "nope"}}, "invalid args `onEvent`: expected a channel"},
        {"create", {{"config", {{"iceServers", "stun:x"}}}, {"onEvent", "__CHANNEL__:2"}},
         "invalid args `iceServers`: expected a list"},
        {"create", {{"config", {{"iceServers", {{{"username", "u"}}}}}}, {"onEvent", "__CHANNEL__:2"}},
         "invalid args `iceServers`: a server without `urls`"},
        {"create_offer", {{"id", 99}}, "no peer connection 99"},
        {"set_muted", {{"id", id}, {"kind", "screen"}, {"muted", true}}, "invalid args `kind`: expected \"audio\" or \"video\""},
        {"set_muted", {{"id", id}, {"kind", "video"}, {"muted", true}}, "the call has no video"},
        {"set_device", {{"id", id}, {"kind", "audio"}, {"deviceId", "nothing"}}, "no such microphone: `nothing`"},
        {"set_remote_description", {{"id", id}, {"description", {{"type", "offer"}, {"sdp", "x"}}}},
         "the session description is not valid SDP"},
    };
    for (const auto& c : cases) {
        auto r = call_plugin(*plugin, c.command, c.args, page.site);
        EXPECT_FALSE(r.ok) << c.command << " " << c.args;
        // A failed call carries its error text as the value, and the whole text is compared, not a
        // part of it.
        EXPECT_EQ(r.value, c.error) << c.command << " " << c.args;
    }
    // Succeeds on the same id, so the refused calls above, the bad SDP included, left the
    // connection usable.
    EXPECT_TRUE(call_plugin(*plugin, "set_muted", {{"id", id}, {"kind", "audio"}, {"muted", true}}).ok);
    auto devices = call_plugin(*plugin, "devices", Json::object());
    ASSERT_TRUE(devices.ok);
    // The list depends on the machine and may be empty, so just its shape is checked.
    EXPECT_TRUE(devices.value.is_array());
    EXPECT_TRUE(call_plugin(*plugin, "close", {{"id", id}}).ok);
}
