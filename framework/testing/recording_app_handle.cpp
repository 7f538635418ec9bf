/*
 * Turns calls on the application handle into entries in maps and vectors that a test reads back.
 * One mutex guards the windows, events, listeners, channel messages and exit code; it is not
 * recursive, so it is released before listeners run or a window's resources are dropped. Readers
 * of labels, events and messages return copies, which later calls leave unchanged. Directories
 * come from an override where one is set, otherwise from the paths functions.
 */
#include "testing/recording_app_handle.h"

#include "core/paths.h"

namespace veko::fw::testing {

std::shared_ptr<FakeWindow> RecordingAppHandle::add_window(const std::string& label, bool visible) {
    auto window = std::make_shared<FakeWindow>(label, visible);
    std::lock_guard lock(mutex_);
    // A label already in use now points to the new window; the old one lives on for whoever still
    // holds it.
    windows_[label] = window;
    return window;
}

void RecordingAppHandle::remove_window(const std::string& label) {
    {
        std::lock_guard lock(mutex_);
        windows_.erase(label);
    }
    // Runs even when no window had this label.
    resources_.drop_window(label);
}

std::vector<std::string> RecordingAppHandle::window_labels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    for (const auto& [label, window] : windows_) {
        // A destroyed window stays in the map until it is removed or replaced, so it has to be
        // filtered out here. The map's order makes the labels come out sorted.
        if (!window->destroyed()) labels.push_back(label);
    }
    return labels;
}

std::shared_ptr<Window> RecordingAppHandle::get_window(const std::string& label) const { return fake_window(label); }

std::shared_ptr<FakeWindow> RecordingAppHandle::fake_window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end() || it->second->destroyed()) return nullptr;
    return it->second;
}

OpResult RecordingAppHandle::emit(const std::string& event, const Json& payload) {
    std::vector<EventHandler> handlers;
    {
        std::lock_guard lock(mutex_);
        events_.push_back({"*", event, payload});
        for (const auto& [id, entry] : listeners_) {
            // Handlers are copied so that they can call listen, unlisten or emit themselves. One
            // that is unlistened during the round still runs, because the copy holds it.
            if (entry.first == event) handlers.push_back(entry.second);
        }
    }
    for (auto& handler : handlers) handler(payload);
    return std::nullopt;
}

OpResult RecordingAppHandle::emit_to(const std::string& label, const std::string& event, const Json& payload) {
    std::lock_guard lock(mutex_);
    // Only recorded: unlike emit, this calls no listener.
    events_.push_back({label, event, payload});
    return std::nullopt;
}

ListenerId RecordingAppHandle::listen(const std::string& event, EventHandler handler) {
    std::lock_guard lock(mutex_);
    // Ids count up and are not reused after unlisten, so the map's order, and with it the calling
    // order in emit, is the order of registration.
    auto id = next_listener_++;
    listeners_[id] = {event, std::move(handler)};
    return id;
}

void RecordingAppHandle::unlisten(ListenerId id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
}

PathResult RecordingAppHandle::resource_dir() const {
    return resource_override_ ? *resource_override_ : paths::resource_dir(product_);
}
PathResult RecordingAppHandle::app_data_dir() const {
    return data_override_ ? *data_override_ : paths::app_data_dir(identifier_);
}
PathResult RecordingAppHandle::app_log_dir() const { return paths::app_log_dir(identifier_); }
PathResult RecordingAppHandle::app_cache_dir() const { return paths::app_cache_dir(identifier_); }
PathResult RecordingAppHandle::app_config_dir() const { return paths::app_config_dir(identifier_); }

void RecordingAppHandle::exit(int code) {
    std::lock_guard lock(mutex_);
    // The first code wins: exit(3) followed by exit(0) leaves 3.
    if (!exit_code_) exit_code_ = code;
}

std::vector<RecordedEvent> RecordingAppHandle::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<RecordedEvent> RecordingAppHandle::events_named(const std::string& event) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_) {
        if (e.event == event) out.push_back(e);
    }
    return out;
}

std::optional<int> RecordingAppHandle::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

ChannelDelivery RecordingAppHandle::channel_recorder() {
    // The lambda captures this, so the handle must outlive every copy of the delivery.
    return [this](std::uint32_t id, std::uint64_t index, const OrderedJson& message) {
        std::lock_guard lock(mutex_);
        channel_messages_.push_back({id, index, message});
    };
}

std::vector<RecordedChannelMessage> RecordingAppHandle::channel_messages(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedChannelMessage> out;
    for (const auto& m : channel_messages_) {
        if (m.id == id) out.push_back(m);
    }
    return out;
}

Invocation make_invocation(const std::string& command, Json args, std::shared_ptr<CapturedAnswer> answer,
                           const std::string& window_label, ChannelDelivery delivery) {
    // The responder holds its own reference to the answer, so a late response still has somewhere
    // to go.
    return Invocation(
        command, std::move(args), window_label, "app://localhost",
        [answer](InvokeResponse response) { answer->set(std::move(response)); },
        std::move(delivery));
}

}  // namespace veko::fw::testing
