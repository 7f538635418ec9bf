// Calls between two real programs against one stand-in server, with test sources in place of the
// camera, the microphone and the speaker: alice calls bob, bob's ringing card shows in the top-right
// corner, he answers, pictures flow both ways, alice hangs up and both chats show the record; then a
// refused call and one nobody answers (placed from the contact card) end with their texts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app_flows.h"
#include "support/temp_dir.h"
#include "webdriver.h"

using namespace veko;
using namespace veko::e2e;

namespace {

const char* kRoom = "[data-testid='session-list'] [data-room-id='20001']";

struct Person {
    testsupport::TempDir home;
    std::unique_ptr<AppRun> app;
    std::string main;

    void start(const std::string& account, const std::string& password) {
        app = std::make_unique<AppRun>(home.path());
        ASSERT_TRUE(app->ok()) << app->error();
        sign_in_by_typing(app->session, account, password);
        main = expect_home(app->session);
        ASSERT_FALSE(main.empty());
        ASSERT_EQ(wait_for(app->session, "document.querySelector(\"[data-testid='home-overlay']\") === null", 30s), true);
        ASSERT_EQ(wait_for(app->session, "document.querySelector(\"" + std::string(kRoom) + "\") !== null", 30s), true);
        click(app->session, kRoom);
        ASSERT_EQ(wait_for(app->session, "document.querySelector(\"[data-testid='call-video']\") !== null"), true);
    }
    const Session& s() const { return app->session; }

    std::string call_window() const {
        std::string handle = s().wait_for_window("rtcCall", 30s);
        EXPECT_FALSE(handle.empty()) << "no call window";
        if (!handle.empty()) EXPECT_TRUE(s().switch_to(handle));
        return handle;
    }
    void back_home() const { EXPECT_TRUE(s().switch_to(main)); }
    // The outcome of the newest call record in the open room.
    Json last_record() const {
        back_home();
        return wait_for(s(), "(() => { const o = Array.from(document.querySelectorAll(\"[data-testid='call-outcome']\")); "
                             "return o.length ? o[o.length - 1].textContent : null })()",
                        20s);
    }
};

class Calls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("VEKO_CALL_TEST_MEDIA", "1", 1);
        server_ = std::make_unique<AppServer>(std::vector<std::string>{"--demo", "--call-ring-ms", "6000"});
    }
    static void TearDownTestSuite() {
        server_.reset();
        ::unsetenv("VEKO_CALL_TEST_MEDIA");
    }
    static std::unique_ptr<AppServer> server_;
};
std::unique_ptr<AppServer> Calls::server_;

