/*
 * Holds one call's data and its single answer slot in a State shared by all copies of the
 * Invocation. resolve and reject both end in State::answer, and the destructor of the last copy's
 * State uses the same path.
 */
#include "bridge/invocation.h"

namespace veko::fw {

Invocation::Invocation(std::string command, Json args, std::string window_label, std::string origin,
                       InvokeResponder responder, ChannelDelivery channel_delivery)
    : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->args = std::move(args);
    state_->window_label = std::move(window_label);
    state_->origin = std::move(origin);
    state_->responder = std::move(responder);
    state_->channel_delivery = std::move(channel_delivery);
}

Invocation Invocation::with_bytes(std::string command, std::vector<std::uint8_t> bytes, std::string window_label,
                                  std::string origin, InvokeResponder responder) {
    Invocation inv(std::move(command), Json(), std::move(window_label), std::move(origin), std::move(responder));
    inv.state_->bytes = std::move(bytes);
    return inv;
}

void Invocation::State::answer(InvokeResponse response) {
    bool expected = false;
    // Decided atomically, so when two threads answer at once exactly one reaches the responder.
    if (!answered.compare_exchange_strong(expected, true)) return;
    if (responder) responder(std::move(response));
}

Invocation::State::~State() {
    // Runs on whichever thread drops the last copy; the members are still alive in the
    // destructor's body, so the responder can be called.
    if (!answered.load()) answer({false, OrderedJson("command " + command + " ended without an answer")});
}

void Invocation::resolve(OrderedJson value) const { state_->answer({true, std::move(value)}); }
void Invocation::reject(OrderedJson value) const { state_->answer({false, std::move(value)}); }

}  // namespace veko::fw
