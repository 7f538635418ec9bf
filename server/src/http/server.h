#pragma once
// The HTTP/1.1 listener: accepts connections on a few I/O threads, reads requests (keep-alive and
// pipelined requests are answered in order), runs the handler on a separate worker pool so that a
// slow database call never stalls the network side, and writes the answers.

#include "http/message.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace veko::devserver::http {

// Looks at a request's head (no body yet): a file path to stream the body into instead of
// memory, or nullopt. A spooled body has no size limit.
using BodySpooler = std::function<std::optional<std::string>(const Request& head)>;

struct ServerOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0 picks a free port
    unsigned io_threads = 2;
    unsigned worker_threads = 4;
    std::size_t body_limit = 8 * 1024 * 1024;
    std::size_t header_limit = 64 * 1024;
    std::chrono::milliseconds idle_timeout{60000};
    // Takes over a connection whose request asks to switch to WebSocket: the request, the socket's
    // descriptor (the handler's from then on) and any bytes read past the request. Unset: such
    // requests are answered like any other.
    std::function<void(Request request, int socket, std::string buffered)> upgrade;
    BodySpooler spool_body;
};

// Answers for requests the server could not read: built by the owner so that they carry the same
// envelope as every other answer.
struct ErrorResponder {
    std::function<Response(int status, const std::string& message)> respond;
};

class Server {
public:
    Server(ServerOptions options, Handler handler, ErrorResponder errors);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; throws std::runtime_error when that fails. Returns the bound port.
    std::uint16_t listen();
    // Serves until stop() or SIGINT/SIGTERM; returns once every thread has ended.
    void run();
    // Thread-safe.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace veko::devserver::http
