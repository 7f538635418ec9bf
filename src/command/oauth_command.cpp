/*
 * Receives the callback of a browser sign-in on a loopback HTTP port and hands its token or code
 * to the app as an event. start_oauth_server_with stops the recorded listener, binds the port,
 * draws a random state and starts OAuthListener::run as a task. run serves its connections from a
 * single poll loop, taking each through reading, writing and draining. It winds down after a
 * callback with the right state, at the end of its lifetime, or when abort signals the eventfd.
 * abort waits for the finished flag, so the port is released before a successor binds it.
 */
#include "command/oauth_command.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/text.h"
#include "runtime/task_pool.h"

namespace veko {
namespace {

using Clock = std::chrono::steady_clock;

// A request is taken as complete at this size even without a line end, which bounds the memory one
// peer can use.
constexpr std::size_t kMaxRequestBytes = 1024;
constexpr std::size_t kMaxConnections = 16;
// After answering, the rest of the request is read and dropped for a moment before closing, so
// that unread headers do not turn the close into a reset that loses the page.
constexpr std::chrono::milliseconds kDrainTime{1000};
// A peer that keeps sending after its answer is cut off past this many bytes, even if the drain
// time is not over.
constexpr std::size_t kMaxDrainBytes = 64 * 1024;
constexpr std::chrono::milliseconds kSecondBindDelay{200};

// The answer to requests that are no callback, such as a browser asking for an icon. None of the
// answers gives a Content-Length; the end of the page is shown by shutting down the sending side.
constexpr std::string_view kEmptyAnswer = "HTTP/1.1 200 OK\r\n\r\n";
constexpr std::string_view kSuccessPage =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<div style='display:flex;flex-direction:column;align-items:center;justify-content:center;height:100vh;"
    "font-family:sans-serif;'><h1>登录成功</h1><p>您可以关闭此窗口返回应用。</p></div>"
    "<script>setTimeout(function(){window.close()}, 2000);</script>";

// A callback that carries a token or a code but not this attempt's state: someone else's, or forged.
constexpr std::string_view kRejectedPage =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<div style='display:flex;flex-direction:column;align-items:center;justify-content:center;height:100vh;"
    "font-family:sans-serif;'><h1>授权回调无效</h1><p>这不是应用发起的登录，请回到应用重新登录。</p></div>";

// What one request line carried. None means neither a token nor a code was found; `state` stays
// empty when the query had none, and such a callback is refused just like one with a wrong state.
struct Callback {
    enum class Kind { None, Token, Code } kind = Kind::None;
    std::string payload;
    std::optional<std::string> state;
};

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Differences are collected over the full length instead of stopping at the first, so the time
    // taken does not tell how many leading characters matched. "ab" against "ac" leaves diff at 1,
    // since the last letters differ in one bit.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// 128 random bits as hex: the state one sign-in attempt expects back.
std::optional<std::string> random_state() {
    unsigned char bytes[16];
    // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes
    // on from where it got to. Any other failure gives no state at all rather than a partly filled
    // one.
    for (std::size_t got = 0; got < sizeof bytes;) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // High half first: the byte 0xa7 becomes "a7", so 16 bytes give 32 characters.
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Only the request line's query counts: "GET /any/path?token=..&refreshToken=..&state=.. HTTP/1.1".
// A "uid" is not taken: who the token belongs to is asked of the server with the token itself.
Callback parse_callback(std::string_view request) {
    // With no line end yet, as after a read timeout, find gives npos and everything received is
    // taken as the line. "GET /cb?token=ab&state=9f HTTP/1.1" yields the target
    // "/cb?token=ab&state=9f", then kind Token, payload "token=ab&refreshToken=" and state "9f".
    std::string_view line = request.substr(0, request.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    auto first_space = line.find(' ');
    if (first_space == std::string_view::npos) return {};
    std::string_view target = line.substr(first_space + 1);
    target = target.substr(0, target.find(' '));
    auto question = target.find('?');
    if (question == std::string_view::npos) return {};
    std::string_view query = target.substr(question + 1);
    query = query.substr(0, query.find('#'));

    std::optional<std::string> token, refresh_token, code, state;
    while (!query.empty()) {
        auto amp = query.find('&');
        // The query is split before anything is decoded, so an encoded "&" or "=" inside a value
        // does not break the pair apart. Without a further "&", the rest of the query is the last
        // pair.
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        auto eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key = fw::percent_decode(pair.substr(0, eq));
        // Unknown keys get no slot and are ignored. Of a repeated key the first value is kept:
        // "state=a&state=b" gives "a".
        std::optional<std::string>* slot = key == "token"          ? &token
                                           : key == "refreshToken" ? &refresh_token
                                           : key == "state"        ? &state
                                           : key == "code"         ? &code
                                                                   : nullptr;
        // "+" is not a space here: tokens may carry it literally.
        if (slot && !*slot) *slot = fw::utf8_lossy(fw::percent_decode(pair.substr(eq + 1)));
    }

    // A token wins when the query has both a token and a code; a missing refresh token is written
    // as an empty value.
    if (token) return {Callback::Kind::Token, "token=" + *token + "&refreshToken=" + refresh_token.value_or(""), state};
    if (code) return {Callback::Kind::Code, *code, state};
    return {};
}

// One accepted peer. `deadline` belongs to the current state and is set anew on each change; `out`
// is a view of one of the constant answers, so it needs no storage of its own. An fd of -1 marks
// the entry for removal at the end of the pass.
struct Connection {
    enum class State { Reading, Writing, Draining } state = State::Reading;
    int fd = -1;
    std::string in;
    std::string_view out;
    std::size_t drained = 0;
    Clock::time_point deadline;
};

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    // Clearing the number makes a second close harmless; otherwise it could hit a descriptor that
    // has since been given the same number.
    fd = -1;
}

std::string errno_text(int err) { return std::strerror(err); }

struct BindResult {
    int fd = -1;
    int error = 0;
};

BindResult bind_listener(std::uint16_t port) {
    // Non-blocking, because run accepts in a loop until the call reports that nobody is waiting.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return {-1, errno};
    // Allows binding while old connections of the port are still in TIME_WAIT, as can happen when
    // one listener follows another.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // Saved before close, which may overwrite errno.
        int err = errno;
        ::close(fd);
        return {-1, err};
    }
    return {fd, 0};
}

}  // namespace

OAuthListener::OAuthListener() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

OAuthListener::~OAuthListener() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

// The eventfd is never read, so it stays readable once written: an abort that comes before run has
// started still ends it at its first poll. The wait lasts until run has closed its sockets, so
// this must not be called from the thread that is inside run, nor for a listener whose run was
// never started.
void OAuthListener::abort() {
    std::uint64_t one = 1;
    if (wake_fd_ >= 0) [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
    std::unique_lock lock(mutex_);
    finished_cv_.wait(lock, [this] { return finished_; });
}

bool OAuthListener::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

bool OAuthListener::wait_finished(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return finished_cv_.wait_for(lock, timeout, [this] { return finished_; });
}

void OAuthListener::mark_finished() {
    // The flag changes under the mutex, so a waiter cannot check it and fall asleep between the
    // change and the notification.
    std::lock_guard lock(mutex_);
    finished_ = true;
    finished_cv_.notify_all();
}

void OAuthListener::run(int listen_fd, fw::AppHandle& app, OAuthListenerOptions options) {
    const auto end_of_life = Clock::now() + options.lifetime;
    std::vector<Connection> connections;
    std::vector<pollfd> fds;

    auto start_answer = [&](Connection& c, std::string_view answer) {
        c.state = Connection::State::Writing;
        c.out = answer;
        // Set once per answer and not extended by partial sends; a peer that has stopped taking
        // data is dropped when it passes.
        c.deadline = Clock::now() + kDrainTime;
    };

    // Answers a connection whose request is complete; true when it carried a token or a code with
    // this attempt's state. Any other callback is refused and the listener keeps the port.
    auto answer_request = [&](Connection& c) {
        Callback callback = parse_callback(c.in);
        // The check comes before the emit, so the app hears nothing of a callback with a missing
        // or wrong state. The event then goes out before the page is sent, and does not depend on
        // the browser staying to receive it.
        if (callback.kind != Callback::Kind::None && !(callback.state && same_secret(*callback.state, state_))) {
            start_answer(c, kRejectedPage);
            return false;
        }
        switch (callback.kind) {
            case Callback::Kind::Token: app.emit("oauth-token", Json(callback.payload)); break;
            case Callback::Kind::Code: app.emit("gitee-auth-code", Json(callback.payload)); break;
            case Callback::Kind::None: break;
        }
        start_answer(c, callback.kind == Callback::Kind::None ? kEmptyAnswer : kSuccessPage);
        return callback.kind != Callback::Kind::None;
    };

    bool aborted = false;
    while (!aborted) {
        auto now = Clock::now();
        if (now >= end_of_life) break;
        // After a callback was accepted the listening socket is gone, but the loop runs on until
        // the remaining connections have had their answers.
        if (listen_fd < 0 && connections.empty()) break;

        fds.clear();
        fds.push_back({wake_fd_, POLLIN, 0});
        bool polling_listener = listen_fd >= 0 && connections.size() < kMaxConnections;
        // poll ignores an entry of -1. The slot is filled even when no new peer is wanted, so that
        // connection i is always at index i + 2. Peers beyond the limit wait in the kernel's
        // queue.
        fds.push_back({polling_listener ? listen_fd : -1, POLLIN, 0});
        auto next_deadline = end_of_life;
        for (const auto& c : connections) {
            fds.push_back({c.fd, static_cast<short>(c.state == Connection::State::Writing ? POLLOUT : POLLIN), 0});
            next_deadline = std::min(next_deadline, c.deadline);
        }
        // The cast drops fractions of a millisecond, so one is added: with 0.4 ms left the wait is
        // 1 ms instead of 0, which would spin until the deadline.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_deadline - now).count() + 1;
        int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0)));
        if (ready < 0 && errno != EINTR) break;
        if (ready < 0) continue;
        if (fds[0].revents) {
            aborted = true;
            break;
        }

