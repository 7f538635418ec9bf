#pragma once
// One WebSocket connection (RFC 6455, ws and wss) as the client's tasks see it: blocking calls on
// a connection whose input and output run on the network thread. The library behind it stays in
// transport.cpp.
//
// wss verifies the server's certificate against the system's trusted authorities (OpenSSL's
// default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and its host name, and sends the host
// name as SNI (not for an IP address, which SNI cannot carry).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "websocket/url.h"

namespace veko::websocket {

struct Frame {
    enum class Kind {
        Text,
        Binary,
        Close,  // the peer's close frame (answered inside)
        Error,  // a read error; `data` is its text
        Ended,  // the connection had already been closed from our side
    };
    Kind kind = Kind::Ended;
    std::string data;
};

class Transport {
public:
    virtual ~Transport() = default;

    // Writes text frames in order, each one written and flushed before the next; stops at the
    // first failure and returns its text. One writer at a time.
    virtual std::optional<std::string> write_texts(std::vector<std::string> texts) = 0;
    // The closing handshake from our side: a close frame without status code or reason, then the
    // peer's answer for at most a few seconds. The error text on failure.
    virtual std::optional<std::string> close() = 0;
    // The next data or close frame; pings are answered on the way. One reader at a time. Frames
    // are read ahead of the reader, at most a few dozen.
    virtual Frame read() = 0;
    // Ends the connection at once: pending calls return, the socket closes. Any thread, any number
    // of times.
    virtual void shutdown() = 0;
    // shutdown() after `delay`, unless the connection has ended by then.
    virtual void shutdown_after(std::chrono::milliseconds delay) = 0;
};

// A connection attempt in progress.
class Attempt {
public:
    virtual ~Attempt() = default;
    // Makes the attempt fail soon with "Operation canceled". Any thread.
    virtual void cancel() = 0;
};

// How long a connection attempt may take from the name lookup to the end of the opening
// handshake.
inline constexpr std::chrono::milliseconds kConnectTimeout{10000};

// Resolves, connects, runs TLS for wss and the opening handshake with the library's standard
// request headers, all within `limit` ("connection timed out: …" past it). `started` receives the attempt before the
// first wait, so that another thread can cancel it. The error is the library's text ("Connection
// refused", "certificate verify failed (SSL routines)", "HTTP error: 401 Unauthorized", …).
Result<std::shared_ptr<Transport>, std::string> connect(const Endpoint& endpoint,
                                                        const std::function<void(std::shared_ptr<Attempt>)>& started,
                                                        std::chrono::milliseconds limit = kConnectTimeout);

}  // namespace veko::websocket
