#pragma once
// One call from a page: the command name, its arguments, who called, and the means to answer it
// exactly once. Copies share one answer slot; the first answer wins and later ones are ignored.
// An invocation dropped without an answer is rejected, so a page never waits forever.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/channel.h"
#include "core/json.h"

namespace veko::fw {

struct InvokeResponse {
    bool ok = true;
    // The result when ok; the rejection value (usually a JSON string) otherwise. Member order is
    // kept as written.
    OrderedJson value;
};

using InvokeResponder = std::function<void(InvokeResponse)>;

class Invocation {
public:
    Invocation(std::string command, Json args, std::string window_label, std::string origin,
               InvokeResponder responder, ChannelDelivery channel_delivery = {});

    // A call whose payload was raw bytes instead of a JSON object.
    static Invocation with_bytes(std::string command, std::vector<std::uint8_t> bytes, std::string window_label,
                                 std::string origin, InvokeResponder responder);

    const std::string& command() const { return state_->command; }
    const Json& args() const { return state_->args; }
    bool has_bytes_payload() const { return state_->bytes.has_value(); }
    const std::vector<std::uint8_t>* bytes() const { return state_->bytes ? &*state_->bytes : nullptr; }
    const std::string& window_label() const { return state_->window_label; }
    const std::string& origin() const { return state_->origin; }
    // The page that made the call (its load), for replies that outlive the call (events).
    std::uint64_t page_id() const { return state_->page_id; }
    void set_page_id(std::uint64_t id) const { state_->page_id = id; }

    // Builds the channel named by a "__CHANNEL__:<id>" argument, delivering to the calling page.
    Channel channel(std::uint32_t id) const { return Channel(id, state_->channel_delivery); }

    void resolve(OrderedJson value) const;
    void reject(OrderedJson value) const;
    void reject_text(const std::string& text) const { reject(OrderedJson(text)); }
    bool answered() const { return state_->answered.load(); }

private:
    struct State {
        std::string command;
        Json args;
        std::optional<std::vector<std::uint8_t>> bytes;
        std::string window_label;
        std::string origin;
        std::uint64_t page_id = 0;
        InvokeResponder responder;
        ChannelDelivery channel_delivery;
        std::atomic<bool> answered{false};
        ~State();
        void answer(InvokeResponse response);
    };
    explicit Invocation(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace veko::fw
