// The sign-in callback listener, driven over real TCP connections.

#include "command/oauth_command.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/recording_app_handle.h"

namespace veko {
namespace {

using namespace std::chrono_literals;
using fw::testing::RecordingAppHandle;

// Starts the callback listener on a loopback port and talks to it over plain sockets, checking the
// bytes it answers and the events it raises. A test calls start, which remembers the attempt's
// state, builds a request with with_state and sends it through round_trip. A callback with the
// right state gets the success page, raises one event and ends the listener; a wrong state gets a
// 400, and other requests get the empty answer, both leaving it running. The remaining tests cover
// timeouts, replacement and a busy port. The current listener lives in OAuthServerState behind a
// mutex, so the fixture copies its pointer under the lock.
constexpr std::string_view kEmptyAnswer = "HTTP/1.1 200 OK\r\n\r\n";

// No Content-Length is sent, so the end of the page is marked by the connection closing, which is
// what read_all waits for.
std::string success_page() {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
           "<div style='display:flex;flex-direction:column;align-items:center;justify-content:center;height:100vh;"
           "font-family:sans-serif;'><h1>登录成功</h1><p>您可以关闭此窗口返回应用。</p></div>"
           "<script>setTimeout(function(){window.close()}, 2000);</script>";
}

// Returns a connected socket that the caller must close, or -1 when nothing accepts on the port.
int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes (or 5 s pass).
std::string read_all(int fd) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 100 ms, so the deadline is checked again even when the peer sends
        // nothing.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[2048];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the peer closed and a negative value means an error. Both end the reading,
        // and what arrived so far is returned.
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// One exchange: connect, send `request` (nothing when empty), read the answer.
std::string round_trip(std::uint16_t port, const std::string& request, bool half_close = false) {
    int fd = connect_to(port);
    if (fd < 0) return "<connect failed>";
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the whole test program.
    if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Closes only the sending side: the listener sees the end of the request while the answer can
    // still be read.
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string answer = read_all(fd);
    ::close(fd);
    return answer;
}

// Probes with a real connection, so a running listener sees it as a client that sends nothing.
bool port_accepts(std::uint16_t port) {
    int fd = connect_to(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

class OAuthListenerTest : public ::testing::Test {
protected:
    // Aborts the listener before the members go away, as it raises its events on app. The pointer
    // is copied inside the lock and abort is called outside it, so the mutex is not held
    // meanwhile.
    ~OAuthListenerTest() override {
        std::shared_ptr<OAuthListener> listener;
        {
            std::lock_guard lock(state.mutex);
            listener = state.listener;
        }
        if (listener) listener->abort();
    }

    std::uint16_t start(OAuthListenerOptions options = {}) {
        // Port 0 lets the system choose a free port, so tests do not compete for the fixed one.
        // Any other port in options is kept.
        if (options.port == kOAuthCallbackPort) options.port = 0;
        auto result = start_oauth_server_with(state, app, options);
        EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
        // Ends with port 0 after a failed start, because this function returns a value and cannot
        // use ASSERT.
        if (!result.ok()) return 0;
        expected_state = (*result)["state"].get<std::string>();
        return (*result)["port"].get<std::uint16_t>();
    }

    // "STATE" in `text` replaced by the running attempt's state.
    std::string with_state(std::string text) const {
        // The search is case-sensitive, so in "state=STATE" only the value is replaced. It resumes
        // at the inserted text, so the loop ends only if the state does not itself contain STATE.
        for (auto at = text.find("STATE"); at != std::string::npos; at = text.find("STATE", at)) {
            text.replace(at, 5, expected_state);
        }
        return text;
    }

    // Shares ownership, so a test can still question a listener after another has replaced it.
    std::shared_ptr<OAuthListener> listener() {
        std::lock_guard lock(state.mutex);
        return state.listener;
    }

    RecordingAppHandle app;
    OAuthServerState state;
    std::string expected_state;
};

struct RequestCase {
    const char* name;
    std::string request;
    const char* event;    // nullptr: none
    const char* payload;  // of the event
};

TEST_F(OAuthListenerTest, AnswersEachRequestAndRaisesItsEvent) {
    const std::string page = success_page();
    // Fixes the length of headers and page together, so an accidental edit of the expected text is
    // noticed.
    ASSERT_EQ(page.size(), 321u);
    // The payload has a fixed order whatever the query's order was. In the decoding row, a%2Bb%20c
    // becomes "a+b c", while the broken %zz stays as written. The long row puts 1100 letters
    // before token, which pushes it past the first 1024 bytes, so the request counts as no
    // callback.
    const RequestCase cases[] = {
        {"token and refresh token in another order", "GET /callback?state=STATE&refreshToken=r1&token=t1 HTTP/1.1\r\nHost: x\r\n\r\n",
         "oauth-token", "token=t1&refreshToken=r1"},
        {"missing parts are empty", "GET /?token=abc&state=STATE HTTP/1.1\r\n\r\n", "oauth-token", "token=abc&refreshToken="},
        {"a uid in the query is not passed on", "GET /?uid=7&token=tt&state=STATE HTTP/1.1\r\n\r\n", "oauth-token",
         "token=tt&refreshToken="},
        {"values are percent-decoded", "GET /?token=a%2Bb%20c&state=STATE&refreshToken=x%zz HTTP/1.1\r\n\r\n",
         "oauth-token", "token=a+b c&refreshToken=x%zz"},
        {"a plus stays a plus", "GET /?token=a+b&state=STATE HTTP/1.1\r\n\r\n", "oauth-token", "token=a+b&refreshToken="},
        {"invalid UTF-8 is replaced", "GET /?code=%FFok&state=STATE HTTP/1.1\r\n\r\n", "gitee-auth-code", "\xEF\xBF\xBDok"},
        {"code alone", "GET /gitee?state=STATE&code=c0de HTTP/1.1\r\n\r\n", "gitee-auth-code", "c0de"},
        {"token wins over code", "GET /?code=c&token=t&state=STATE HTTP/1.1\r\n\r\n", "oauth-token", "token=t&refreshToken="},
        {"request line without version", "GET /?state=STATE&code=abc\n", "gitee-auth-code", "abc"},
        {"page icon", "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", nullptr, nullptr},
        {"marker in a header is not a callback", "GET / HTTP/1.1\r\nCookie: token=stolen\r\n\r\n", nullptr, nullptr},
        {"marker in the path is not a callback", "GET /token=x HTTP/1.1\r\n\r\n", nullptr, nullptr},
        {"key must match exactly", "GET /?mytoken=x&Code=y&token&state=STATE HTTP/1.1\r\n\r\n", nullptr, nullptr},
        {"marker past 1024 bytes is not seen", "GET /?state=STATE&pad=" + std::string(1100, 'a') + "&token=t HTTP/1.1\r\n\r\n",
         nullptr, nullptr},
        {"not a request line", "hello\r\n", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t port = start();
        // app collects events over all cases, so the count before the request marks where this
        // case's own events begin.
        std::size_t seen = app.events().size();
        std::string answer = round_trip(port, with_state(c.request));
        auto all = app.events();
        std::vector<fw::testing::RecordedEvent> events(all.begin() + static_cast<long>(seen), all.end());
        if (c.event) {
            EXPECT_EQ(answer, page);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].target, "*");
            EXPECT_EQ(events[0].event, c.event);
            EXPECT_EQ(events[0].payload, Json(c.payload));
            // The first real callback closes the listener.
            EXPECT_TRUE(listener()->wait_finished(5s));
            // Probed only after the wait, since the client can have the page before the listener
            // has finished closing.
            EXPECT_FALSE(port_accepts(port));
        } else {
            EXPECT_EQ(answer, kEmptyAnswer);
            EXPECT_TRUE(events.empty());
            EXPECT_FALSE(listener()->finished());
        }
        // Cases without a callback leave their listener running, so it is stopped before the next
        // case starts one.
        listener()->abort();
    }
}

TEST_F(OAuthListenerTest, KeepsServingUntilACallbackArrives) {
    std::uint16_t port = start();
    EXPECT_EQ(round_trip(port, "GET /favicon.ico HTTP/1.1\r\n\r\n"), kEmptyAnswer);
    // The client ends its side without sending a byte, which is answered like any other request
    // that is no callback.
    EXPECT_EQ(round_trip(port, "", /*half_close=*/true), kEmptyAnswer);
    EXPECT_EQ(round_trip(port, with_state("GET /?code=1&state=STATE HTTP/1.1\r\n\r\n")), success_page());
    EXPECT_TRUE(listener()->wait_finished(5s));
    EXPECT_EQ(app.events_named("gitee-auth-code").size(), 1u);
}

// Any local process or web page can call the port: a callback without this attempt's state is
// refused with an error page, raises nothing, and the listener keeps the port (so nobody else can
// take it and receive the real callback) until the right one comes.
TEST_F(OAuthListenerTest, CallbacksWithoutTheAttemptsStateAreRefusedAndThePortIsKept) {
    std::uint16_t port = start();
    // In turn: no state, a wrong one of the right length, an empty one, the right one with a
    // character added, and the right one without its first character. The last two would pass a
    // comparison that accepts a mere prefix or suffix.
    const std::string forged[] = {
        "GET /?token=attacker&refreshToken=r&uid=1 HTTP/1.1\r\n\r\n",
        "GET /?token=attacker&state=0123456789abcdef0123456789abcdef HTTP/1.1\r\n\r\n",
        "GET /?code=c&state= HTTP/1.1\r\n\r\n",
        "GET /?token=t&state=" + expected_state + "x HTTP/1.1\r\n\r\n",
        "GET /?token=t&state=" + expected_state.substr(1) + " HTTP/1.1\r\n\r\n",
    };
    for (const auto& request : forged) {
        std::string answer = round_trip(port, request);
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << request << answer;
        EXPECT_NE(answer.find("授权回调无效"), std::string::npos);
        EXPECT_TRUE(app.events().empty()) << request;
        EXPECT_FALSE(listener()->finished());
    }
    // The port is still ours: another listener cannot bind it.
    int thief = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding alone must fail while the listener holds the address; listen is not needed to show
    // it.
    EXPECT_NE(::bind(thief, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(thief);

    EXPECT_EQ(round_trip(port, with_state("GET /?token=real&refreshToken=r&state=STATE HTTP/1.1\r\n\r\n")), success_page());
    EXPECT_TRUE(listener()->wait_finished(5s));
    ASSERT_EQ(app.events_named("oauth-token").size(), 1u);
    EXPECT_EQ(app.events_named("oauth-token")[0].payload, Json("token=real&refreshToken=r"));
}

TEST_F(OAuthListenerTest, EachAttemptHasItsOwnState) {
    start();
    // Copied first, because the second start overwrites expected_state.
    std::string first = expected_state;
    start();
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(expected_state.size(), 32u);
    EXPECT_NE(first, expected_state);
}

TEST_F(OAuthListenerTest, SilentPeerDoesNotHoldTheListener) {
    OAuthListenerOptions options;
    options.read_timeout = 300ms;
    std::uint16_t port = start(options);

    // Connects first and sends nothing, so a listener that served one client at a time would be
    // stuck on it when the next one arrives.
    int silent = connect_to(port);
    ASSERT_GE(silent, 0);
    // Another client is served while the silent one still waits.
    EXPECT_EQ(round_trip(port, with_state("GET /?token=t&state=STATE HTTP/1.1\r\n\r\n")), success_page());
    // The silent one is answered too, with the empty answer.
    EXPECT_EQ(read_all(silent), kEmptyAnswer);
    ::close(silent);
}

TEST_F(OAuthListenerTest, SilentPeerIsAnsweredAfterTheReadTimeout) {
    OAuthListenerOptions options;
    options.read_timeout = 200ms;
    std::uint16_t port = start(options);
    // Taken before the connection is made, so the measured time includes the full read timeout and
    // cannot fall below 200 ms.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(round_trip(port, ""), kEmptyAnswer);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    // Running into the timeout is not a callback, so the listener goes on serving.
    EXPECT_FALSE(listener()->finished());
}

TEST_F(OAuthListenerTest, RequestSentInPiecesIsReadToTheLineEnd) {
    std::uint16_t port = start();
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    // Breaks off inside the token's value. A listener that judged the first piece alone would see
    // the token "ab" and no state.
    std::string first = "GET /?token=ab";
    ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    // Gives the first piece time to arrive alone; sent back to back, the two could be read as one.
    std::this_thread::sleep_for(100ms);
    std::string rest = with_state("cd&state=STATE HTTP/1.1\r\n\r\n");
    ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    EXPECT_EQ(read_all(fd), success_page());
    ::close(fd);
    ASSERT_EQ(app.events().size(), 1u);
    EXPECT_EQ(app.events()[0].payload, Json("token=abcd&refreshToken="));
}

TEST_F(OAuthListenerTest, ClosesWhenItsLifetimeEnds) {
    OAuthListenerOptions options;
    // No client connects in this test, so only the lifetime can end the listener.
    options.lifetime = 300ms;
    std::uint16_t port = start(options);
    EXPECT_TRUE(listener()->wait_finished(5s));
    EXPECT_FALSE(port_accepts(port));
    EXPECT_TRUE(app.events().empty());
}

TEST_F(OAuthListenerTest, StartingAgainReplacesTheListener) {
    OAuthListenerOptions options;
    std::uint16_t first_port = start(options);
    // Keeps the first listener reachable after state has moved on to the second.
    auto first = listener();

    options.port = first_port;  // the same port, as the real command always uses
    auto second_result = start_oauth_server_with(state, app, options);
    ASSERT_TRUE(second_result.ok()) << second_result.error();
    EXPECT_EQ((*second_result)["port"].get<std::uint16_t>(), first_port);
    // Holds as soon as the second start returns: the old listener had to give up the port before
    // the new one could bind it.
    EXPECT_TRUE(first->finished());
    EXPECT_NE(listener(), first);
    // start was bypassed, so the new attempt's state has to be stored by hand, or with_state would
    // insert the old one.
    expected_state = (*second_result)["state"].get<std::string>();
    EXPECT_EQ(round_trip(first_port, with_state("GET /?code=z&state=STATE HTTP/1.1\r\n\r\n")), success_page());
    EXPECT_EQ(app.events_named("gitee-auth-code").size(), 1u);
}

TEST_F(OAuthListenerTest, BusyPortFailsWithTheTextAfterASecondTry) {
    // Takes a port the listener will then find busy. The address leaves the port at 0, so the
    // system picks one and getsockname reads it back.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof addr;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &length);
    std::uint16_t port = ntohs(addr.sin_port);

    // A running listener is stopped even though the new one cannot start.
    start();
    auto previous = listener();

    OAuthListenerOptions options;
    options.port = port;
    auto started = std::chrono::steady_clock::now();
    auto result = start_oauth_server_with(state, app, options);
    auto took = std::chrono::steady_clock::now() - started;
    ::close(holder);

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "启动本地授权服务失败(端口 " + std::to_string(port) + " 被占用): Address already in use");
    // The lower bound shows that a pause came before the second try, and that the first failure
    // was not reported at once.
    EXPECT_GE(took, 200ms);
    EXPECT_TRUE(previous->finished());
    // After the failed start no listener is left in state, not even the stopped one, which is why
    // the fixture's destructor checks for null.
    EXPECT_EQ(listener(), nullptr);
}

TEST_F(OAuthListenerTest, CommandListensOnTheFixedPort) {
    // The fixed port may belong to another program on the machine. That says nothing about this
    // code, so the test is skipped and does not fail.
    if (port_accepts(kOAuthCallbackPort)) GTEST_SKIP() << "port 36677 is in use on this machine";
    // Calls the command itself, because the fixture's start would swap the fixed port for a free
    // one.
    auto result = start_oauth_server(state, app);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ((*result)["port"], OrderedJson(36677));
    expected_state = (*result)["state"].get<std::string>();
    EXPECT_EQ(round_trip(kOAuthCallbackPort, with_state("GET /?token=t&refreshToken=r&state=STATE HTTP/1.1\r\n\r\n")),
              success_page());
    EXPECT_TRUE(listener()->wait_finished(5s));
}

}  // namespace
}  // namespace veko
