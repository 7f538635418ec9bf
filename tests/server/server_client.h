/*
 * Runs HTTP exchanges with the devserver under test and hands back what it answered. Client sends
 * everything through one libcurl handle: send rebuilds the request from the stored address,
 * credential and token, and returns a Reply whose helpers parse the JSON envelope on demand. A
 * successful sign_in stores the token, so later calls of that client carry it. RawConnection
 * writes bytes as given and keeps what it reads past one response for the next read, so pipelined
 * answers come out in order. Transport failures while sending throw, which stops a test before it
 * checks an empty reply.
 */
#pragma once
// A small HTTP client for the devserver tests: libcurl for ordinary exchanges, a raw socket for
// what libcurl will not send (pipelined requests, broken request lines).

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veko::servertest {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Base64 of "veko_pc:veko_pc_secret": the client credential the devserver accepts by default.
inline const std::string kDefaultCredential = "dmHzp75aVbb9YPksV4PdU9KsF2UsdQ==";

struct Reply {
    long status = 0;
    std::string body;
    std::vector<std::string> header_lines;  // as received, without line ends
    // The value of the first header of that name (compared without case), or "".
    std::string header(std::string_view name) const {
        // The first colon must stand right after the name: for "Location" at index 8. The status
        // line has no colon, so find gives npos and the line is passed over like any other
        // mismatch.
        for (const auto& line : header_lines) {
            auto colon = line.find(':');
            if (colon != name.size()) continue;
            bool same = true;
            // tolower is undefined for negative values other than EOF, so bytes from 0x80 up go
            // through unsigned char first.
            for (std::size_t i = 0; i < colon && same; ++i)
                same = std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(name[i]));
            if (!same) continue;
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            return value;
        }
        return {};
    }
    // The envelope, members in the order the server wrote them.
    OrderedJson envelope() const { return OrderedJson::parse(body); }
    // The code inside the envelope, separate from the HTTP `status`. This helper and its
    // neighbours parse the body afresh on each call, and throw if it is not JSON or lacks the
    // member.
    int code() const { return envelope().at("code").get<int>(); }
    std::string msg() const { return envelope().at("msg").get<std::string>(); }
    // Returned by value because the parsed envelope is a temporary that ends with this call.
    OrderedJson data() const { return envelope().at("data"); }
};

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Move-only, since a unique_ptr owns the curl handle. One object plays one caller with its own
// connection, credential and token, and must not be used by two threads at once.
class Client {
public:
    explicit Client(std::string base_url, std::string credential = kDefaultCredential)
        : base_url_(std::move(base_url)), credential_(std::move(credential)) {
        // Has to precede curl_easy_init. The static is built with the first Client and skipped by
        // later ones, so the global set-up runs once.
        static CurlGlobal global;
        curl_.reset(curl_easy_init());
        if (!curl_) throw std::runtime_error("curl_easy_init failed");
    }

    void set_token(std::string token) { token_ = std::move(token); }
    void clear_token() { token_.reset(); }
    // Empty until sign_in or set_token has run, so dereference it only after one of them.
    const std::optional<std::string>& token() const { return token_; }
    // nullopt leaves the Authorization header out altogether, which is how a test acts as a caller
    // without the client credential.
    void set_credential(std::optional<std::string> credential) { credential_ = std::move(credential); }

