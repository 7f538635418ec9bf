/*
 * Opens a WebSocket connection, runs its tasks, and reconnects after a loss until it is stopped or
 * the attempts run out. init_connection and force_reconnect_client start a loop task; the loop
 * calls connect_once, which publishes the link and senders under a new generation number, flushes
 * the pending queue and starts heartbeat, send, receive and supervisor tasks. Clearing
 * connected_generation wakes the loop to clean up and try again. Outgoing messages go through
 * send_or_queue_message to the send task; incoming frames are parsed, acknowledged where needed
 * and emitted as events. disconnect_client stops the loop; retire_client does so for good.
 */
#include "websocket/client.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "app_data.h"
#include "command/message_command.h"
#include "core/text.h"
#include "log/log.h"
#include "runtime/task_pool.h"
#include "websocket/registry.h"
#include "websocket/transport.h"
#include "websocket/url.h"

namespace veko::websocket {
namespace {

constexpr const char* T = kClientTarget;
using namespace std::chrono_literals;

// How long a connection that was asked to close may take for its closing handshake before its
// socket is closed anyway (the handshake itself gives up after 5 s).
constexpr std::chrono::milliseconds kCloseGrace{6000};
// Upper bound on how late a waiting loop or supervisor notices a change it was not notified of.
// The supervisor depends on it, because setting stop_requested does not signal the condition
// variable it waits on.
constexpr std::chrono::milliseconds kLoopPoll{100};
// Frames waiting together are handed to the network thread in one go, still written one by one.
constexpr std::size_t kWriteBatch = 64;
// Also serves as a marker: force_reconnect_client compares an error with this text to tell a
// stopped loop from a real connection failure. No other failure may use the same wording.
constexpr const char* kStoppedText = "the connection was stopped before it opened";

// ---- background tasks ----

std::mutex g_tasks_mutex;
std::condition_variable g_tasks_cv;
// Tasks handed to the pool and not yet finished, for all clients together; guarded by
// g_tasks_mutex.
int g_tasks = 0;

// Runs body on the task pool and keeps count of it. A std::exception ends that task with a log
// line and still lowers the count, so wait_for_tasks_to_end is not held up by a failed task.
void spawn_task(std::function<void()> body) {
    {
        // Counted before the hand-over and not inside the pooled lambda; otherwise
        // wait_for_tasks_to_end could see 0 while a task was queued but not yet running.
        std::lock_guard lock(g_tasks_mutex);
        ++g_tasks;
    }
    fw::runtime::spawn([body = std::move(body)] {
        try {
            body();
        } catch (const std::exception& e) {
            VK_ERROR(T, "WebSocket task failed: {}", e.what());
        }
        {
            std::lock_guard lock(g_tasks_mutex);
            --g_tasks;
        }
        g_tasks_cv.notify_all();
    });
}

void wake_loop(ClientState& s) {
    {
        // The empty lock is needed. A waiter tests its condition while holding wake_mutex, so
        // after this it has either yet to test, and sees the new value, or is already waiting and
        // gets the notification. Change the value first, then call this.
        std::lock_guard lock(s.wake_mutex);
    }
    s.wake_cv.notify_all();
}

// Clears "connected" only for the connection of `generation`, never for a newer one.
void clear_connected(ClientState& s, std::uint64_t generation) {
    // If the receive task of generation 3 ends late while generation 4 is connected, the exchange
    // fails, 4 stays in place and the loop is not woken.
    std::uint64_t expected = generation;
    if (s.connected_generation.compare_exchange_strong(expected, 0)) wake_loop(s);
}

// ---- events ----

void emit_client_event(const WebSocketClient& client, const Json& event) {
    if (auto error = client.s().app->emit("websocket-event", event)) {
        VK_ERROR(T, " Failed to emit WebSocket event: {}", *error);
    }
}

// The receive path drops a refused emit without a line.
void emit_quietly(const WebSocketClient& client, const Json& event) {
    (void)client.s().app->emit("websocket-event", event);
}

std::optional<std::string> config_token(ClientState& s) { return s.config.read()->token; }

// A text for the log without the token, raw or as the URL carries it.
std::string without_token(std::string text, const std::optional<std::string>& token) {
    // Two passes, because a token with special characters is spelled differently in the URL: "a+b"
    // appears there as "a%2Bb", which the first pass would leave in the text.
    text = redact(std::move(text), token);
    if (token) text = redact(std::move(text), form_urlencode(*token));
    return text;
}

// ---- send path ----

void queue_pending(ClientState& s, Json message, bool log_length) {
    // Adds the new message first and then drops the oldest if the queue has grown past
    // kPendingLimit, so under pressure the newest messages survive. The logged length is taken
    // before that drop. Push and drop share one write lock.
    auto pending = s.pending_messages.write();
    pending->push_back(std::move(message));
    if (log_length) VK_WARN(T, "正在连接中，消息已加入待发队列 (队列长度: {})", pending->size());
    if (pending->size() > kPendingLimit) {
        pending->pop_front();
        VK_WARN(T, "Pending queue full, dropping oldest message");
    }
}

// ---- receive path ----

void acknowledge(const WebSocketClient& receiver, const Json& data) {
    // Runs on the receive task, so the next frame is not read until the acknowledgement has been
    // sent, queued or given up. Data without a message id is not acknowledged.
    auto id = receive_message_id(data);
    if (!id) return;
    VK_INFO(T, "回执 ACK: {}", *id);
    // The slot is only looked at: a client taken out of it acknowledges nothing, and nobody waits
    // for the slot while the attempts pause.
    std::optional<WebSocketClient> client;
    {
        auto slot = client_slot().read();
        if (*slot && (*slot)->same_as(receiver)) client = *slot;
    }
    if (!client) {
        VK_ERROR(T, " 回执失败");
        return;
    }
    // Built once, so each retry carries the same id and the same timestamp.
    const Json ack = ack_message(*id, static_cast<std::int64_t>(now_ms()));
    constexpr int kAttempts = 3;
    std::optional<std::string> failure;
    bool queued = false;
    // Up to three attempts, with pauses of 100 << 1 = 200 ms and 100 << 2 = 400 ms between them,
    // so a lasting failure holds the receive task for about 600 ms.
    for (int attempt = 1;; ++attempt) {
        auto sent = send_or_queue_message(*client, ack);
        if (sent) {
            // Queued counts as done: the acknowledgement now waits in the pending queue, and
            // flush_pending_messages sends it on the next connection. Retrying here would queue it
            // twice.
            if (sent->queued) {
                queued = true;
                VK_INFO(T, "ACK for message {} queued: {}", *id, sent->message);
            } else {
                VK_INFO(T, "Sent ACK for message {} (attempt: {})", *id, attempt);
            }
            break;
        }
        if (attempt < kAttempts) {
            VK_WARN(T, "Failed to send ACK for message {} (attempt {}), retrying...: {}", *id, attempt, sent.error());
            std::this_thread::sleep_for(std::chrono::milliseconds(100u << attempt));
            continue;
        }
        VK_ERROR(T, " Failed to send ACK for message {} after {} attempts: {}", *id, kAttempts, sent.error());
        failure = sent.error();
        break;
    }
    if (failure) VK_ERROR(T, " Failed to send ACK for message {}: {}", *id, *failure);
    else if (!queued) VK_INFO(T, "ACK sent successfully for message {}", *id);
}

}  // namespace

// Looks the message's type up in the push routes and emits the route's event with the "data"
// member alone. When the message is no object, or "type" is absent or not a string, type stays
// empty; without "data" the payload is null.
void process_business_message(const WebSocketClient& client, const Json& message) {
    std::string type;
    Json data;
    if (message.is_object()) {
        auto it = message.find("type");
        if (it != message.end() && it->is_string()) type = it->get<std::string>();
        auto d = message.find("data");
        if (d != message.end()) data = *d;
    }
    VK_DEBUG(T, "Processing business message type: {}", type);
    auto& app = *client.s().app;
    // A type without a route is passed on whole under kUnknownMessageEvent, so the listener still
    // sees the type and any other members.
    const PushRoute* route = find_push_route(type);
    if (!route) {
        VK_WARN(T, "Received unhandled message type: {}", type);
        (void)app.emit(kUnknownMessageEvent, message);
        return;
    }
    if (!route->log_line.empty()) {
        if (route->warn) VK_WARN(T, "{}", route->log_line);
        else VK_INFO(T, "{}", route->log_line);
    }
    // Acknowledged before the event goes out, so the retries above also delay its delivery to the
    // application.
    if (type == "receiveMessage") acknowledge(client, data);
    const std::string event(route->event);
    // A home_only route reaches just the "home" target; the others go out through the general
    // emit.
    if (route->home_only) (void)app.emit_to("home", event, data);
    else (void)app.emit(event, data);
}

namespace {

void handle_text_message(const WebSocketClient& client, std::uint64_t generation, const std::string& text,
                         const std::optional<std::string>& token) {
    ClientState& s = client.s();
    // The last argument turns exceptions off: malformed text gives a discarded value, tested
    // below, instead of throwing out of the receive loop. The log line before that test has to
    // cope with such a value too.
    Json value = Json::parse(text, nullptr, false);
    VK_INFO(T, "Received message: {}", describe_frame("Text", value, text.size()));
    // The level is tested first so that the token replacement over the whole body is not paid for
    // when debug logging is off. The line above describes the frame without its body.
    if (log::enabled(T, log::Level::Debug)) VK_DEBUG(T, "Received message body: {}", without_token(text, token));
    if (value.is_discarded()) {
        // Text that is not JSON is still delivered, wrapped as a JSON string, but skips the
        // routes.
        emit_quietly(client, message_received_event(Json(text)));
        return;
    }
    if (is_heartbeat_response(value)) {
        const std::uint64_t now = now_ms();
        // A late answer on a replaced connection says nothing about the current one.
        if (s.generation.load() == generation) {
            s.last_pong_time.store(now);
            s.consecutive_failures.store(0);
        }
        VK_INFO(T, "Received heartbeat response");
        ConnectionHealth health;
        health.is_healthy = true;
        health.last_pong_time = now;
        emit_quietly(client, heartbeat_status_event(health));
        return;
    }
    // An ordinary message produces two emits: its routed event first, then the general
    // message-received one. The order matters to the code as well, since the second call moves
    // value away.
    process_business_message(client, value);
    emit_quietly(client, message_received_event(std::move(value)));
}

// ---- the tasks of one connection ----

struct ConnectionEnds {
    // Its mutex and condition variable also guard the two flags below, so one wait in the
    // supervisor covers an abort, the end of sending and the end of receiving.
    TaskHandle supervisor;
    bool send_done = false;
    bool receive_done = false;

