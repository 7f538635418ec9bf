/*
 * Broadcasts a cancel signal through a counter instead of a queue. `send` raises the counter, and
 * a receiver has a signal pending while its last seen value differs; taking it stores the current
 * value, so going from 5 to 7 counts as one signal. Receivers point at the channel, which must
 * outlive them.
 */
#include "desktops/directory_scanner.h"

#include <utility>

namespace veko::directory_scan {

// The source loses its channel, so the subscription is counted down once, not twice.
CancelChannel::Receiver::Receiver(Receiver&& other) noexcept
    : channel_(std::exchange(other.channel_, nullptr)), seen_(other.seen_) {}

CancelChannel::Receiver::~Receiver() {
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex_);
    --channel_->receivers_;
}

bool CancelChannel::Receiver::try_recv() {
    if (!channel_) return false;
    std::lock_guard lock(channel_->mutex_);
    if (channel_->generation_ == seen_) return false;
    seen_ = channel_->generation_;
    return true;
}

bool CancelChannel::Receiver::wait_for(std::chrono::milliseconds timeout) {
    if (!channel_) return false;
    std::unique_lock lock(channel_->mutex_);
    // The condition is tested under the mutex, so a signal sent just before the wait is still
    // noticed.
    if (!channel_->cv_.wait_for(lock, timeout, [this] { return channel_->generation_ != seen_; })) return false;
    seen_ = channel_->generation_;
    return true;
}

CancelChannel::Receiver CancelChannel::subscribe() {
    std::lock_guard lock(mutex_);
    ++receivers_;
    // Starting at the current value hides earlier signals.
    return Receiver(this, generation_);
}

std::size_t CancelChannel::send() {
    std::size_t reached;
    {
        std::lock_guard lock(mutex_);
        reached = receivers_;
        // Nobody listens: the signal is dropped and later subscribers never see it.
        if (reached == 0) return 0;
        ++generation_;
    }
    cv_.notify_all();
    return reached;
}

std::size_t CancelChannel::receiver_count() const {
    std::lock_guard lock(mutex_);
    return receivers_;
}

CancelChannel& cancel_channel() {
    // Leaked on purpose: a scan task may still hold a receiver while static destructors run.
    static auto* channel = new CancelChannel();
    return *channel;
}

}  // namespace veko::directory_scan
