// The sending side of one connection: frames in order, close signals, and what happens when either
// end goes away.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "websocket/send_queue.h"

namespace veko::websocket {
namespace {

using Kind = SendCore::Item::Kind;

// Senders put frames or close signals into a shared core and one receiver takes them out with
// next(), which blocks while a sender remains and nothing is waiting. Waiting items outlive their
// senders: Ended comes once the queue is empty and the senders are gone. When the receiver goes
// first, further puts return false. The tests build each end in its own scope to control which one
// goes first.
TEST(WsSendQueue, FramesLeaveInOrderAndStayAfterTheSenderIsDropped) {
    auto core = std::make_shared<SendCore>();
    SendReceiver receiver(core);
    {
        FrameSender sender(core);
        FrameSender copy(sender);
        // Even numbers go through the copy and odd ones through the original, so the order is
        // checked across handles.
        for (int i = 0; i < 100; ++i) ASSERT_TRUE((i % 2 ? sender : copy).send(std::to_string(i)));
    }
    // Without an argument, next() takes a single frame although 100 are waiting.
    auto first = receiver.next();
    ASSERT_EQ(first.kind, Kind::Frames);
    EXPECT_EQ(first.frames, std::vector<std::string>{"0"});
    std::vector<std::string> rest;
    for (int batches = 0; rest.size() < 99; ++batches) {
        auto item = receiver.next(40);
        ASSERT_EQ(item.kind, Kind::Frames);
        EXPECT_LE(item.frames.size(), 40u);
        rest.insert(rest.end(), item.frames.begin(), item.frames.end());
        // The 99 frames left fit in batches of 40, 40 and 19; the limit stops the loop if batches
        // come back too small.
        ASSERT_LT(batches, 3);
    }
    for (int i = 1; i < 100; ++i) EXPECT_EQ(rest[i - 1], std::to_string(i));
    EXPECT_EQ(receiver.next().kind, Kind::Ended);
}

TEST(WsSendQueue, AClosedFrameChannelStillCarriesCloseSignals) {
    auto core = std::make_shared<SendCore>();
    SendReceiver receiver(core);
    // Held in an optional so that the thread can destroy it right after sending, which is what
    // lets the second next() end.
    std::optional<CloseSender> closer(std::in_place, core);
    { FrameSender gone(core); }
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        closer->send();
        closer.reset();
    });
    // These are EXPECTs because leaving the test before join() would destroy a running thread and
    // end the process.
    EXPECT_EQ(receiver.next().kind, Kind::Close);
    EXPECT_EQ(receiver.next().kind, Kind::Ended);
    later.join();
}

TEST(WsSendQueue, EitherMayComeFirstWhenAFrameAndACloseAreBothWaiting) {
    std::set<Kind> firsts;
    // The order is left to chance, so rounds repeat until both kinds have come first. If each were
    // equally likely, 200 rounds would practically never agree.
    for (int round = 0; round < 200 && firsts.size() < 2; ++round) {
        auto core = std::make_shared<SendCore>();
        SendReceiver receiver(core);
        FrameSender frames(core);
        CloseSender closer(core);
        frames.send("x");
        closer.send();
        firsts.insert(receiver.next().kind);
    }
    EXPECT_EQ(firsts, (std::set<Kind>{Kind::Frames, Kind::Close}));
}

TEST(WsSendQueue, PutsFailOnceTheReceiverIsGone) {
    auto core = std::make_shared<SendCore>();
    FrameSender frames(core);
    CloseSender closer(core);
    {
        SendReceiver receiver(core);
        EXPECT_TRUE(frames.send("kept until the receiver goes"));
    }
    EXPECT_FALSE(frames.send("lost"));
    EXPECT_FALSE(closer.send());
    // Belonging depends on which core the sender was made with, so it still holds after the
    // receiver is gone.
    EXPECT_TRUE(frames.belongs_to(core));
    EXPECT_FALSE(frames.belongs_to(std::make_shared<SendCore>()));
}

}  // namespace
}  // namespace veko::websocket