        bool close_listener = false;
        // Taken again because poll may have waited long; the deadlines below are compared with
        // this time.
        now = Clock::now();
        for (std::size_t i = 0; i < connections.size(); ++i) {
            Connection& c = connections[i];
            short revents = fds[i + 2].revents;
            switch (c.state) {
                case Connection::State::Reading: {
                    bool complete = false;
                    if (revents) {
                        char buffer[kMaxRequestBytes];
                        // While reading, fewer than kMaxRequestBytes are stored, so the length
                        // asked for is never 0 and a result of 0 can only mean that the peer has
                        // closed its side.
                        ssize_t n = ::recv(c.fd, buffer, kMaxRequestBytes - c.in.size(), 0);
                        if (n > 0) {
                            c.in.append(buffer, static_cast<std::size_t>(n));
                            complete = c.in.size() >= kMaxRequestBytes || c.in.find('\n') != std::string::npos;
                        } else if (n == 0) {
                            complete = true;
                        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                            close_fd(c.fd);
                            break;
                        }
                    }
                    // A slow peer is answered from whatever has arrived, not just dropped.
                    if (!complete && now >= c.deadline) complete = true;
                    if (complete && answer_request(c)) close_listener = true;
                    // Still reading, so wait for the next poll. Otherwise the answer is tried at
                    // once without waiting for POLLOUT; a full buffer just gives EAGAIN and the
                    // next pass goes on.
                    if (c.state != Connection::State::Writing) break;
                    [[fallthrough]];
                }
                case Connection::State::Writing: {
                    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it
                    // SIGPIPE could end the whole process.
                    ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                    if (n >= 0) {
                        c.out.remove_prefix(static_cast<std::size_t>(n));
                        if (c.out.empty()) {
                            ::shutdown(c.fd, SHUT_WR);
                            // The sending side is now shut, which tells the browser the page is
                            // complete, while the receiving side stays open for the drain.
                            c.state = Connection::State::Draining;
                            c.deadline = now + kDrainTime;
                        }
                    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                        close_fd(c.fd);
                    } else if (now >= c.deadline) {
                        close_fd(c.fd);
                    }
                    break;
                }
                case Connection::State::Draining: {
                    if (revents) {
                        char buffer[4096];
                        ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
                        if (n > 0) c.drained += static_cast<std::size_t>(n);
                        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || c.drained > kMaxDrainBytes) {
                            close_fd(c.fd);
                            break;
                        }
                    }
                    if (now >= c.deadline) close_fd(c.fd);
                    break;
                }
            }
        }

        if (close_listener) {
            close_fd(listen_fd);
            // Whoever else is still connected gets the empty answer; no second callback is taken.
            for (auto& c : connections) {
                // Entries closed in this pass are still in the list, hence the fd check. The
                // answers set here go out on the next pass.
                if (c.fd >= 0 && c.state == Connection::State::Reading) start_answer(c, kEmptyAnswer);
            }
        }
        connections.erase(std::remove_if(connections.begin(), connections.end(), [](const Connection& c) { return c.fd < 0; }),
                          connections.end());

        // Accepting comes after the connection loop and the erase, because new entries have no
        // slot in `fds` yet. listen_fd is tested again since it may have been closed in this pass.
        if (polling_listener && listen_fd >= 0 && fds[1].revents) {
            while (connections.size() < kMaxConnections) {
                int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd >= 0) {
                    connections.push_back({Connection::State::Reading, fd, {}, {}, 0, Clock::now() + options.read_timeout});
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                // A peer that gave up before it was accepted is no failure of the listener.
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
                // Any other error ends accepting for good; connections already open are still
                // served before the loop stops.
                close_fd(listen_fd);
                break;
            }
        }
    }

    close_fd(listen_fd);
    for (auto& c : connections) close_fd(c.fd);
    // Must stay last: abort returns on this flag, and its caller then binds the same port.
    mark_finished();
}