TEST_F(Calls, AnsweredRefusedAndUnansweredCalls) {
    Person alice, bob;
    ASSERT_NO_FATAL_FAILURE(alice.start("alice", "Alice@123"));
    ASSERT_NO_FATAL_FAILURE(bob.start("bob", "Bob@123"));

    // alice places a video call.
    click(alice.s(), "[data-testid='call-video']");
    alice.call_window();
    EXPECT_EQ(wait_for(alice.s(), "document.querySelector(\"[data-testid='rtc-call']\")?.dataset.phase"), "calling");
    EXPECT_EQ(wait_for(alice.s(), "document.querySelector(\"[data-testid='rtc-call']\")?.dataset.ring === 'on'"), true)
        << "the caller hears no ring";

    // bob's ringing card: 360 x 90, 20 px from the top-right corner, on top.
    bob.call_window();
    ASSERT_EQ(wait_for(bob.s(), "document.querySelector(\"[data-testid='rtc-incoming']\") !== null"), true);
    EXPECT_EQ(wait_for(bob.s(), "document.querySelector(\"[data-testid='rtc-incoming']\").dataset.ring === 'on'"), true)
        << "the called side hears no ring";
    // The caller's name is written on the card; no tooltip repeats it over the text.
    EXPECT_EQ(wait_for(bob.s(), "document.querySelector(\"[data-testid='rtc-incoming'] [role='img']\").dataset.tip ?? 'none'"), "none");
    auto geometry = wait_for(bob.s(), R"JS((async () => {
        const m = await bridge.invoke('plugin:window|primary_monitor');
        const p = await bridge.invoke('plugin:window|outer_position', { label: 'rtcCall' });
        const s = await bridge.invoke('plugin:window|outer_size', { label: 'rtcCall' });
        const top = await bridge.invoke('plugin:window|is_always_on_top', { label: 'rtcCall' });
        const scale = m.scaleFactor || 1;
        return { right: m.size.width / scale - (p.x / scale + s.width / scale), top: p.y / scale,
                 width: s.width / scale, height: s.height / scale, onTop: top };
      })())JS");
    ASSERT_TRUE(geometry.is_object()) << geometry;
    EXPECT_NEAR(geometry["right"].get<double>(), 20, 2) << geometry;
    EXPECT_NEAR(geometry["top"].get<double>(), 20, 2) << geometry;
    EXPECT_EQ(geometry["width"], 360);
    EXPECT_EQ(geometry["height"], 90);
    EXPECT_EQ(geometry["onTop"], true);

    // bob answers: both reach the call and pictures arrive on both sides.
    click(bob.s(), "[data-testid='rtc-answer']");
    for (auto* p : {&bob, &alice}) {
        p->call_window();
        EXPECT_EQ(wait_for(p->s(), "document.querySelector(\"[data-testid='rtc-call']\")?.dataset.phase === 'active'", 40s), true)
            << "the call did not connect";
        EXPECT_EQ(wait_for(p->s(), "document.querySelector(\"[data-testid='rtc-call']\").dataset.ring"), "off") << "it rings on in the call";
        EXPECT_EQ(wait_for(p->s(), "document.querySelector(\"[data-testid='rtc-remote-video']\")?.naturalWidth > 0", 20s), true)
            << "no picture of the other side";
        auto stats = wait_for(p->s(), "(async () => { const s = await bridge.invoke('plugin:webrtc|stats', { id: 1 }); "
                                      "return s.audioReceived > 0 && s.videoFramesReceived > 0 ? s : null })()");
        EXPECT_TRUE(stats.is_object()) << "sound and video frames arrive";
    }
    auto size = wait_for(bob.s(), "bridge.invoke('plugin:window|outer_size', { label: 'rtcCall' })");
    EXPECT_EQ(size["width"], 850) << "an answered video call takes the video size";

    // alice hangs up: both windows close and both chats show the record.
    alice.call_window();
    std::this_thread::sleep_for(1200ms);
    click(alice.s(), "[data-testid='rtc-hangup']");
    EXPECT_TRUE(alice.s().wait_until_gone("rtcCall", 20s));
    EXPECT_TRUE(bob.s().wait_until_gone("rtcCall", 20s));
    for (auto* p : {&alice, &bob}) {
        auto outcome = p->last_record();
        ASSERT_TRUE(outcome.is_string()) << "no call record in the chat";
        EXPECT_NE(outcome.get<std::string>().find("通话时长"), std::string::npos) << outcome;
    }

    // A refused voice call.
    alice.back_home();
    click(alice.s(), "[data-testid='call-voice']");
    bob.call_window();
    ASSERT_EQ(wait_for(bob.s(), "document.querySelector(\"[data-testid='rtc-refuse']\") !== null"), true);
    click(bob.s(), "[data-testid='rtc-refuse']");
    alice.call_window();
    EXPECT_EQ(wait_for(alice.s(), "document.querySelector(\"[data-testid='rtc-status']\")?.textContent"), "对方已拒绝");
    EXPECT_TRUE(alice.s().wait_until_gone("rtcCall", 20s));
    EXPECT_TRUE(bob.s().wait_until_gone("rtcCall", 20s));
    EXPECT_EQ(alice.last_record(), "已拒绝");
    EXPECT_EQ(bob.last_record(), "已拒绝");

    // From the contact card: a group is refused with its notice; a friend is called, and when
    // nobody answers the call ends with the server's wait.
    alice.back_home();
    ASSERT_EQ(wait_for(alice.s(), "document.querySelectorAll('.left-bar__entry').length >= 2"), true);
    alice.s().execute("document.querySelectorAll('.left-bar__entry')[1].click()");
    auto click_shown = [&](const std::string& css) {
        ASSERT_EQ(wait_for(alice.s(), "document.querySelector(\"" + css + "\") !== null"), true) << css;
        click(alice.s(), css);
    };
    click_shown("[data-testid='header-groups']");
    click_shown("[data-testid='group-30001']");
    click_shown("[data-testid='group-card'] [data-testid='call-video']");
    EXPECT_EQ(wait_for(alice.s(), "[...document.querySelectorAll('.n-message')].some((e) => e.textContent.includes('群聊暂不支持音视频通话'))"),
              true);
    EXPECT_EQ(alice.s().wait_for_window("rtcCall", 1s), "") << "a group call window opened";
    alice.back_home();
    click_shown("[data-testid='friend-10002']");
    click_shown("[data-testid='friend-card'] [data-testid='call-voice']");
    bob.call_window();
    alice.call_window();
    EXPECT_EQ(wait_for(alice.s(), "document.querySelector(\"[data-testid='rtc-status']\")?.textContent === '对方无应答'", 20s), true);
    EXPECT_TRUE(alice.s().wait_until_gone("rtcCall", 20s));
    EXPECT_TRUE(bob.s().wait_until_gone("rtcCall", 20s));
    EXPECT_EQ(alice.last_record(), "未接听");
    EXPECT_EQ(bob.last_record(), "未接听");
}

}  // namespace
