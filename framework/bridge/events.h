#pragma once
// Events: pages listen through the event integration, the native side through AppHandle::listen.
// An event sent to every window reaches every listener of its name; an event sent to one label
// reaches the pages of that window (listeners for any target or for that label) and listeners
// elsewhere that asked for exactly that label.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/page.h"
#include "core/app_handle.h"

namespace veko::fw {

// Event names are letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);
std::string invalid_event_name_error(std::string_view name);

class EventHub {
public:
    explicit EventHub(PageTransport& transport) : transport_(transport) {}

    ListenerId listen_native(const std::string& event, EventHandler handler);
    void unlisten_native(ListenerId id);

    // `target_label`: nullopt listens for any target.
    std::uint64_t listen_page(const PageRef& page, const std::string& event, std::optional<std::string> target_label,
                              std::uint32_t handler);
    void unlisten_page(std::uint64_t page_id, std::uint64_t listener_id);
    // Drops every listener of a page that went away or navigated.
    void forget_page(std::uint64_t page_id);
    bool page_listens(const std::string& label, const std::string& event) const;

    // `only_label`: nullopt sends to every window. Native listeners run on the calling thread.
    void emit(const std::string& event, const Json& payload, const std::optional<std::string>& only_label);

private:
    struct PageListener {
        std::uint64_t id;
        PageRef page;
        std::string event;
        std::optional<std::string> target;
        std::uint32_t handler;
    };
    PageTransport& transport_;
    mutable std::mutex mutex_;
    std::map<ListenerId, std::pair<std::string, std::shared_ptr<EventHandler>>> native_;
    std::vector<PageListener> pages_;
    ListenerId next_native_ = 1;
    std::uint64_t next_page_listener_ = 1;
};

}  // namespace veko::fw
