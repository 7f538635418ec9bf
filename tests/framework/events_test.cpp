/*
 * Checks which listeners an event hub calls for an emitted event, by way of a transport that
 * records the calls. Tests register page listeners under numeric callback ids, emit, then read the
 * ids back in call order. The record grows over a whole test, so later emits are checked by
 * skipping earlier entries or with a fresh hub.
 */
#include <gtest/gtest.h>

#include "bridge/events.h"
#include "support/recording_transport.h"

using namespace veko;

namespace {

struct EventsFixture : ::testing::Test {
    testsupport::RecordingTransport transport;
    fw::EventHub hub{transport};
    fw::PageRef home{"home", 1}, tray{"tray", 2};

    std::vector<std::uint32_t> handlers_called() {
        std::vector<std::uint32_t> out;
        for (const auto& c : transport.calls()) out.push_back(c.callback);
        return out;
    }
};

TEST_F(EventsFixture, ToAllAndToOneLabel) {
    hub.listen_page(home, "e", std::nullopt, 11);
    hub.listen_page(tray, "e", std::nullopt, 21);
    hub.listen_page(tray, "e", std::string("home"), 22);  // tray listens for what is sent to home
    hub.listen_page(home, "other", std::nullopt, 12);

    hub.emit("e", Json{{"k", 1}}, std::nullopt);
    EXPECT_EQ(handlers_called(), (std::vector<std::uint32_t>{11, 21, 22}));
    auto first = transport.calls().front();
    EXPECT_EQ(first.data["event"], "e");
    EXPECT_EQ(first.data["payload"], (Json{{"k", 1}}));
    EXPECT_TRUE(first.data["id"].is_number());

    testsupport::RecordingTransport fresh;
    fw::EventHub hub2{fresh};
    hub2.listen_page(home, "e", std::nullopt, 11);
    hub2.listen_page(tray, "e", std::nullopt, 21);
    hub2.listen_page(tray, "e", std::string("home"), 22);
    hub2.listen_page(home, "e", std::string("tray"), 13);
    // Sending to home reaches 11, a listener of home without a filter, and 22, where tray asked
    // for home's events. Listener 21 hears only tray's own, and 13 waits for tray.
    hub2.emit("e", Json(), std::string("home"));
    std::vector<std::uint32_t> got;
    for (const auto& c : fresh.calls()) got.push_back(c.callback);
    EXPECT_EQ(got, (std::vector<std::uint32_t>{11, 22}));

    hub2.emit("e", Json(), std::string("nobody"));
    EXPECT_EQ(fresh.calls().size(), 2u) << "an event to a missing window is dropped";
}

TEST_F(EventsFixture, UnlistenAndForgetPage) {
    auto a = hub.listen_page(home, "e", std::nullopt, 11);
    hub.listen_page(home, "e", std::nullopt, 12);
    hub.listen_page(tray, "e", std::nullopt, 21);
    hub.unlisten_page(tray.page_id, a);  // another page cannot remove it
    hub.emit("e", Json(), std::nullopt);
    EXPECT_EQ(handlers_called().size(), 3u);

    hub.unlisten_page(home.page_id, a);
    hub.forget_page(tray.page_id);
    hub.emit("e", Json(), std::nullopt);
    auto all = handlers_called();
    // The first three entries belong to the emit before the removals, so the comparison starts at
    // index 3.
    EXPECT_EQ(std::vector<std::uint32_t>(all.begin() + 3, all.end()), (std::vector<std::uint32_t>{12}));
    EXPECT_TRUE(hub.page_listens("home", "e"));
    EXPECT_FALSE(hub.page_listens("tray", "e"));
}

TEST_F(EventsFixture, NativeListenersMayEmitAndListenFromTheirHandler) {
    int heard = 0;
    fw::ListenerId second = 0;
    // The handler re-enters the hub while the logout emit is still running, so the hub must
    // tolerate new listeners and a nested emit at that point. One call of each handler gives 2,
    // and the target home does not keep the native listener from hearing it.
    hub.listen_native("logout", [&](const Json& payload) {
        ++heard;
        EXPECT_TRUE(payload.is_null());
        second = hub.listen_native("nested", [&](const Json&) { ++heard; });
        hub.emit("nested", Json(), std::nullopt);
    });
    hub.emit("logout", Json(), std::string("home"));
    EXPECT_EQ(heard, 2);
    hub.unlisten_native(second);
    hub.emit("nested", Json(), std::nullopt);
    EXPECT_EQ(heard, 2);
}

TEST(EventNames, AllowedCharacters) {
    for (const char* ok : {"app-state-ready", "log://log", "ws_receive", "A1/b:c"}) EXPECT_TRUE(fw::valid_event_name(ok)) << ok;
    for (const char* bad : {"", "a b", "événement", "a.b", "x?"}) EXPECT_FALSE(fw::valid_event_name(bad)) << bad;
}

}  // namespace
