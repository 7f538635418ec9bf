/*
 * Accepts loopback TCP connections and answers each HTTP request as the test's handler decides.
 * One thread runs accept_loop, which starts a worker thread per connection; the worker runs serve,
 * which cuts requests out of the byte stream, records them, calls the handler and then replies,
 * stalls or closes. One mutex guards the stop flag, the open descriptors, the recorded requests
 * and the connection count. Destruction sets the flag and shuts the sockets down before it joins
 * the acceptor and then the workers, so no thread outlives the object.
 */
#include "support/scripted_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace veko::testsupport {
namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Reads until `buffer` holds `n` bytes; false when the peer went away.
bool read_at_least(int fd, std::string& buffer, std::size_t n) {
    char chunk[16384];
    // Returns without touching the socket when an earlier recv already brought the body, or when n
    // is 0. The buffer may end up with more than n bytes; the surplus belongs to the next request.
    while (buffer.size() < n) {
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
}

bool read_head(int fd, std::string& buffer, std::size_t& head_end) {
    char chunk[16384];
    // Searches before it receives, since the previous round may have left a complete head in the
    // buffer. A terminator split over two recv calls is still found, because the whole buffer is
    // searched again.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
}

void send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a vanished peer
        // an error return here instead of a SIGPIPE, which by default ends the process.
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

ScriptedHttpServer::ScriptedHttpServer(Handler handler) : handler_(std::move(handler)) {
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
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Wakes workers blocked in recv. The descriptors stay open here because each worker closes
        // its own at the end of serve.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    stop_cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
    ::close(listen_fd_);
}

void ScriptedHttpServer::accept_loop() {
    for (;;) {
        pollfd p{listen_fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, 50);
        std::lock_guard lock(mutex_);
        // Tested under the lock that also covers the registration below: a connection is either in
        // open_fds_ before the destructor walks it, or never accepted.
        if (stopping_) return;
        if (ready <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        open_fds_.push_back(fd);
        int connection = ++connections_;
        workers_.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
}

void ScriptedHttpServer::serve(int fd, int connection) {
    std::string buffer;
    for (;;) {
        std::size_t head_end = 0;
        if (!read_head(fd, buffer, head_end)) break;
        ScriptedRequest request;
        request.connection = connection;
        std::string head = buffer.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        std::string request_line = head.substr(0, line_end);
        auto sp1 = request_line.find(' ');
        auto sp2 = request_line.rfind(' ');
        request.method = request_line.substr(0, sp1);
        // For "POST /a?x=1 HTTP/1.1" the spaces are at 4 and 11, so the target is the 6 characters
        // "/a?x=1", split into path "/a" and query "x=1".
        std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        auto q = target.find('?');
        request.path = target.substr(0, q);
        if (q != std::string::npos) request.query = target.substr(q + 1);
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            std::size_t end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            std::string line = head.substr(pos, end - pos);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                request.headers[lower(line.substr(0, colon))] = value;
            }
            pos = end + 2;
        }
        std::size_t length = 0;
        if (auto it = request.headers.find("content-length"); it != request.headers.end())
            length = std::stoul(it->second);
        buffer.erase(0, head_end + 4);
        if (!read_at_least(fd, buffer, length)) break;
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);

        {
            std::lock_guard lock(mutex_);
            // Recorded before the handler runs, so a test can also see requests whose reply stalls
            // or never comes.
            requests_.push_back(request);
        }
        ScriptedReply reply = handler_(request);
        if (reply.action == ScriptedReply::Action::Close) break;
        if (reply.action == ScriptedReply::Action::Stall) {
            std::unique_lock lock(mutex_);
            stop_cv_.wait(lock, [this] { return stopping_; });
            break;
        }
        send_all(fd, "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\nContent-Type: application/json\r\n" +
                         "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body);
    }
    std::lock_guard lock(mutex_);
    // Removal and close share one lock; otherwise the destructor could shut down a descriptor
    // number that the system had already given to something else.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
}

std::vector<ScriptedRequest> ScriptedHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<ScriptedRequest> ScriptedHttpServer::requests_to(const std::string& path) const {
    std::vector<ScriptedRequest> out;
    for (auto& r : requests())
        if (r.path == path) out.push_back(r);
    return out;
}

int ScriptedHttpServer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

}  // namespace veko::testsupport
