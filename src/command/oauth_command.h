#pragma once
// The local listener that a sign-in in the system browser returns to: it takes the token pair or
// the authorisation code out of the callback's query, raises it in the windows ("oauth-token",
// "gitee-auth-code") and answers the browser with a page that closes itself.
//
// Any local process or web page can reach the port, so each attempt has a random `state` that the
// callback must bring back; a callback without it is refused and the listener keeps its port. It
// reads only the request line, gives up on a silent peer, and closes after the callback with the
// right state, or once its lifetime has run out.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "command/command_result.h"
#include "core/app_handle.h"
#include "oauth_state.h"

namespace veko {

inline constexpr std::uint16_t kOAuthCallbackPort = 36677;

struct OAuthListenerOptions {
    std::uint16_t port = kOAuthCallbackPort;  // 0 picks a free port (tests)
    // After this the listener closes even if no callback came.
    std::chrono::milliseconds lifetime = std::chrono::minutes(5);
    // How long one connection may take to send its request line.
    std::chrono::milliseconds read_timeout = std::chrono::seconds(10);
};

// One running listener task; the handle that OAuthServerState keeps.
class OAuthListener {
public:
    OAuthListener();
    ~OAuthListener();
    OAuthListener(const OAuthListener&) = delete;
    OAuthListener& operator=(const OAuthListener&) = delete;

    // Stops the task and waits until its sockets are closed. Safe to call more than once.
    void abort();
    // Whether the task has ended (callback handled, lifetime over, accept failed or aborted).
    bool finished() const;
    // Waits up to `timeout` for the task to end; returns finished().
    bool wait_finished(std::chrono::milliseconds timeout) const;

private:
    friend CommandResult start_oauth_server_with(OAuthServerState&, fw::AppHandle&, const OAuthListenerOptions&);
    void run(int listen_fd, fw::AppHandle& app, OAuthListenerOptions options);
    void mark_finished();

    int wake_fd_ = -1;
    std::string state_;  // set before the task starts
    mutable std::mutex mutex_;
    mutable std::condition_variable finished_cv_;
    bool finished_ = false;
};

// The command: replaces a running listener by a new one on 127.0.0.1:36677 and answers
// {"port", "state"}: the state goes into the authorisation address and must come back.
// `app` must outlive the listener (it raises the events).
CommandResult start_oauth_server(OAuthServerState& state, fw::AppHandle& app);
CommandResult start_oauth_server_with(OAuthServerState& state, fw::AppHandle& app, const OAuthListenerOptions& options);

}  // namespace veko
