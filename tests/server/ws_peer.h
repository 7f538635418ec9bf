/*
 * Frames pass through two stores: buffer_ holds raw bytes not yet cut into frames, and kept_ holds
 * parsed JSON objects no caller has taken. next() removes one object by type and leaves the rest
 * in arrival order, while drain() empties the store and reports types only. A failed connect,
 * upgrade or send throws, whereas a read that times out or meets the end of the connection yields
 * an empty result.
 */
#pragma once
// A bare WebSocket client for the devserver tests: the upgrade, masked text frames out, text frames
// in. Just enough to stand in for one signed-in program.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace veko::servertest {

class WsPeer {
public:
    WsPeer(std::uint16_t port, const std::string& token, const std::string& client_id = "test") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
        std::string request = "GET /websocket?clientId=" + client_id + "&Token=" + token +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        write_all(request);
        std::string head;
        char c;
        // Reading one byte at a time stops exactly after the blank line, so frames sent right
        // behind the reply stay in the socket for read_frame().
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!wait_readable(std::chrono::seconds(5)) || ::recv(fd_, &c, 1, 0) != 1) throw std::runtime_error("upgrade");
            head += c;
        }
        // rfind with position 0 is a starts-with test. The exception carries the head, so a
        // refused upgrade shows the server's answer.
        if (head.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("upgrade refused: " + head);
    }
    ~WsPeer() { close(); }
    WsPeer(const WsPeer&) = delete;
    WsPeer& operator=(const WsPeer&) = delete;

    // Lets a test drop the connection early, without sending a close frame. Resetting fd_ makes a
    // second call, such as the destructor's, do nothing.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    void send(const nlohmann::json& frame) {
        std::string payload = frame.dump();
        std::string out;
        out += static_cast<char>(0x81);
        // The mask bit shares a byte with the length; 126 there means two length bytes follow,
        // high byte first. A payload of 200 bytes gives FE 00 C8.
        if (payload.size() < 126) {
            out += static_cast<char>(0x80 | payload.size());
        } else {
            out += static_cast<char>(0x80 | 126);
            out += static_cast<char>((payload.size() >> 8) & 0xff);
            out += static_cast<char>(payload.size() & 0xff);
        }
        const char mask[4] = {0x12, 0x34, 0x56, 0x78};
        out.append(mask, 4);
        for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
        write_all(out);
    }

    // The next pushed frame whose type is `type` (others are kept for later), within `timeout`.
    std::optional<nlohmann::json> next(const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Kept frames are searched before the clock is checked, so one that already arrived is
            // found even with a zero timeout. The oldest match wins, and a newly read frame is
            // found on the next pass.
            for (auto it = kept_.begin(); it != kept_.end(); ++it) {
                if (it->value("type", "") == type) {
                    auto found = *it;
                    // Copied out first, because erase() invalidates the iterator.
                    kept_.erase(it);
                    return found;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            // The remaining time is recomputed on each pass, so frames of other types do not
            // restart the full timeout.
            auto text = read_frame(left);
            if (!text) return std::nullopt;
            // With exceptions off, malformed text parses to a discarded value, which is not an
            // object and is dropped below.
            auto frame = nlohmann::json::parse(*text, nullptr, false);
            if (frame.is_object()) kept_.push_back(std::move(frame));
        }
    }

    // Types of everything pushed within `wait` (and kept so far), in order; friends and fellow
    // members coming and going ("online", "offline") are left out, as they happen around any test.
    std::vector<std::string> drain(std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
        // `wait` starts anew for each frame, so draining ends after a quiet spell of that length,
        // not at a fixed time. With 300 ms, frames arriving every 200 ms keep it going.
        while (auto text = read_frame(wait)) {
            auto frame = nlohmann::json::parse(*text, nullptr, false);
            if (frame.is_object()) kept_.push_back(std::move(frame));
        }
        std::vector<std::string> types;
        for (const auto& f : kept_) {
            const std::string type = f.value("type", "");
            if (type != "online" && type != "offline") types.push_back(type);
        }
        // The skipped "online" and "offline" frames go too, so a later next() cannot find them.
        kept_.clear();
        return types;
    }

private:
    bool wait_readable(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        // A connection closed by the server also counts as readable; the recv() that follows then
        // reports the end.
        return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
    }
    void write_all(const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            auto n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            // A send to a closed connection ends up here, as MSG_NOSIGNAL suppresses SIGPIPE.
            if (n <= 0) throw std::runtime_error("send");
            sent += static_cast<std::size_t>(n);
        }
    }
    bool read_exact(std::string& out, std::size_t n, std::chrono::milliseconds timeout) {
        // Bytes beyond the `n` asked for stay in buffer_ for the next call. On failure `out` is
        // untouched and what has arrived remains buffered.
        while (buffer_.size() < n) {
            if (!wait_readable(timeout)) return false;
            char chunk[4096];
            auto got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
        out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return true;
    }
    // Returns the payload of the next text frame. Others, close frames included, are read in full
    // and skipped to keep the stream aligned; after a close frame the result turns empty once the
    // socket ends or goes quiet.
    std::optional<std::string> read_frame(std::chrono::milliseconds timeout) {
        for (;;) {
            std::string head;
            if (!read_exact(head, 2, timeout)) return std::nullopt;
            std::uint64_t len = static_cast<unsigned char>(head[1]) & 0x7f;
            std::string ext;
            if (len == 126) {
                if (!read_exact(ext, 2, timeout)) return std::nullopt;
                // The bytes 01 2C give 300. The casts matter where char is signed: a byte of 0x80
                // or more would otherwise extend its sign over the higher bits.
                len = (static_cast<unsigned char>(ext[0]) << 8) | static_cast<unsigned char>(ext[1]);
            } else if (len == 127) {
                if (!read_exact(ext, 8, timeout)) return std::nullopt;
                len = 0;
                for (char b : ext) len = (len << 8) | static_cast<unsigned char>(b);
            }
            std::string payload;
            if (!read_exact(payload, len, timeout)) return std::nullopt;
            // The low four bits are the opcode, and 1 is text.
            if ((head[0] & 0x0f) == 1) return payload;
        }
    }

    int fd_ = -1;
    std::string buffer_;
    std::vector<nlohmann::json> kept_;
};

}  // namespace veko::servertest
