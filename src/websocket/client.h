#pragma once
// The WebSocket client: one live connection to the messaging server kept up by a connection loop,
// with its send and receive paths, heartbeats, task supervision, foreground and background rules.
//
// A client is a bundle of shared state; copies share all of it. Every established connection gets
// a generation number, and the tasks of a connection act on the client only while their
// generation is the current one. Locks held together are taken in this order: the client slot,
// the loop control, task_handles, close_sender, message_sender, pending_messages, config, state.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "core/app_handle.h"
#include "core/json.h"
#include "runtime/locks.h"
#include "websocket/protocol.h"
#include "websocket/send_queue.h"

namespace veko::websocket {

class Transport;
class Attempt;

// A background task's handle: abort() makes the task end at its next wait.
class TaskHandle {
public:
    struct State {
        std::atomic<bool> aborted{false};
        std::mutex mutex;
        std::condition_variable cv;
    };
    TaskHandle() : state_(std::make_shared<State>()) {}
    void abort() const {
        {
            std::lock_guard lock(state_->mutex);
            state_->aborted = true;
        }
        state_->cv.notify_all();
    }
    bool aborted() const { return state_->aborted.load(); }
    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

// One run of the connection loop, for those who wait on its outcome.
struct LoopRun {
    enum class Origin { Init, Force };
    Origin origin = Origin::Init;
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result<void, std::string>> first;  // the first attempt (or the loop's end)
    std::optional<Result<void, std::string>> end;
};

// At most one connection loop runs per client.
struct LoopControl {
    std::mutex mutex;
    std::condition_variable cv;
    bool running = false;
    std::uint64_t requests = 0;     // forced reconnections asked for
    std::uint64_t started_at = 0;   // `requests` when the running loop started
    std::shared_ptr<LoopRun> current;
};

struct ClientState {
    explicit ClientState(fw::AppHandle* handle) : app(handle) {}

    fw::RwLock<WsClientConfig> config;
    fw::RwLock<ConnectionState> state{ConnectionState::Disconnected};
    fw::AppHandle* app;
    std::atomic<std::uint64_t> last_pong_time{0};
    std::atomic<std::uint32_t> consecutive_failures{0};
    // The generation whose heartbeat task runs; 0 while none does ("tasks_running" is "not 0").
    std::atomic<std::uint64_t> heartbeat_generation{0};
    std::atomic<std::uint32_t> reconnect_failures{0};
    std::atomic<bool> is_reconnection{false};
    fw::RwLock<std::optional<FrameSender>> message_sender;
    fw::RwLock<std::deque<Json>> pending_messages;
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> is_background{false};
    std::atomic<std::uint32_t> background_failures{0};
    // The generation of the open connection; 0 while none is (is_connected is "not 0").
    std::atomic<std::uint64_t> connected_generation{0};
    LoopControl loop;
    fw::RwLock<std::vector<TaskHandle>> task_handles;
    fw::RwLock<std::optional<CloseSender>> close_sender;

    // The generation of the newest established connection and the time it was established.
    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::uint64_t> generation_started_ms{0};
    // Taken out of the client slot: no loop starts for it any more.
    std::atomic<bool> retired{false};
    // The attempt in progress and the newest connection, so that a stop can end both at once.
    std::mutex link_mutex;
    std::shared_ptr<Attempt> attempt;
    std::shared_ptr<Transport> link;
    // Wakes the loop's waits when a stop is requested.
    std::mutex wake_mutex;
    std::condition_variable wake_cv;
};

class WebSocketClient {
public:
    explicit WebSocketClient(fw::AppHandle& app) : state_(std::make_shared<ClientState>(&app)) {}

    ClientState& s() const { return *state_; }
    bool is_connected() const { return state_->connected_generation.load() != 0; }
    bool same_as(const WebSocketClient& other) const { return state_ == other.state_; }

private:
    std::shared_ptr<ClientState> state_;
};

// Stores `state` and, when it changed, logs it and raises connectionStateChanged.
void set_connection_state(const WebSocketClient& client, ConnectionState state, bool is_reconnection);
ConnectionState current_state(const WebSocketClient& client);

// A message handed to the connection: sent, or queued for the next connection (with the text that
// says so).
struct SendOutcome {
    bool queued = false;
    std::string message;
};

// Sends at once while connected, queues (at most 100, the oldest dropped) while a connection is
// being made, refuses otherwise.
Result<SendOutcome, std::string> send_or_queue_message(const WebSocketClient& client, Json message);

// One business message (a server push): its log line, the acknowledgement of a received chat
// message, then its window event.
void process_business_message(const WebSocketClient& client, const Json& message);

// The connection's configuration is replaced and a connection loop runs unless one does already;
// a running loop takes the configuration at its next attempt.
void init_connection(const WebSocketClient& client, WsClientConfig config);

// Stops the loop and the connection; never waits for the network.
void disconnect_client(const WebSocketClient& client);

// Marks a client taken out of the slot, so that nothing starts a loop for it any more, and
// disconnects it.
void retire_client(const WebSocketClient& client);

// Stops the running loop, starts exactly one new one and waits (holding no lock of the client's
// owner) for its first attempt: success when it connected, the attempt's error otherwise. A
// client taken out of the slot is left alone.
Result<void, std::string> force_reconnect_client(const WebSocketClient& client);

// The one-shot check on every return to the foreground.
void check_and_recover_connection(const WebSocketClient& client);

// Switches the heartbeat rules; returning to the foreground starts the check.
void set_app_background(const WebSocketClient& client, bool background);

ConnectionHealth client_health(const WebSocketClient& client);

namespace testing {
// The next flush of queued messages after a connection opens fails as if the connection's channel
// had closed (a failure that otherwise needs an unlucky moment).
void fail_next_flush();
}  // namespace testing

// For tests and benchmarks: the number of the client's background tasks still running, and a wait
// until none is (false when `timeout` passed first).
int running_task_count();
bool wait_for_tasks_to_end(std::chrono::milliseconds timeout);

}  // namespace veko::websocket
