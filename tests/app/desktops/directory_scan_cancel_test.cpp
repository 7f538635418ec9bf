// The directory scan's cancellation channel and the command that sends on it.

#include "desktops/directory_scanner.h"

#include <gtest/gtest.h>

#include <thread>

#include "command_table.h"
#include "testing/recording_app_handle.h"

namespace veko {
namespace {

using namespace std::chrono_literals;
using directory_scan::CancelChannel;

// Sends the command the way a page would and expects an immediate null answer, whether or not a
// scan is running. A failed ASSERT leaves only this helper, not the test that called it.
void cancel_through_the_table() {
    fw::testing::RecordingAppHandle app;
    auto answer = std::make_shared<fw::testing::CapturedAnswer>();
    ASSERT_TRUE(invoke_handler(app, fw::testing::make_invocation("cancel_directory_scan", Json::object(), answer)));
    ASSERT_TRUE(answer->answered());
    EXPECT_TRUE(answer->wait()->ok);
    EXPECT_EQ(answer->wait()->value, Json(nullptr));
}

TEST(DirectoryScanCancel, SignalWithNobodyListeningIsDropped) {
    cancel_through_the_table();
    // Subscribed after the signal was sent: a receiver sees only what comes later, so an old
    // cancel cannot stop a new scan.
    auto scan = directory_scan::cancel_channel().subscribe();
    EXPECT_FALSE(scan.try_recv());
    EXPECT_FALSE(scan.wait_for(20ms));
}

TEST(DirectoryScanCancel, ReachesEveryRunningScanOnce) {
    auto first = directory_scan::cancel_channel().subscribe();
    auto second = directory_scan::cancel_channel().subscribe();
    cancel_through_the_table();
    EXPECT_TRUE(first.try_recv());
    // Reading takes the signal away, so the same cancel is not seen twice.
    EXPECT_FALSE(first.try_recv());
    // A wait of zero still finds a signal that is already pending.
    EXPECT_TRUE(second.wait_for(0ms));
}

TEST(DirectoryScanCancel, SeveralSignalsBeforeLookingCountAsOne) {
    CancelChannel channel;
    auto scan = channel.subscribe();
    // The number returned is that of the receivers, not of the waiting signals, so it stays 1 the
    // second time.
    EXPECT_EQ(channel.send(), 1u);
    EXPECT_EQ(channel.send(), 1u);
    EXPECT_TRUE(scan.try_recv());
    EXPECT_FALSE(scan.try_recv());
}

TEST(DirectoryScanCancel, WakesAWaitingScan) {
    CancelChannel channel;
    auto scan = channel.subscribe();
    std::thread sender([&] {
        std::this_thread::sleep_for(20ms);
        channel.send();
    });
    // The 10 seconds are only an upper limit; the signal comes after about 20 ms.
    EXPECT_TRUE(scan.wait_for(10s));
    sender.join();
}

TEST(DirectoryScanCancel, EndedScanStopsCounting) {
    CancelChannel channel;
    {
        // The receiver signs off when it goes out of scope, which is why the count is back at 0
        // after this block.
        auto scan = channel.subscribe();
        EXPECT_EQ(channel.receiver_count(), 1u);
    }
    EXPECT_EQ(channel.receiver_count(), 0u);
    EXPECT_EQ(channel.send(), 0u);
}

}  // namespace
}  // namespace veko
