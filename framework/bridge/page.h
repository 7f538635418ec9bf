#pragma once
// A loaded page as the native side addresses it, and the way answers, channel messages and events
// reach it. The window backend evaluates script in the web view; tests record.

#include <cstdint>
#include <string>

#include "core/json.h"

namespace veko::fw {

struct PageRef {
    std::string label;         // the window (and web view) label
    std::uint64_t page_id = 0;  // changes with every load, so nothing reaches a page that replaced it
};

class PageTransport {
public:
    virtual ~PageTransport() = default;
    // Calls window.__VEKO_INTERNALS__.runCallback(callback, data) in the page, if it still exists.
    // Safe from any thread; calls made from one thread reach the page in the order made.
    virtual void run_callback(const PageRef& page, std::uint32_t callback, const Json& data) = 0;
};

}  // namespace veko::fw
