/*
 * Lets a test play the server side of HTTP with a callback. The constructor listens and starts the
 * acceptor thread; for each connection a worker turns bytes into a ScriptedRequest, passes it to
 * the handler and acts on the ScriptedReply it gets back. A connection serves its requests one
 * after another, while separate connections run in parallel. Tests read the recorded requests as
 * copies taken under the mutex, so they can look while the server is still running.
 */
#pragma once
// A plain HTTP/1.1 peer on 127.0.0.1 (free port) whose replies a test scripts: for the client's
// handling of replies that a well-behaved server never sends (an HTML body, a 500 status with a
// good envelope, a reply that never comes). Keeps connections alive, records every request.
// Header-only, so only the tests that use it compile it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veko::testsupport {

struct ScriptedRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // without "?"; empty when none
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    int connection = 0;  // 1 for the first accepted connection, and so on
};

// Tells the worker what to do after the handler returns. Respond sends the reply and keeps the
// connection for the next request, Stall sends nothing and holds the connection until the server
// is destroyed, and Close drops it without a reply. Status, body and extra_headers matter only for
// Respond.
struct ScriptedReply {
    enum class Action { Respond, Stall, Close };
    int status = 200;
    std::string body;
    Action action = Action::Respond;
    std::string extra_headers;  // whole "Name: value\r\n" lines

    static ScriptedReply json(std::string body, int status = 200) { return {status, std::move(body), Action::Respond}; }
    static ScriptedReply stall() { return {0, {}, Action::Stall}; }
    static ScriptedReply close() { return {0, {}, Action::Close}; }
};

class ScriptedHttpServer {
public:
    using Handler = std::function<ScriptedReply(const ScriptedRequest&)>;

    // Returns with the port already listening, so a client can connect at once; throws
    // std::runtime_error when the socket cannot be set up.
    explicit ScriptedHttpServer(Handler handler);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<ScriptedRequest> requests() const;
    std::vector<ScriptedRequest> requests_to(const std::string& path) const;
    int connections() const;

private:
    void accept_loop();
    void serve(int fd, int connection);

    // Called from the worker threads without the mutex held. It may therefore call requests()
    // itself, but must cope with parallel calls when the client opens several connections.
    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    // Holds a descriptor from its accept until its worker closes it, so the destructor can reach
    // connections that are blocked in recv.
    std::vector<int> open_fds_;
    std::vector<ScriptedRequest> requests_;
    int connections_ = 0;
    // Finished threads stay here until the destructor joins them. Only accept_loop appends, so the
    // list no longer changes once the acceptor has been joined.
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

namespace scripted_detail {

inline std::string lower(std::string s) {
    // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
    // char can hold for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Reads until `buffer` holds `n` bytes; false when the peer went away.
inline bool read_at_least(int fd, std::string& buffer, std::size_t n) {
    char chunk[16384];
    while (buffer.size() < n) {
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
}

inline bool read_head(int fd, std::string& buffer, std::size_t& head_end) {
    char chunk[16384];
    // On success head_end is the index of the blank line's terminator, so the head is the bytes
    // before it and any body starts 4 bytes later.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
}

inline void send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace scripted_detail

inline ScriptedHttpServer::ScriptedHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("scripted server: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because accept_loop uses the listening descriptor as soon as it runs.
    acceptor_ = std::thread([this] { accept_loop(); });
}

inline ScriptedHttpServer::~ScriptedHttpServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    stop_cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The acceptor goes first, as it could otherwise add a worker while the loop below walks the
    // list. The mutex must be free by now, since both kinds of thread take it on their way out.
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
    ::close(listen_fd_);
}

inline void ScriptedHttpServer::accept_loop() {
    for (;;) {
        pollfd p{listen_fd_, POLLIN, 0};
        // Waits without the lock, and for 50 ms at most, so the stop flag is looked at regularly
        // even when nobody connects.
        int ready = ::poll(&p, 1, 50);
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (ready <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        open_fds_.push_back(fd);
        int connection = ++connections_;
        workers_.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
}

inline void ScriptedHttpServer::serve(int fd, int connection) {
    // Lives as long as the connection, not the request: bytes received beyond one request are the
    // start of the next.
    std::string buffer;
    for (;;) {
        std::size_t head_end = 0;
        if (!scripted_detail::read_head(fd, buffer, head_end)) break;
        ScriptedRequest request;
        request.connection = connection;
        std::string head = buffer.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        std::string request_line = head.substr(0, line_end);
        auto sp1 = request_line.find(' ');
        auto sp2 = request_line.rfind(' ');
        request.method = request_line.substr(0, sp1);
        std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        auto q = target.find('?');
        request.path = target.substr(0, q);
        if (q != std::string::npos) request.query = target.substr(q + 1);
        // With the head "GET / HTTP/1.1\r\nHost: a", line_end is 14 and pos starts at 16. The last
        // line has no CRLF, so end becomes the head's size, 23; headers["host"] is set to "a", and
        // pos 25 ends the loop. Lines without a colon are skipped, and a repeated name keeps its
        // last value.
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            std::size_t end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            std::string line = head.substr(pos, end - pos);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                request.headers[scripted_detail::lower(line.substr(0, colon))] = value;
            }
            pos = end + 2;
        }
        // Stays 0 without a Content-Length header, so such a request gets an empty body.
        std::size_t length = 0;
        if (auto it = request.headers.find("content-length"); it != request.headers.end())
            length = std::stoul(it->second);
        buffer.erase(0, head_end + 4);
        if (!scripted_detail::read_at_least(fd, buffer, length)) break;
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);

        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        ScriptedReply reply = handler_(request);
        if (reply.action == ScriptedReply::Action::Close) break;
        if (reply.action == ScriptedReply::Action::Stall) {
            std::unique_lock lock(mutex_);
            // The wait releases the mutex while it sleeps, so other connections go on working
            // during a stall. The flag is set under the same mutex, so the wake-up cannot be
            // missed.
            stop_cv_.wait(lock, [this] { return stopping_; });
            break;
        }
        // The extra lines bring their own line ends and go in unchanged. Content-Length is written
        // even for an empty body, as the client needs it to find the end of a reply on a
        // connection that stays open.
        scripted_detail::send_all(fd, "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\nContent-Type: application/json\r\n" + reply.extra_headers +
                         "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body);
    }
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
}

inline std::vector<ScriptedRequest> ScriptedHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

inline std::vector<ScriptedRequest> ScriptedHttpServer::requests_to(const std::string& path) const {
    std::vector<ScriptedRequest> out;
    // Takes no lock of its own: requests() locks the mutex, which is not recursive, and the loop
    // then runs over a copy.
    for (auto& r : requests())
        if (r.path == path) out.push_back(r);
    return out;
}

inline int ScriptedHttpServer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

}  // namespace veko::testsupport
