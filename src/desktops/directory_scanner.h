#pragma once
// DIRECTORY_SCAN_CANCEL: the process-wide broadcast channel that stops a running directory scan.
// A scan subscribes when it starts; a signal reaches every subscriber of that moment. Each
// subscriber has room for one pending signal (several sends before it looks count as one), and a
// send while nobody is subscribed is dropped, so it never affects a scan started later.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace veko::directory_scan {

class CancelChannel {
public:
    class Receiver {
    public:
        Receiver(Receiver&& other) noexcept;
        Receiver& operator=(Receiver&&) = delete;
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver();

        // Whether a signal arrived since subscribing or since the last signal taken; takes it.
        bool try_recv();
        // Waits up to `timeout` for a signal; true when one arrived (and is taken).
        bool wait_for(std::chrono::milliseconds timeout);

    private:
        friend class CancelChannel;
        Receiver(CancelChannel* channel, std::uint64_t seen) : channel_(channel), seen_(seen) {}
        CancelChannel* channel_;
        std::uint64_t seen_;
    };

    Receiver subscribe();

    // Sends one signal; answers how many subscribers it reached (0: dropped).
    std::size_t send();

    std::size_t receiver_count() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t generation_ = 0;
    std::size_t receivers_ = 0;
};

// The channel, created on first use.
CancelChannel& cancel_channel();

}  // namespace veko::directory_scan
