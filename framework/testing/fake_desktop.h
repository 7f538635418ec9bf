#pragma once
// Stand-ins for desktop services on the session bus, for tests: a notification server
// (org.freedesktop.Notifications), a file manager (org.freedesktop.FileManager1) and a tray host
// (org.kde.StatusNotifierWatcher). They run on a thread of their own with their own bus
// connection, so a program in the same process calls them as it would call the real ones, and
// they record every call.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"

namespace veko::fw::testing {

class FakeDesktop {
public:
    struct Services {
        bool notifications = false;
        bool file_manager = false;
        bool tray_host = false;
        // The bus to serve on; empty: the session bus of the environment.
        std::string bus_address;
    };
    // Returns once the services own their names (or failed to; see ready()).
    explicit FakeDesktop(Services services);
    ~FakeDesktop();
    FakeDesktop(const FakeDesktop&) = delete;
    FakeDesktop& operator=(const FakeDesktop&) = delete;

    bool ready() const;
    // {"method", "args"} of every call, in order; args as JSON (a{sv} hints as an object).
    std::vector<Json> calls() const;

    // The tray host's side: the items that registered (bus names, in order), waiting up to
    // `timeout_ms` for the first; a call of an item's method with a pointer position, and one of
    // its properties as JSON (null when unreadable). The calls wait for the answer: never make
    // them on the thread that serves the item.
    std::vector<std::string> tray_items(int timeout_ms = 0) const;
    bool call_tray_item(const std::string& item, const std::string& method, int x, int y) const;
    Json tray_item_property(const std::string& item, const std::string& name) const;

    // The notification server's side of a click: the action `action` ("default" for the body) of
    // the notification the server numbered `id`.
    void click_notification(std::uint32_t id, const std::string& action = "default") const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace veko::fw::testing
