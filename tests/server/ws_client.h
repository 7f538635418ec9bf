/*
 * Received bytes collect in one buffer: fill() appends what the socket delivers, take() cuts whole
 * frames off the front, and next() alternates the two until a frame is complete or the time is up.
 * wait_closed() runs on next(), so frames it passes over are consumed. The constructor reads the
 * handshake reply through the same buffer, so ok() must be checked before frames are sent or
 * awaited. Failures show in return values, not exceptions.
 */
#pragma once
// A minimal WebSocket client over a plain socket, for what the devserver does with connections:
// the opening handshake, masked text frames out, and frames in until the server closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace veko::servertest {

class WsClient {
public:
    struct Frame {
        int opcode = 0;  // 1 text, 2 binary, 8 close
        std::string payload;
    };

    // Connects to 127.0.0.1:`port` and asks for `target`; ok() says whether the server switched.
    WsClient(std::uint16_t port, const std::string& target) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect leaves ok() false and the status line empty; the destructor still
        // closes the descriptor.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        send_all("GET " + target +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        // The reply head may arrive in pieces, and each piece gets its own five seconds.
        while (buffer_.find("\r\n\r\n") == std::string::npos) {
            if (!fill(std::chrono::seconds(5))) return;
        }
        auto end = buffer_.find("\r\n\r\n");
        status_line_ = buffer_.substr(0, buffer_.find("\r\n"));
        // Only the head is dropped. Whatever followed the blank line is already frame data and
        // stays for the first next().
        buffer_.erase(0, end + 4);
        ok_ = status_line_.find(" 101 ") != std::string::npos;
    }
    ~WsClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The object owns the descriptor, so a copy would close it a second time.
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    bool ok() const { return ok_; }
    const std::string& status_line() const { return status_line_; }

    bool send_text(const std::string& text) {
        std::string frame;
        // FIN bit plus opcode 1: the whole text goes out as a single frame.
        frame += static_cast<char>(0x81);
        // The second byte carries the mask bit and a length up to 125; 126 and 127 announce a
        // two-byte or eight-byte big-endian length instead. A text of 60000 bytes (0xEA60) gives
        // FE EA 60.
        if (text.size() < 126) {
            frame += static_cast<char>(0x80 | text.size());
        } else if (text.size() < 65536) {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(text.size() >> 8);
            frame += static_cast<char>(text.size() & 0xFF);
        } else {
            frame += static_cast<char>(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((text.size() >> shift) & 0xFF);
        }
        // The protocol requires clients to mask their payload. The key travels in the frame, so a
        // fixed one serves, and 'x' (0x78) at index 0 becomes 0x6A.
        const char mask[4] = {0x12, 0x34, 0x56, 0x78};
        frame.append(mask, 4);
        for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
        return send_all(frame);
    }

    // The next frame, or nullopt when the connection ended (or nothing came within `wait`).
    std::optional<Frame> next(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            // Buffered frames come first: one read can bring several, and polling a silent socket
            // would delay those already here.
            if (auto frame = take()) return frame;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !fill(left)) return std::nullopt;
        }
    }

    // Reads until the server ends the connection; the text frames seen on the way. False when it
    // was still open after `wait`.
    bool wait_closed(std::chrono::milliseconds wait, std::string* texts = nullptr) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            auto frame = next(left);
            // next() gives nothing both on a timeout and on a lost connection; closed_ tells them
            // apart.
            if (!frame) return closed_;
            // A close frame counts as the end even while the socket itself is still open.
            if (frame->opcode == 8) return true;
            if (texts && frame->opcode == 1) *texts += frame->payload + "\n";
        }
    }

private:
    bool send_all(const std::string& data) {
        for (std::size_t done = 0; done < data.size();) {
            // MSG_NOSIGNAL makes writing to a closed connection return an error instead of raising
            // SIGPIPE, which would by default kill the test process.
            ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool fill(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        // A timeout returns false without touching closed_, unlike the end of the stream below.
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    std::optional<Frame> take() {
        if (buffer_.size() < 2) return std::nullopt;
        auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buffer_[i]); };
        // `at` is the header size: 2, 4 or 10 bytes depending on the length form.
        std::size_t length = byte(1) & 0x7F, at = 2;
        if (length == 126) {
            if (buffer_.size() < 4) return std::nullopt;
            length = (byte(2) << 8) | byte(3);
            at = 4;
        } else if (length == 127) {
            if (buffer_.size() < 10) return std::nullopt;
            length = 0;
            for (int i = 2; i < 10; ++i) length = (length << 8) | byte(i);
            at = 10;
        }
        // Nothing is consumed until the whole frame is here, so a partial one is parsed again from
        // its start after the next fill().
        if (buffer_.size() < at + length) return std::nullopt;
        Frame frame{byte(0) & 0x0F, buffer_.substr(at, length)};
        buffer_.erase(0, at + length);
        return frame;
    }

    int fd_ = -1;
    bool ok_ = false;
    bool closed_ = false;
    std::string status_line_;
    std::string buffer_;
};

}  // namespace veko::servertest
