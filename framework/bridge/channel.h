#pragma once
// A per-call stream from the native side back to the calling window. The page passes
// "__CHANNEL__:<id>"; every message goes out as {index, message} and the page delivers them in
// index order. A channel may be sent on from any thread, also after its command has answered.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace veko::fw {

// Where a channel's messages go: the window backend delivers them to the page that made the call.
using ChannelDelivery = std::function<void(std::uint32_t id, std::uint64_t index, const OrderedJson& message)>;

class Channel {
public:
    Channel(std::uint32_t id, ChannelDelivery delivery) : state_(std::make_shared<State>(id, std::move(delivery))) {}

    std::uint32_t id() const { return state_->id; }

    // Numbers the message and hands it to the delivery; never blocks on the page.
    void send(const OrderedJson& message) const {
        auto index = state_->next_index.fetch_add(1);
        if (state_->delivery) state_->delivery(state_->id, index, message);
    }

    static constexpr std::string_view kPrefix = "__CHANNEL__:";

    // Parses "__CHANNEL__:<u32 decimal>" (a leading "+" is accepted); nullopt for any other form.
    static std::optional<std::uint32_t> parse_id(std::string_view value);

private:
    struct State {
        State(std::uint32_t i, ChannelDelivery d) : id(i), delivery(std::move(d)) {}
        std::uint32_t id;
        ChannelDelivery delivery;
        std::atomic<std::uint64_t> next_index{0};
    };
    std::shared_ptr<State> state_;
};

}  // namespace veko::fw
