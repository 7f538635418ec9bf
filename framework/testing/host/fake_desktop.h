#pragma once
// Stand-ins for desktop services on the session bus, for tests: a notification server
// (org.freedesktop.Notifications) and a file manager (org.freedesktop.FileManager1). They run on a
// thread of their own with their own bus connection, so a program in the same process calls them
// as it would call the real ones, and they record every call.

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
    };
    // Returns once the services own their names (or failed to; see ready()).
    explicit FakeDesktop(Services services);
    ~FakeDesktop();
    FakeDesktop(const FakeDesktop&) = delete;
    FakeDesktop& operator=(const FakeDesktop&) = delete;

    bool ready() const;
    // {"method", "args"} of every call, in order; args as JSON (a{sv} hints as an object).
    std::vector<Json> calls() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace veko::fw::testing
