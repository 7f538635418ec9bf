/*
 * An accept thread hands each connection to a worker thread, which reads one request, records it,
 * asks the handler for a reply and writes that out. The recorded requests, the gate and the flags
 * are shared between the workers and the test under one mutex. The handler runs on the worker
 * threads without that mutex, so calls to it can overlap when requests do.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (free port) for the fetch tests: each reply names its
// status and headers, and its body goes out in chunks; a chunk may wait until the test opens the
// gate, so a test can look at a transfer in the middle. One connection per request.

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
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace veko::testsupport {

// The target is kept as it stood in the request line. When a header is repeated, the last value
// stays.
struct PeerRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

struct PeerReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> chunks;
    // The body waits before chunk `gate_before` until open_gate().
    int gate_before = -1;
    // false: the chunks go out as one body with its Content-Length.
    bool chunked = true;
};

class HttpPeer {
public:
    using Handler = std::function<PeerReply(const PeerRequest&)>;

    explicit HttpPeer(Handler handler) : handler_(std::move(handler)) {
        std::uint16_t port = 0;
        listener_ = listen_on_loopback(16, port);
        port_ = port;
        // Started last, because the loop uses listener_ as soon as it runs.
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    ~HttpPeer() {
        {
            // The lock is released before the joins below, since the workers need it to finish.
            // Opening the gate frees those that wait before a chunk.
            std::lock_guard lock(mutex_);
            stopping_ = true;
            gate_open_ = true;
        }
        cv_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        // The accept thread is the one that adds workers, so it is joined first; after that the
        // list can be walked without the lock.
        accept_thread_.join();
        for (auto& t : workers_) t.join();
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // Returns a copy, so the caller can look through it while workers add more.
    std::vector<PeerRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // The gate does not close again: replies that reach their gated chunk later go straight on.
    void open_gate() {
        std::lock_guard lock(mutex_);
        gate_open_ = true;
        cv_.notify_all();
    }

    // Whether the peer saw the client go away during a body.
    bool client_left() const {
        std::lock_guard lock(mutex_);
        return client_left_;
    }

private:
    void accept_loop() {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // Shutting down the listener in the destructor makes accept fail, which ends the loop.
            if (fd < 0) return;
            // The stop check and the new worker share one lock, so a connection accepted once
            // stopping has begun is closed instead of served.
            std::lock_guard lock(mutex_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string data;
        char buf[8192];
        std::size_t head_end;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            auto n = ::recv(fd, buf, sizeof buf, 0);
            // A client that leaves before its headers are complete is not recorded and does not
            // set client_left_.
            if (n <= 0) return (void)::close(fd);
            data.append(buf, static_cast<std::size_t>(n));
        }
        PeerRequest req;
        std::string head = data.substr(0, head_end);
        auto line_end = head.find("\r\n");
        auto first = head.substr(0, line_end);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target starts at 4 and is 6 - 3
        // - 1 = 2 characters long.
        auto sp1 = first.find(' '), sp2 = first.rfind(' ');
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            auto end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            auto line = head.substr(pos, end - pos);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                auto name = line.substr(0, colon);
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
                auto value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                req.headers[name] = value;
            }
            pos = end + 2;
        }
        // The reads above may already have brought part of the body; it starts after the four
        // characters of the blank line. The loop below fetches the rest up to Content-Length, and
        // without that header nothing more is read.
        req.body = data.substr(head_end + 4);
        std::size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
        while (req.body.size() < want) {
            auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.body.append(buf, static_cast<std::size_t>(n));
        }
        {
            // Recorded before the reply is made, so a test can see the request while its body
            // still waits at the gate.
            std::lock_guard lock(mutex_);
            requests_.push_back(req);
        }
        PeerReply reply = handler_(req);
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Status " + std::to_string(reply.status) + "\r\n";
        for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
        // A reply without chunks takes the chunked path whatever the flag says, and its body is
        // then just the end marker.
        if (!reply.chunks.empty() && !reply.chunked) {
            std::string body;
            for (const auto& c : reply.chunks) body += c;
            out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            send_all(fd, out);
            ::close(fd);
            return;
        }
        out += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        bool ok = send_all(fd, out);
        for (std::size_t i = 0; ok && i < reply.chunks.size(); ++i) {
            if (static_cast<int>(i) == reply.gate_before) {
                std::unique_lock lock(mutex_);
                // Waiting releases the mutex, so open_gate and the other workers can go on.
                cv_.wait(lock, [this] { return gate_open_; });
            }
            // Chunk sizes are written in hexadecimal: 26 bytes give "1a".
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", reply.chunks[i].size());
            ok = send_all(fd, size + reply.chunks[i] + "\r\n");
        }
        // A chunk of size 0 ends the body. It is left out after a failed send, which is taken as
        // the client having left.
        if (ok) ok = send_all(fd, "0\r\n\r\n");
        if (!ok) {
            std::lock_guard lock(mutex_);
            client_left_ = true;
        }
        ::close(fd);
    }

    static bool send_all(int fd, const std::string& s) {
        std::size_t sent = 0;
        while (sent < s.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
            // connection into an error return; a SIGPIPE would end the whole test process.
            auto n = ::send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::thread accept_thread_;
    std::vector<std::thread> workers_;
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<PeerRequest> requests_;
    bool stopping_ = false;
    bool gate_open_ = false;
    bool client_left_ = false;
};

}  // namespace veko::testsupport
