/*
 * Keeps the native and page listeners and fans each event out to those it concerns. Both lists and
 * their id counters are guarded by one mutex; emit copies the matching entries under it and
 * delivers after releasing it, pages first and native handlers second.
 */
#include "bridge/events.h"

#include <algorithm>

namespace veko::fw {

bool valid_event_name(std::string_view name) {
    // all_of is true for an empty range, so the empty name has to be refused separately.
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    });
}

std::string invalid_event_name_error(std::string_view name) {
    return "invalid event name `" + std::string(name) +
           "`: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed";
}

ListenerId EventHub::listen_native(const std::string& event, EventHandler handler) {
    std::lock_guard lock(mutex_);
    auto id = next_native_++;
    // Held by shared_ptr so that emit can keep a handler alive while it runs, even if it is
    // unlistened meanwhile.
    native_.emplace(id, std::make_pair(event, std::make_shared<EventHandler>(std::move(handler))));
    return id;
}

void EventHub::unlisten_native(ListenerId id) {
    std::lock_guard lock(mutex_);
    native_.erase(id);
}

std::uint64_t EventHub::listen_page(const PageRef& page, const std::string& event, std::optional<std::string> target,
                                    std::uint32_t handler) {
    std::lock_guard lock(mutex_);
    auto id = next_page_listener_++;
    pages_.push_back({id, page, event, std::move(target), handler});
    return id;
}

void EventHub::unlisten_page(std::uint64_t page_id, std::uint64_t listener_id) {
    std::lock_guard lock(mutex_);
    // The page id must match as well, so a page cannot remove another page's listener by naming
    // its id.
    std::erase_if(pages_, [&](const PageListener& l) { return l.id == listener_id && l.page.page_id == page_id; });
}

void EventHub::forget_page(std::uint64_t page_id) {
    std::lock_guard lock(mutex_);
    std::erase_if(pages_, [&](const PageListener& l) { return l.page.page_id == page_id; });
}

bool EventHub::page_listens(const std::string& label, const std::string& event) const {
    std::lock_guard lock(mutex_);
    return std::any_of(pages_.begin(), pages_.end(), [&](const PageListener& l) {
        return l.page.label == label && l.event == event && (!l.target || *l.target == label);
    });
}

void EventHub::emit(const std::string& event, const Json& payload, const std::optional<std::string>& only_label) {
    std::vector<std::shared_ptr<EventHandler>> natives;
    std::vector<PageListener> targets;
    {
        std::lock_guard lock(mutex_);
        // Native listeners are matched by name alone; only_label does not narrow them.
        for (const auto& [id, entry] : native_) {
            if (entry.first == event) natives.push_back(entry.second);
        }
        for (const auto& l : pages_) {
            if (l.event != event) continue;
            // With only_label "main", a listener in "main" without a target is reached, and so is
            // one in "side" that targets "main"; one in "main" that targets "side" is not.
            bool reach = !only_label || (l.target ? *l.target == *only_label : l.page.label == *only_label);
            if (reach) targets.push_back(l);
        }
    }
    for (const auto& l : targets) {
        transport_.run_callback(l.page, l.handler, Json{{"event", event}, {"id", l.id}, {"payload", payload}});
    }
    // Outside the lock: a handler may emit or listen itself.
    for (const auto& handler : natives) (*handler)(payload);
}

}  // namespace veko::fw