CommandResult start_oauth_server_with(OAuthServerState& state, fw::AppHandle& app, const OAuthListenerOptions& options) {
    std::shared_ptr<OAuthListener> previous;
    {
        std::lock_guard lock(state.mutex);
        previous = std::move(state.listener);
    }
    // Done outside the lock, since the wait may take a while and other callers need the mutex.
    if (previous) previous->abort();

    BindResult bound = bind_listener(options.port);
    if (bound.fd < 0) {
        // One more try after a short pause, in case the port is just being released; this blocks
        // the calling thread.
        std::this_thread::sleep_for(kSecondBindDelay);
        bound = bind_listener(options.port);
    }
    if (bound.fd < 0) {
        return unexpected("启动本地授权服务失败(端口 " + std::to_string(options.port) + " 被占用): " + errno_text(bound.error));
    }

    // Asks the socket for its real port: with options.port at 0 the system picks one, and the
    // caller needs that number.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(bound.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        int err = errno;
        ::close(bound.fd);
        return unexpected(errno_text(err));
    }
    std::uint16_t port = ntohs(local.sin_port);

    auto state_text = random_state();
    if (!state_text) {
        ::close(bound.fd);
        return unexpected(std::string("启动本地授权服务失败: 无法生成随机 state"));
    }
    auto listener = std::make_shared<OAuthListener>();
    // Set before the task starts, because run reads it without a lock.
    listener->state_ = *state_text;
    // The captured pointer keeps the listener and its eventfd alive until run returns, even if the
    // shared state drops it. The socket now belongs to run. `app` is held by reference and must
    // outlive the task.
    fw::runtime::spawn([listener, fd = bound.fd, &app, options] { listener->run(fd, app, options); });

    {
        std::lock_guard lock(state.mutex);
        previous = std::exchange(state.listener, listener);
    }
    // Only a listener started by an overlapping call can be here; it must not run on unrecorded.
    if (previous) previous->abort();
    return OrderedJson{{"port", port}, {"state", *state_text}};
}

CommandResult start_oauth_server(OAuthServerState& state, fw::AppHandle& app) {
    return start_oauth_server_with(state, app, OAuthListenerOptions{});
}

}  // namespace veko
