#pragma once
// The two channels of one connection's sending side: outgoing text frames (any number of
// producers, never full) and close signals, both drained by the connection's send task. A channel
// closes when its last sending end is dropped; putting into a channel whose receiver is gone fails
// with "channel closed".

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace veko::websocket {

class SendCore {
public:
    struct Item {
        enum class Kind { Frames, Close, Ended };
        Kind kind = Kind::Ended;
        std::vector<std::string> frames;  // in the order they were put, at least one
    };

    bool put_frame(std::string text) {
        {
            std::lock_guard lock(mutex_);
            if (!receiver_alive_) return false;
            frames_.push_back(std::move(text));
        }
        cv_.notify_one();
        return true;
    }

    bool put_close() {
        {
            std::lock_guard lock(mutex_);
            if (!receiver_alive_) return false;
            ++close_signals_;
        }
        cv_.notify_one();
        return true;
    }

    // The frames waiting (at most `max`) or a close signal; when both are ready either may come
    // first. Ended once both channels are closed and drained.
    Item next(std::size_t max = 1) {
        std::unique_lock lock(mutex_);
        for (;;) {
            const bool frame = !frames_.empty();
            const bool close = close_signals_ > 0;
            if (frame && (!close || coin())) {
                Item item{Item::Kind::Frames, {}};
                const std::size_t n = std::min(max, frames_.size());
                item.frames.reserve(n);
                for (std::size_t i = 0; i < n; ++i) {
                    item.frames.push_back(std::move(frames_.front()));
                    frames_.pop_front();
                }
                return item;
            }
            if (close) {
                --close_signals_;
                return Item{Item::Kind::Close, {}};
            }
            if (frame_senders_ == 0 && close_senders_ == 0) return Item{};
            cv_.wait(lock);
        }
    }

    void add_sender(bool frames) {
        std::lock_guard lock(mutex_);
        ++(frames ? frame_senders_ : close_senders_);
    }
    void drop_sender(bool frames) {
        {
            std::lock_guard lock(mutex_);
            --(frames ? frame_senders_ : close_senders_);
        }
        cv_.notify_all();
    }
    void drop_receiver() {
        std::lock_guard lock(mutex_);
        receiver_alive_ = false;
        frames_.clear();
        close_signals_ = 0;
    }

private:
    bool coin() {
        thread_local std::minstd_rand rng{std::random_device{}()};
        return (rng() & 1) != 0;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> frames_;
    int close_signals_ = 0;
    int frame_senders_ = 0;
    int close_senders_ = 0;
    bool receiver_alive_ = true;
};

// A sending end; copies are further sending ends of the same channel.
template <bool Frames>
class ChannelSender {
public:
    explicit ChannelSender(std::shared_ptr<SendCore> core) : core_(std::move(core)) { core_->add_sender(Frames); }
    ChannelSender(const ChannelSender& other) : core_(other.core_) { core_->add_sender(Frames); }
    ChannelSender& operator=(const ChannelSender&) = delete;
    ~ChannelSender() { core_->drop_sender(Frames); }

    // False when the receiver is gone.
    bool send(std::string text = {}) const {
        if constexpr (Frames) return core_->put_frame(std::move(text));
        else return core_->put_close();
    }

    // Whether this end belongs to the channel of `core`.
    bool belongs_to(const std::shared_ptr<SendCore>& core) const { return core_ == core; }

private:
    std::shared_ptr<SendCore> core_;
};

using FrameSender = ChannelSender<true>;
using CloseSender = ChannelSender<false>;

// The receiving end; dropping it makes later puts fail.
class SendReceiver {
public:
    explicit SendReceiver(std::shared_ptr<SendCore> core) : core_(std::move(core)) {}
    SendReceiver(SendReceiver&&) = default;
    SendReceiver(const SendReceiver&) = delete;
    SendReceiver& operator=(const SendReceiver&) = delete;
    ~SendReceiver() {
        if (core_) core_->drop_receiver();
    }
    SendCore::Item next(std::size_t max = 1) { return core_->next(max); }

private:
    std::shared_ptr<SendCore> core_;
};

inline constexpr const char* kChannelClosedText = "channel closed";

}  // namespace veko::websocket
