/*
 * Checks that the task pool starts new work while older tasks wait, that a queued writer holds
 * back later readers, that channel ids are parsed strictly, and that an invocation is answered
 * once. The threading tests hold a gate or a guard and release it after looking at the blocked
 * state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "bridge/channel.h"
#include "bridge/invocation.h"
#include "runtime/locks.h"
#include "runtime/task_pool.h"

using namespace veko;
using namespace std::chrono_literals;

TEST(TaskPool, BlockedTasksDoNotStarveNewOnes) {
    std::promise<void> release;
    // The shared future is copied into the tasks, so one set_value releases all 20.
    auto gate = release.get_future().share();
    std::atomic<int> blocked{0};
    for (int i = 0; i < 20; ++i) {
        fw::runtime::spawn([gate, &blocked] {
            ++blocked;
            gate.wait();
        });
    }
    std::promise<void> ran;
    fw::runtime::spawn([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    release.set_value();
}

TEST(RwLock, WaitingWriterHoldsBackNewReaders) {
    fw::RwLock<int> lock(0);
    auto reader = std::make_unique<fw::RwLock<int>::ReadGuard>(lock.read());
    std::atomic<bool> writer_done{false};
    std::thread writer([&] {
        auto w = lock.write();
        *w = 1;
        writer_done = true;
    });
    std::this_thread::sleep_for(50ms);  // let the writer queue
    // -1 is neither the initial 0 nor the written 1, so it means nothing was read yet.
    std::atomic<int> seen{-1};
    std::thread late_reader([&] { seen = *lock.read(); });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(writer_done.load());
    EXPECT_EQ(seen.load(), -1);  // queued behind the writer
    // Releasing the first reader lets the writer in before the late reader, which therefore sees 1
    // and not 0.
    reader.reset();
    writer.join();
    late_reader.join();
    EXPECT_EQ(seen.load(), 1);
}

TEST(ChannelId, ParsesOnlyThePrefixedDecimalForm) {
    // 4294967295 is the largest 32-bit value; one more is refused instead of wrapping to 0.
    struct Case {
        const char* text;
        std::optional<std::uint32_t> id;
    } cases[] = {
        {"__CHANNEL__:7", 7u},          {"__CHANNEL__:+7", 7u},     {"__CHANNEL__:4294967295", 4294967295u},
        {"__CHANNEL__:4294967296", {}}, {"7", {}},                  {"__CHANNEL__:a", {}},
        {"__CHANNEL__:", {}},           {"__CHANNEL__:-1", {}},     {"__channel__:7", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(fw::Channel::parse_id(c.text), c.id) << c.text;
}

TEST(Invocation, AnsweredExactlyOnceAndRejectedWhenDropped) {
    std::vector<fw::InvokeResponse> answers;
    {
        fw::Invocation inv("x", Json::object(), "home", "app://localhost",
                           [&](fw::InvokeResponse r) { answers.push_back(std::move(r)); });
        // The first answer wins; neither the later rejection nor the destructor adds another.
        inv.resolve(1);
        inv.reject_text("late");
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].ok);
    {
        // Nothing answers this one, so its destruction at the end of the block has to deliver the
        // failure.
        fw::Invocation inv("y", Json::object(), "home", "app://localhost",
                           [&](fw::InvokeResponse r) { answers.push_back(std::move(r)); });
    }
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_FALSE(answers[1].ok);
}