    // Called by the send task with true and by the receive task with false as its last step. The
    // flag is set under the mutex the supervisor holds while testing, so the notification cannot
    // fall between its test and its wait.
    void mark(bool send) {
        {
            std::lock_guard lock(supervisor.state()->mutex);
            (send ? send_done : receive_done) = true;
        }
        supervisor.state()->cv.notify_all();
    }
};

void receive_task(WebSocketClient client, std::uint64_t generation, std::shared_ptr<Transport> link,
                  std::shared_ptr<ConnectionEnds> ends, std::optional<std::string> token) {
    ClientState& s = client.s();
    // Reads until the link reports a close, an error or any kind that carries no message. Close
    // and error clear the connected generation, which sends the loop into its reconnect path.
    for (;;) {
        Frame frame = link->read();
        if (frame.kind == Frame::Kind::Text) {
            handle_text_message(client, generation, frame.data, token);
        } else if (frame.kind == Frame::Kind::Binary) {
            // A binary frame is treated as text if it is valid UTF-8; any other is dropped and
            // reading goes on.
            if (fw::is_valid_utf8(frame.data)) handle_text_message(client, generation, frame.data, token);
        } else if (frame.kind == Frame::Kind::Close) {
            VK_INFO(T, "WebSocket connection closed");
            clear_connected(s, generation);
            break;
        } else if (frame.kind == Frame::Kind::Error) {
            VK_ERROR(T, " WebSocket message receive error: {}", without_token(frame.data, token));
            clear_connected(s, generation);
            break;
        } else {
            break;
        }
    }
    // Tells the supervisor, which then stops the heartbeat and takes this connection's sender out
    // of its slot.
    ends->mark(false);
}

void send_task(WebSocketClient client, std::uint64_t generation, std::shared_ptr<Transport> link,
               std::shared_ptr<SendReceiver> receiver, std::shared_ptr<ConnectionEnds> ends,
               std::optional<std::string> token) {
    ClientState& s = client.s();
    // A stop that came before this task began skips the loop altogether; the socket is then ended
    // by the shutdown_after that disconnect_client places on the link.
    if (!s.stop_requested.load()) {
        for (;;) {
            // Takes up to kWriteBatch frames at a time. An item that is neither frames nor a close
            // signal ends the task.
            auto item = receiver->next(kWriteBatch);
            if (item.kind == SendCore::Item::Kind::Frames) {
                // After a stop nothing more is written, but the close signal that follows it still is.
                if (s.stop_requested.load()) continue;
                // A failed write is treated as a lost connection: clearing the generation wakes
                // the loop, which reconnects. The frames were moved into the call, so they are not
                // put back in the pending queue.
                if (auto error = link->write_texts(std::move(item.frames))) {
                    VK_ERROR(T, " Failed to send message: {}", without_token(*error, token));
                    clear_connected(s, generation);
                    break;
                }
            } else if (item.kind == SendCore::Item::Kind::Close) {
                VK_INFO(T, "Received close signal, actively closing WebSocket connection");
                if (auto error = link->close()) VK_WARN(T, "Error closing WebSocket connection: {}", *error);
                else VK_INFO(T, "WebSocket connection actively closed");
                break;
            } else {
                break;
            }
        }
    }
    receiver.reset();
    ends->mark(true);
}

void heartbeat_task(WebSocketClient client, std::uint64_t generation, TaskHandle handle, std::uint64_t interval_ms,
                    std::uint64_t timeout_ms, std::uint64_t started_ms) {
    ClientState& s = client.s();
    // At least 1 ms. With an interval of 0 next_tick would never advance, and the loop would send
    // heartbeats without pause.
    const auto interval = std::chrono::milliseconds(std::max<std::uint64_t>(interval_ms, 1));
    // The first tick is due at once, so a heartbeat goes out as soon as the task runs and not one
    // interval later.
    auto next_tick = std::chrono::steady_clock::now();
    while (s.heartbeat_generation.load() == generation && !s.stop_requested.load()) {
        {
            std::unique_lock lock(handle.state()->mutex);
            // wait_until returns the predicate's value: true means disconnect_client aborted the
            // handle, false means the tick is due.
            if (handle.state()->cv.wait_until(lock, next_tick, [&] { return handle.aborted(); })) return;
        }
        // Missed ticks come back to back, one per period.
        next_tick += interval;
        // Tested again because the connection may have been replaced during the wait; a heartbeat
        // sent now would go out on its successor's sender.
        if (s.heartbeat_generation.load() != generation) break;

        {
            // The inner scope releases the sender slot before the timeout test. A send that fails
            // is only logged; whether the connection is lost is decided by the age of the last
            // answer.
            auto sender = s.message_sender.read();
            if (!*sender) VK_WARN(T, "Heartbeat send failed: connection not established");
            else if (!(*sender)->send(heartbeat_text())) VK_ERROR(T, " Failed to send heartbeat: {}", kChannelClosedText);
        }

        const std::uint64_t pong = s.last_pong_time.load();
        // Until some heartbeat has been answered there is nothing to measure, so a server that
        // never answers them is not disconnected for it.
        if (pong == 0) continue;
        // The age of the last answer, counted from this connection's start at the earliest.
        const std::uint64_t since = std::max(pong, started_ms);
        const std::uint64_t now = now_ms();
        // The values are unsigned, so a clock that reads earlier than since would wrap to a huge
        // age; it counts as 0 instead.
        const std::uint64_t elapsed = now > since ? now - since : 0;
        const bool background = s.is_background.load();
        if (elapsed <= (background ? kBackgroundTimeoutMs : timeout_ms)) continue;
        // Foreground and background keep separate counters, time limits and failure limits, so
        // timeouts collected in one mode do not count towards the limit of the other. An age
        // exactly at the limit is not yet a timeout.
        auto& counter = background ? s.background_failures : s.consecutive_failures;
        const std::uint32_t failures = counter.fetch_add(1) + 1;
        VK_WARN(T, "Heartbeat timeout ({} mode, consecutive failures: {}, last heartbeat {}ms ago)",
                background ? "background" : "foreground", failures, elapsed);
        if (failures >= (background ? kBackgroundTimeoutLimit : kForegroundTimeoutLimit)) {
            VK_ERROR(T, "Consecutive heartbeat timeouts, triggering reconnection");
            // Clearing the generation is all the task does about it; the loop closes the socket
            // and reconnects.
            clear_connected(s, generation);
            break;
        }
    }
    VK_INFO(T, "Heartbeat task ended");
}

// Waits for the first sign that a connection is over, then stops its heartbeat and withdraws its
// sender, so that no more messages go to a channel whose tasks are ending.
void supervise_connection_tasks(WebSocketClient client, std::uint64_t generation, std::shared_ptr<SendCore> core,
                                std::shared_ptr<ConnectionEnds> ends) {
    ClientState& s = client.s();
    const TaskHandle& handle = ends->supervisor;
    const char* line = nullptr;
    {
        std::unique_lock lock(handle.state()->mutex);
        for (;;) {
            // Aborted by disconnect_client, which resets the heartbeat generation and the sender
            // itself, so nothing is left to do here.
            if (handle.aborted()) return;
            if (ends->send_done) line = "Message sending task ended";
            else if (ends->receive_done) line = "Message receiving task ended";
            else if (s.stop_requested.load()) line = "Received stop signal";
            if (line) break;
            // Has no predicate: each wake-up, notified or after kLoopPoll, goes round the loop and
            // tests everything again.
            handle.state()->cv.wait_for(lock, kLoopPoll);
        }
    }
    VK_INFO(T, "{}", line);
    std::uint64_t expected = generation;
    s.heartbeat_generation.compare_exchange_strong(expected, 0);
    auto sender = s.message_sender.write();
    // A newer connection may already have filled the slot; comparing the core leaves its sender
    // alone.
    if (*sender && (*sender)->belongs_to(core)) sender->reset();
}

void start_heartbeat(const WebSocketClient& client, std::uint64_t generation, std::uint64_t started_ms) {
    ClientState& s = client.s();
    // A heartbeat task of an older connection sees the new generation and ends.
    s.heartbeat_generation.store(generation);
    // A copy, so interval and timeout stay fixed for this connection; changed settings take effect
    // with the next one.
    WsClientConfig config = *s.config.read();
    TaskHandle handle;
    spawn_task([client, generation, handle, config, started_ms] {
        heartbeat_task(client, generation, handle, config.heartbeat_interval, config.heartbeat_timeout, started_ms);
    });
    // The copy kept here lets disconnect_client abort the heartbeat in the middle of its wait.
    s.task_handles.write()->push_back(handle);
}

// Makes one flush report all its sends as failed. It is used up only by a flush that has messages
// and a sender; an empty flush leaves it set.
std::atomic<bool> g_fail_next_flush{false};

Result<void, std::string> flush_pending_messages(const WebSocketClient& client) {
    ClientState& s = client.s();
    std::deque<Json> taken;
    // Takes the whole queue in one swap and releases its lock, so messages arriving during the
    // flush go into the now empty queue.
    taken.swap(*s.pending_messages.write());
    if (taken.empty()) return {};
    VK_INFO(T, "Preparing to send {} pending messages", taken.size());
    auto sender = s.message_sender.read();
    // Puts messages back at the front, ahead of what was queued meanwhile: A and B put back while
    // C waits gives A, B, C.
    auto put_back = [&](std::deque<Json> messages) {
        auto pending = s.pending_messages.write();
        pending->insert(pending->begin(), std::make_move_iterator(messages.begin()),
                        std::make_move_iterator(messages.end()));
    };
    if (!*sender) {
        put_back(std::move(taken));
        VK_WARN(T, "Sender not ready, messages re-queued");
        return unexpected(std::string("Message sender not ready"));
    }
    std::deque<Json> failed;
    const bool fail_all = g_fail_next_flush.exchange(false);
    // Goes on after a failure and keeps only the failed messages, in order, so the ones already
    // accepted are not sent twice on the next connection. The message itself stays intact because
    // a serialised text is sent.
    for (auto& message : taken) {
        if (fail_all || !(*sender)->send(compact_text(message))) {
            VK_ERROR(T, " Failed to send pending message: {}", kChannelClosedText);
            failed.push_back(std::move(message));
        }
    }
    if (!failed.empty()) {
        put_back(std::move(failed));
        return unexpected(std::string("Some pending messages failed to send"));
    }
    VK_INFO(T, "All pending messages sent");
    return {};
}

// The outcome is only logged; a failed sync does not affect the connection that started it.
void post_reconnect_sync_task(fw::AppHandle* app) {
    auto data = app->state().try_get<AppData>();
    if (!data) {
        VK_WARN(T, "Post-reconnect message sync failed: {}", "the application state is not registered");
        return;
    }
    auto done = sync_messages_core(*data, SyncMessagesParam{true, false, std::nullopt});
    if (done) VK_INFO(T, "Post-reconnect message sync completed");
    else VK_WARN(T, "Post-reconnect message sync failed: {}", done.error());
}

// What the loop needs to watch and end a connection: the generation to compare with
// connected_generation, and the link to shut down.
struct Established {
    std::shared_ptr<Transport> link;
    std::uint64_t generation = 0;
};

// Makes one attempt: handshake, publication, flush, then the tasks. On an error no task of the new
// connection except the message sync has been started, and the caller decides about retrying.
Result<Established, std::string> connect_once(const WebSocketClient& client) {
    ClientState& s = client.s();
    // One snapshot for the whole attempt, so the URL, the text shown in logs and the token removed
    // from errors belong together.
    const WsClientConfig config = *s.config.read();
    auto url = build_connect_url(config.url, config.client_id, config.token);
    if (!url) {
        return unexpected("Invalid WebSocket URL '" + without_token(config.url, config.token) + "': " + url.error());
    }
    const std::string shown = without_token(url->shown, config.token);
    VK_INFO(T, "Connecting to WebSocket: {}", shown);
    // Set before the handshake, so messages sent while it runs are queued by send_or_queue_message
    // and not refused.
    set_connection_state(client, ConnectionState::Connecting, false);

    auto failed = [&](const std::string& cause) {
        return unexpected("Failed to connect to WebSocket '" + shown + "': " + without_token(cause, config.token));
    };
    auto endpoint = endpoint_of(url->full);
    if (!endpoint) return failed(endpoint.error());
    // The callback hands out the attempt while the handshake is still running. Under link_mutex a
    // stop either came first, and the attempt is cancelled here, or comes later and finds it in
    // s.attempt to cancel.
    auto link = connect(*endpoint, [&s](std::shared_ptr<Attempt> attempt) {
        std::lock_guard lock(s.link_mutex);
        if (s.stop_requested.load()) attempt->cancel();
        s.attempt = std::move(attempt);
    });
    {
        std::lock_guard lock(s.link_mutex);
        s.attempt.reset();
    }
    if (!link) return failed(link.error());

    // The identity of this connection's send channel: the belongs_to tests use it to tell this
    // connection's senders from a successor's.
    auto core = std::make_shared<SendCore>();
    auto receiver = std::make_shared<SendReceiver>(core);
    std::uint64_t generation = 0;
    std::uint64_t started_ms = 0;
    bool was_reconnection = false;
    {
        // A stop requested during the handshake wins: nothing of this connection is published.
        // Published under the lock, so that a stop either sees it whole or prevents it.
        std::lock_guard lock(s.link_mutex);
        if (s.stop_requested.load()) {
            (*link)->shutdown();
            return failed("Operation canceled");
        }
        // One more than the counter's old value, which leaves 0 free to mean no connection in
        // connected_generation and heartbeat_generation.
        generation = s.generation.fetch_add(1) + 1;
        started_ms = now_ms();
        s.generation_started_ms.store(started_ms);
        // Fresh counters: the timeouts of a replaced connection do not count against this one.
        s.consecutive_failures.store(0);
        s.background_failures.store(0);
        s.link = *link;
        s.message_sender.write()->emplace(core);
        s.close_sender.write()->emplace(core);
        // Reads and clears the flag in one step, so one loss leads to one sync and one event
        // marked as a reconnection.
        was_reconnection = s.is_reconnection.exchange(false);
        set_connection_state(client, ConnectionState::Connected, was_reconnection);
        // Stored last, once link, senders and state are in place, so whoever sees this generation
        // finds them already there.
        s.connected_generation.store(generation);
    }
    if (was_reconnection) {
        fw::AppHandle* app = s.app;
        // Runs as its own task, so the sync does not delay the flush and the heartbeat.
        spawn_task([app] { post_reconnect_sync_task(app); });
    }

    // Done before the heartbeat task exists, so the waiting messages enter the channel ahead of
    // this connection's first heartbeat. The send task starts later still and finds them there.
    if (auto flushed = flush_pending_messages(client); !flushed) {
        // Not left looking connected: the loop reports the failure and tries again.
        clear_connected(s, generation);
        {
            auto sender = s.message_sender.write();
            if (*sender && (*sender)->belongs_to(core)) sender->reset();
        }
        {
            auto closer = s.close_sender.write();
            if (*closer && (*closer)->belongs_to(core)) closer->reset();
        }
        set_connection_state(client, ConnectionState::Disconnected, false);
        (*link)->shutdown();
        return unexpected(flushed.error());
    }

    start_heartbeat(client, generation, started_ms);
    auto ends = std::make_shared<ConnectionEnds>();
    auto transport = *link;
    spawn_task([client, generation, transport, receiver, ends, token = config.token] {
        send_task(client, generation, transport, receiver, ends, token);
    });
    // Gives up this function's reference, so the receiver lives no longer than the send task.
    receiver.reset();
    spawn_task([client, generation, transport, ends, token = config.token] {
        receive_task(client, generation, transport, ends, token);
    });
    spawn_task([client, generation, core, ends] { supervise_connection_tasks(client, generation, core, ends); });
    // Registered so that disconnect_client can abort the supervisor together with the heartbeat.
    s.task_handles.write()->push_back(ends->supervisor);
    VK_INFO(T, "WebSocket connection and background tasks started");
    return Established{std::move(transport), generation};
}

// Undoes what connect_once published, limited to the given connection by its generation and link,
// after the loop has stopped watching it.
void cleanup_connection_state(const WebSocketClient& client, const Established& connection, bool stopping) {
    ClientState& s = client.s();
    std::uint64_t expected = connection.generation;
    s.heartbeat_generation.compare_exchange_strong(expected, 0);
    // After a stop the disconnect closes the connection with a closing handshake and ends its
    // socket if that takes too long; after a loss the old socket is closed here.
    if (!stopping) {
        s.message_sender.write()->reset();
        s.close_sender.write()->reset();
        connection.link->shutdown();
    }
    clear_connected(s, connection.generation);
    {
        std::lock_guard lock(s.link_mutex);
        // The link is taken out only if it is still this connection's.
        if (s.link == connection.link) s.link.reset();
    }
    VK_INFO(T, "Connection state cleaned up");
}

// Keeps the first outcome and ignores later ones. Waiters in force_reconnect_client therefore
// learn how the first attempt went, not how the loop finally ended.
void report_first(LoopRun& run, const Result<void, std::string>& outcome) {
    {
        std::lock_guard lock(run.mutex);
        if (run.first) return;
        run.first = outcome;
    }
    run.cv.notify_all();
}

// Alternates between connecting and waiting until a stop, which counts as success, or until the
// allowed failures are used up, which returns an error.
Result<void, std::string> run_connection_loop(const WebSocketClient& client, LoopRun& run) {
    ClientState& s = client.s();
    // A loop stopped before its first connection opened tells its waiters so.
    auto stopped = [&]() -> Result<void, std::string> {
        VK_INFO(T, "Received stop signal, exiting connection loop");
        report_first(run, unexpected(std::string(kStoppedText)));
        return {};
    };
    for (;;) {
        if (s.stop_requested.load()) return stopped();
        auto attempt = connect_once(client);
        if (attempt) {
            VK_INFO(T, "WebSocket connection established");
            // Only failures in a row count towards the limit and the back-off.
            s.reconnect_failures.store(0);
            report_first(run, {});
            {
                std::unique_lock lock(s.wake_mutex);
                while (s.connected_generation.load() == attempt->generation && !s.stop_requested.load()) {
                    s.wake_cv.wait_for(lock, kLoopPoll);
                }
            }
            // A stop is not a lost connection: no reconnection is announced for it.
            const bool stopping = s.stop_requested.load();
            if (!stopping) {
                VK_INFO(T, "Connection disconnected, preparing to reconnect...");
                s.is_reconnection.store(true);
                // Set before the clean-up removes the sender, so messages sent in between are
                // queued for the next connection.
                set_connection_state(client, ConnectionState::Reconnecting, true);
            }
            cleanup_connection_state(client, *attempt, stopping);
            // Goes straight to the next attempt: after an established connection is lost there is
            // no delay, and the back-off begins only when that attempt fails.
            continue;
        }
        // An attempt cancelled by a stop is not counted as a failure.
        if (s.stop_requested.load()) return stopped();

        std::uint32_t failures = s.reconnect_failures.load();
        // Adds one but stays at the largest value. A failed exchange reloads failures, so the next
        // round works with the current number.
        while (failures != std::numeric_limits<std::uint32_t>::max() &&
               !s.reconnect_failures.compare_exchange_weak(failures, failures + 1)) {
        }
        const std::uint32_t n = failures == std::numeric_limits<std::uint32_t>::max() ? failures : failures + 1;
        // A copy: a configuration change waits for no back-off and applies at the next attempt.
        const WsClientConfig config = *s.config.read();
        const std::string most = config.max_reconnect_attempts == 0 ? std::string("∞")
                                                                     : std::to_string(config.max_reconnect_attempts);
        VK_ERROR(T, " WebSocket connection failed (attempt {}/{}) : {}", n, most, attempt.error());
        // With a limit of 5, the fifth failure satisfies 5 > 4 and ends the loop. With 0, the
        // subtraction wraps to the largest unsigned value, which n cannot exceed, so the retries
        // go on without end, as the ∞ in the log says.
        if (n > config.max_reconnect_attempts - 1u) {
            report_first(run, unexpected(attempt.error()));
            emit_client_event(client, error_event("Too many connection failures, stopping retry"));
            s.connected_generation.store(0);
            set_connection_state(client, ConnectionState::Error, false);
            return unexpected(std::string("Max reconnection attempts reached"));
        }
        // Waiters are released with this error although the loop keeps retrying in the background.
        report_first(run, unexpected(attempt.error()));
        const std::uint64_t delay = backoff_delay(config.reconnect_delay_ms, n);
        VK_INFO(T, "Retrying connection in {}ms...", delay);
        set_connection_state(client, ConnectionState::Reconnecting, true);
        std::unique_lock lock(s.wake_mutex);
        // The predicate keeps stray wake-ups from cutting the delay short, while the wake_loop
        // call in disconnect_client ends it at once.
        s.wake_cv.wait_for(lock, std::chrono::milliseconds(delay), [&] { return s.stop_requested.load(); });
    }
}

// Starts a loop; the loop control's mutex is held.
std::shared_ptr<LoopRun> start_loop_locked(const WebSocketClient& client, LoopRun::Origin origin) {
    ClientState& s = client.s();
    // Cleared only when no loop is running, which both callers establish under the mutex. Clearing
    // it earlier would hide the stop from an old loop, and two loops would then run.
    s.stop_requested.store(false);
    auto run = std::make_shared<LoopRun>();
    run->origin = origin;
    s.loop.running = true;
    // Marks which reconnect requests this loop answers: started while requests is 4, it serves
    // requests 1 to 4, and request 5 has to wait for another.
    s.loop.started_at = s.loop.requests;
    s.loop.current = run;
    // Wakes callers of force_reconnect_client whose own loop was stopped and who wait for a
    // successor to follow.
    s.loop.cv.notify_all();
    spawn_task([client, run] {
        ClientState& st = client.s();
        auto result = run_connection_loop(client, *run);
        {
            std::lock_guard lock(run->mutex);
            // Makes sure first is filled by the time the loop has ended, so nobody waits for it
            // forever.
            if (!run->first) run->first = result;
            run->end = result;
        }
        run->cv.notify_all();
        if (run->origin == LoopRun::Origin::Init) {
            if (result) VK_INFO(kCommandsTarget, "WebSocket connection initialized successfully");
            else VK_ERROR(kCommandsTarget, " WebSocket connection initialization failed: {}", result.error());
        }
        {
            std::lock_guard lock(st.loop.mutex);
            st.loop.running = false;
            // Leaves the slot alone if it no longer holds this run.
            if (st.loop.current == run) st.loop.current.reset();
        }
        st.loop.cv.notify_all();
    });
    return run;
}

}  // namespace

// ---- state ----

void set_connection_state(const WebSocketClient& client, ConnectionState state, bool is_reconnection) {
    {
        auto stored = client.s().state.write();
        // Setting the same state again emits nothing. The lock ends with the inner scope, so the
        // event goes out without it, and a listener that asks for the state is not blocked.
        if (*stored == state) return;
        *stored = state;
    }
    VK_INFO(T, "Connection state changed: {}", state_log_name(state));
    emit_client_event(client, connection_state_changed_event(state, is_reconnection));
}

ConnectionState current_state(const WebSocketClient& client) { return *client.s().state.read(); }

ConnectionHealth client_health(const WebSocketClient& client) {
    ClientState& s = client.s();
    const std::uint64_t pong = s.last_pong_time.load();
    // The state counts only while no heartbeat has been answered; after that, health is judged by
    // the time of the last answer.
    const bool connected = pong == 0 && current_state(client) == ConnectionState::Connected;
    return health_at(pong, s.consecutive_failures.load(), connected, now_ms());
}

// ---- send path ----

Result<SendOutcome, std::string> send_or_queue_message(const WebSocketClient& client, Json message) {
    // A plain SendOutcome means the message was accepted by the send channel, not that it was
    // written; send_task does that later. While connecting, the message is queued, and in the
    // remaining states it is refused and not kept.
    ClientState& s = client.s();
    const ConnectionState state = current_state(client);
    switch (state) {
        case ConnectionState::Connected: {
            auto sender = s.message_sender.read();
            if (*sender) {
                std::string text = compact_text(message);
                // Length and debug copy are taken before text is moved into the channel. The copy
                // is made only when debug logging would print it.
                const std::size_t length = text.size();
                std::string body = log::enabled(T, log::Level::Debug) ? text : std::string();
                if (!(*sender)->send(std::move(text))) {
                    return unexpected(std::string("Failed to queue message for sending: ") + kChannelClosedText);
                }
                VK_INFO(T, "Message sent {}", describe_frame("Text", message, length));
                if (!body.empty()) VK_DEBUG(T, "Message sent body: {}", without_token(body, config_token(s)));
                return SendOutcome{};
            }
            // The state and the sender slot are not read together, so the connection can end
            // between the two; the message then waits for the next one.
            VK_WARN(T, "Connection state is Connected but sender not ready, message queued");
            queue_pending(s, std::move(message), false);
            return SendOutcome{true, "Connection not fully established, message queued"};
        }
        case ConnectionState::Connecting:
        case ConnectionState::Reconnecting:
            queue_pending(s, std::move(message), true);
            return SendOutcome{true, "WebSocket is connecting, message queued"};
        case ConnectionState::Disconnected:
        case ConnectionState::Error:
            break;
    }
    VK_WARN(T, "WebSocket 未连接 (状态: {})，无法发送消息", state_log_name(state));
    return unexpected(fmt::format("WebSocket not connected (state: {})", state_log_name(state)));
}

// ---- the loop and its owners ----

void init_connection(const WebSocketClient& client, WsClientConfig config) {
    // The settings are stored before any of the tests below, so a call that starts nothing still
    // leaves them for the next attempt.
    ClientState& s = client.s();
    VK_INFO(T, "Initializing WebSocket connection to: {}", without_token(config.url, config.token));
    *s.config.write() = std::move(config);
    // Held until the loop is marked as running, so two calls at once cannot both start one.
    std::lock_guard lock(s.loop.mutex);
    if (s.retired.load()) return;
    if (client.is_connected()) {
        VK_WARN(T, "WebSocket already connected, ignoring duplicate connection request");
        VK_INFO(kCommandsTarget, "WebSocket connection initialized successfully");
        return;
    }
    if (s.loop.running) {
        VK_INFO(T, "Connection loop already running; the new settings apply at its next attempt");
        return;
    }
    start_loop_locked(client, LoopRun::Origin::Init);
}

void disconnect_client(const WebSocketClient& client) {
    ClientState& s = client.s();
    VK_INFO(T, "Disconnecting WebSocket connection");
    std::shared_ptr<Transport> link;
    {
        std::lock_guard lock(s.link_mutex);
        // Set under the same lock connect_once publishes under: either the link is already there
        // and is copied here, or connect_once sees the stop and publishes nothing.
        s.stop_requested.store(true);
        if (s.attempt) s.attempt->cancel();
        link = s.link;
    }
    // The loop waits for this value to change, so it is cleared before the wake-up.
    s.connected_generation.store(0);
    wake_loop(s);
    {
        auto handles = s.task_handles.write();
        std::vector<TaskHandle> taken;
        taken.swap(*handles);
        // Wakes the heartbeat and the supervisor out of their waits; both then return without
        // cleaning up, which the rest of this block does.
        for (const auto& handle : taken) handle.abort();
        VK_INFO(T, "Cancelled {} async tasks", taken.size());
        {
            auto closer = s.close_sender.write();
            if (*closer) {
                if ((*closer)->send()) VK_INFO(T, "WebSocket close signal sent");
                else VK_WARN(T, "Failed to send close signal, connection may already be closed");
                closer->reset();
            }
        }
        s.message_sender.write()->reset();
        set_connection_state(client, ConnectionState::Disconnected, false);
        s.consecutive_failures.store(0);
        s.reconnect_failures.store(0);
        s.heartbeat_generation.store(0);
        // Gives the send task time for the closing handshake and ends the socket afterwards in any
        // case. link is null when no connection was open.
        if (link) link->shutdown_after(kCloseGrace);
        VK_INFO(T, "WebSocket connection completely disconnected");
    }
}

void retire_client(const WebSocketClient& client) {
    ClientState& s = client.s();
    {
        std::lock_guard lock(s.loop.mutex);
        // Set before the disconnect and under the loop mutex, so no new loop can start afterwards,
        // and a waiter testing the flag under that mutex cannot miss the notification.
        s.retired.store(true);
    }
    s.loop.cv.notify_all();
    disconnect_client(client);
}

Result<void, std::string> force_reconnect_client(const WebSocketClient& client) {
    ClientState& s = client.s();
    VK_INFO(T, "Force reconnecting");
    std::shared_ptr<LoopRun> run;
    {
        // Held across disconnect_client, which takes link_mutex. That fixes the order: loop.mutex
        // first, link_mutex second, and not the other way round.
        std::unique_lock lock(s.loop.mutex);
        if (s.retired.load()) return {};
        const std::uint64_t request = ++s.loop.requests;
        disconnect_client(client);
        // The old loop notices the stop within its next wait; a loop started after this request
        // (by a concurrent reconnection or initialisation) serves it as well.
        s.loop.cv.wait(lock, [&] { return !s.loop.running || s.loop.started_at >= request || s.retired.load(); });
        if (s.retired.load()) return {};
        if (s.loop.running) {
            run = s.loop.current;
        } else {
            // The loop was stopped, not lost, so it set no flag itself; without this the new
            // connection would skip the message sync.
            s.is_reconnection.store(true);
            s.reconnect_failures.store(0);
            run = start_loop_locked(client, LoopRun::Origin::Force);
        }
    }
    for (;;) {
        Result<void, std::string> outcome = [&] {
            std::unique_lock lock(run->mutex);
            run->cv.wait(lock, [&] { return run->first.has_value(); });
            return *run->first;
        }();
        // Returns after the first attempt, whether it succeeded or failed. Only the stop marker
        // keeps the caller waiting, and it then follows the next loop.
        if (outcome || outcome.error() != kStoppedText) return outcome;
        // Stopped before it opened: by a disconnect, or by a later forced reconnection, whose new
        // loop serves this one too.
        std::unique_lock lock(s.loop.mutex);
        s.loop.cv.wait(lock, [&] { return s.retired.load() || (s.loop.current && s.loop.current != run); });
        if (s.retired.load()) return outcome;
        run = s.loop.current;
    }
}

// Brings a client back after a return to the foreground, by state: reconnect if it is down or its
// last answer is too old, send a test heartbeat if it looks fine, and leave an attempt in progress
// alone.
void check_and_recover_connection(const WebSocketClient& client) {
    ClientState& s = client.s();
    const ConnectionState state = current_state(client);
    const std::uint64_t pong = s.last_pong_time.load();
    const std::uint64_t now = now_ms();
    const std::uint64_t age = pong == 0 ? 0 : now - pong;
    VK_INFO(T, "Checking connection state: {}, last heartbeat: {}ms ago", state_log_name(state), age);

    auto lost = [&](const std::string& error, const char* reason) {
        // A client disconnected meanwhile has nobody left to tell.
        if (s.retired.load()) return;
        if (auto failed = s.app->emit("ws-connection-lost",
                                      connection_lost_payload(error, reason, static_cast<std::int64_t>(now_ms())))) {
            VK_ERROR(T, "Failed to emit connection lost event: {}", *failed);
        }
    };
    auto reconnect = [&] {
        if (auto done = force_reconnect_client(client); !done) {
            VK_WARN(T, "Auto-reconnection failed: {}", done.error());
            lost(done.error(), "auto_reconnect_failed");
        }
    };

    switch (state) {
        case ConnectionState::Disconnected:
        case ConnectionState::Error:
            VK_INFO(T, "Connection disconnected, attempting to reconnect");
            reconnect();
            break;
        case ConnectionState::Connected:
            // With no answer so far, age is 0 and says nothing, so the test heartbeat decides
            // instead.
            if (pong != 0 && age > kForegroundCheckStaleMs) {
                VK_WARN(T, "Connection may be lost, forcing reconnection");
                reconnect();
                break;
            }
            if (auto sent = send_or_queue_message(client, heartbeat_message()); sent && !sent->queued) {
                VK_INFO(T, "Test heartbeat sent successfully");
            } else {
                // A heartbeat parked for a later connection proves nothing about this one.
                const std::string error = sent ? sent->message : sent.error();
                VK_WARN(T, "Test heartbeat failed: {}", error);
                lost(error, "test_heartbeat_failed");
            }
            break;
        case ConnectionState::Connecting:
        case ConnectionState::Reconnecting:
            VK_INFO(T, "Connection state: {}, waiting for connection to complete", state_log_name(state));
            break;
    }
}

void set_app_background(const WebSocketClient& client, bool background) {
    ClientState& s = client.s();
    // exchange returns the old value, so only a real change of mode acts; a repeated call with the
    // same mode does nothing.
    const bool previous = s.is_background.exchange(background);
    if (!previous && background) {
        VK_INFO(T, "App entered background mode");
        s.background_failures.store(0);
    } else if (previous && !background) {
        VK_INFO(T, "App resumed from background to foreground");
        // Runs as a task because a forced reconnection blocks until its first attempt is decided.
        spawn_task([client] { check_and_recover_connection(client); });
    }
}

void testing::fail_next_flush() { g_fail_next_flush.store(true); }

int running_task_count() {
    std::lock_guard lock(g_tasks_mutex);
    return g_tasks;
}

// Returns false if tasks are still left at the timeout. Calling it from inside a task started by
// spawn_task cannot succeed, since the caller itself keeps the count above 0.
bool wait_for_tasks_to_end(std::chrono::milliseconds timeout) {
    std::unique_lock lock(g_tasks_mutex);
    return g_tasks_cv.wait_for(lock, timeout, [] { return g_tasks == 0; });
}

}  // namespace veko::websocket