    // Sends `body` as is; the same connection is reused between calls when the server keeps it.
    Reply send(const std::string& method, const std::string& path, const std::string& body = "{}",
               const std::vector<std::string>& extra_headers = {}) {
        CURL* c = curl_.get();
        // Clears the options of the previous call, among them the pointer to a header list that
        // call has freed. Live connections survive a reset, so reuse still works.
        curl_easy_reset(c);
        // The slash is added here, so paths are written without a leading one.
        std::string url = base_url_ + "/" + path;
        Reply reply;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        // POSTFIELDS alone would make this a POST. CUSTOMREQUEST replaces just the method word, so
        // a GET carries a body too, "{}" from get().
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        // libcurl does not copy the body, which therefore has to outlive the transfer. The
        // explicit size lets bytes after a NUL through.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Client::collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Client::collect_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.header_lines);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, "Content-Type: application/json");
        if (credential_) headers = curl_slist_append(headers, ("Authorization: " + *credential_).c_str());
        if (token_) headers = curl_slist_append(headers, ("token: " + *token_).c_str());
        // An extra "Host: name" replaces the header libcurl derives from the URL, while the
        // connection still goes to the host in base_url_.
        for (const auto& h : extra_headers) headers = curl_slist_append(headers, h.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        CURLcode rc = curl_easy_perform(c);
        // The list must live until the transfer ends, and is freed before the throw below so that
        // a failed exchange does not leak it.
        curl_slist_free_all(headers);
        // A status such as 401 is no failure here and comes back in the reply. Transport errors
        // throw, the 60 second timeout included.
        if (rc != CURLE_OK) throw std::runtime_error(std::string("HTTP exchange failed: ") + curl_easy_strerror(rc));
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
        long connects = 0;
        curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
        last_new_connections_ = connects;
        return reply;
    }

    Reply post(const std::string& path, const Json& body = Json::object()) { return send("POST", path, body.dump()); }
    Reply get(const std::string& path) { return send("GET", path, "{}"); }

    // Signs in with a demo account and keeps the access token for later calls.
    OrderedJson sign_in(const std::string& account, const std::string& password) {
        Reply reply = post("oauth/anyTenant/login", {{"grantType", "PASSWORD"},
                                                     {"systemType", "2"},
                                                     {"deviceType", "PC"},
                                                     {"clientId", "test-device"},
                                                     {"code", nullptr},
                                                     {"redirectUri", nullptr},
                                                     {"account", account},
                                                     {"password", password},
                                                     {"isAutoLogin", false},
                                                     {"asyncData", true},
                                                     {"uid", nullptr}});
        // The envelope code decides, not the HTTP status. On a refusal the token held before stays
        // in place.
        if (reply.code() != 200) throw std::runtime_error("sign-in failed: " + reply.body);
        OrderedJson data = reply.data();
        token_ = data.at("token").get<std::string>();
        return data;
    }

    // How many new connections the last exchange opened (0 when it reused one).
    long last_new_connections() const { return last_new_connections_; }

private:
    // libcurl hands over one header line at a time, without a closing NUL. The status line arrives
    // here as well, and the blank line that ends the headers is dropped once trimmed.
    static size_t collect_header(char* data, size_t size, size_t n, void* out) {
        std::string line(data, size * n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) static_cast<std::vector<std::string>*>(out)->push_back(std::move(line));
        return size * n;
    }

    static size_t collect(char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        // Any count other than the one offered makes libcurl abort the transfer.
        return size * n;
    }
    struct CurlDeleter {
        void operator()(CURL* c) const { curl_easy_cleanup(c); }
    };

    std::string base_url_;
    std::optional<std::string> credential_;
    std::optional<std::string> token_;
    std::unique_ptr<CURL, CurlDeleter> curl_;
    long last_new_connections_ = 0;
};

// A request the server must refuse with `code` and a msg containing `msg_part`.
struct Refusal {
    const char* name;
    std::string body;
    int code;
    std::string msg_part;
};

// Status and envelope code must both equal the expected code. EXPECT lets the remaining rows run
// after a mismatch, and the trace names the row.
inline void expect_refusals(Client& client, const std::string& path, const std::vector<Refusal>& cases) {
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Reply reply = client.send("POST", path, tc.body);
        EXPECT_EQ(reply.status, tc.code);
        EXPECT_EQ(reply.envelope()["success"], false);
        EXPECT_EQ(reply.code(), tc.code);
        EXPECT_NE(reply.msg().find(tc.msg_part), std::string::npos) << reply.msg();
        EXPECT_TRUE(reply.data().is_null());
    }
}

// A plain TCP connection to 127.0.0.1 for hand-written HTTP.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        // A read that gets nothing for 30 seconds fails instead of hanging the test.
        timeval tv{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The destructor does not run for a constructor that throws, so the socket is closed here.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
        }
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void write(const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            // The kernel may take part of the data: after 5000 of 8000 bytes the next round starts
            // at offset 5000. MSG_NOSIGNAL turns a write to a closed connection into an error
            // instead of a SIGPIPE that would end the process.
            ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
            sent += static_cast<std::size_t>(n);
        }
    }

    // Reads one HTTP response (status line, headers, a Content-Length body). Returns the status and
    // fills `body`; returns 0 when the connection closed first.
    int read_response(std::string& body) {
        std::size_t header_end;
        while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return 0;
        }
        std::string head = buffer_.substr(0, header_end);
        // Only the head and its blank line go. What follows is the start of the body and perhaps
        // of the next response.
        buffer_.erase(0, header_end + 4);
        // In "HTTP/1.1 404 Not Found" the first space is at index 8, so the three characters from
        // index 9 give 404.
        int status = std::stoi(head.substr(head.find(' ') + 1, 3));
        std::size_t length = 0;
        std::string lower = head;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (auto pos = lower.find("content-length:"); pos != std::string::npos) {
            // 15 is the length of "content-length:". stoul skips the space and stops at the line
            // end, so "content-length: 42" gives 42. Without the header the length stays 0 and the
            // body comes out empty.
            length = std::stoul(lower.substr(pos + 15));
        }
        while (buffer_.size() < length) {
            if (!fill()) return 0;
        }
        body = buffer_.substr(0, length);
        // With 150 bytes buffered and a length of 100, the last 50 stay for the next call.
        buffer_.erase(0, length);
        return status;
    }

    // True when the server closed the connection (reads end of stream).
    bool closed_by_peer() {
        while (fill()) {
        }
        return true;
    }

private:
    // Blocks for one chunk and appends it to buffer_. False covers end of stream, the timeout and
    // other errors alike.
    bool fill() {
        char chunk[16384];
        for (;;) {
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    }

    int fd_ = -1;
    std::string buffer_;
};

}  // namespace veko::servertest
