// How veko-devserver copes with HTTP itself: unknown endpoints, wrong methods, oversized and
// malformed input, keep-alive, pipelining and many connections at once.

#include "server_client.h"
#include "support/devserver_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace veko::servertest {
namespace {

using testsupport::DevServerProcess;

// Tests the server at two levels. Client sends well-formed requests and reads the JSON envelope,
// while RawConnection writes exact bytes, which is how broken, oversized, pipelined or half-sent
// requests reach the server. The suite shares one process, and a login attempt after each test
// proves that it survived. The tests at the end start processes of their own, because they check
// start, exit status and refused arguments.
class HttpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<DevServerProcess>(std::vector<std::string>{"--demo"}); }
    static void TearDownTestSuite() { server_.reset(); }

    void TearDown() override {
        // Whatever a case sent, the server is still there and still answers.
        Client c(server_->base_url());
        // A refused login is enough as a sign of life: the 400 has to come from a server that
        // still reads requests and checks accounts, and nobody is signed in by it.
        EXPECT_EQ(c.post("oauth/anyTenant/login", {{"account", "alice"}, {"password", "wrong"}}).code(), 400);
    }

    // Puts a whole request into one string. The path comes without its leading slash.
    // Content-Length counts bytes, not characters. Each extra header must bring its own line end,
    // because the blank line that closes the head follows directly.
    static std::string request(const std::string& method, const std::string& path, const std::string& body = "",
                               const std::string& extra_headers = "") {
        return method + " /" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + kDefaultCredential +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
               extra_headers + "\r\n" + body;
    }

    static std::unique_ptr<DevServerProcess> server_;
};
std::unique_ptr<DevServerProcess> HttpTest::server_;

TEST_F(HttpTest, EndpointsTheServerDoesNotServeAnswer404InTheEnvelope) {
    Client c(server_->base_url());
    c.sign_in("alice", "Alice@123");
    // A path nobody knows, and one of the client's endpoints that this server does not serve.
    for (const char* path : {"no/such/thing", "im/chat/member/statistic"}) {
        SCOPED_TRACE(path);
        Reply reply = c.get(path);
        // The error appears twice, as the HTTP status and as the code in the envelope, and both
        // must agree.
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.envelope()["success"], false);
        EXPECT_EQ(reply.code(), 404);
        EXPECT_EQ(reply.msg(), std::string("no such endpoint: GET /") + path);
    }
}

TEST_F(HttpTest, AKnownPathWithAnotherMethodAnswers405) {
    Client c(server_->base_url());
    Reply reply = c.get("oauth/anyTenant/login");
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.code(), 405);
    EXPECT_NE(reply.msg().find("allowed: POST"), std::string::npos);
}

TEST_F(HttpTest, OversizedAndMalformedInputGetsAnEnvelopeError) {
    // The two oversized bodies have the same length: 9 * 1024 * 1024 and 0x900000 are both 9437184
    // bytes. The first announces it in Content-Length. The chunked one has no total length up
    // front, so there the limit has to hold for the chunks themselves.
    struct Case {
        const char* name;
        std::string raw;
        int status;
        std::string msg_part;
    };
    // The brackets are never closed, so this text is malformed as well; the expected message shows
    // that the depth limit is hit first.
    const std::string nested(5000, '[');
    const std::vector<Case> cases = {
        {"a body over the limit", request("POST", "oauth/anyTenant/login", std::string(9 * 1024 * 1024, 'x')), 413,
         "request body too large"},
        {"a chunked body over the limit",
         "POST /oauth/anyTenant/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n900000\r\n" +
             std::string(0x900000, 'x') + "\r\n0\r\n\r\n",
         413, "request body too large"},
        {"deeply nested JSON", request("POST", "oauth/anyTenant/login", nested), 400, "nested deeper than"},
        {"a broken request line", "GARBAGE\r\n\r\n", 400, "malformed HTTP request"},
        {"a header over the limit",
         "GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n", 431,
         "header fields too large"},
        {"a target that is no URL", request("GET", "%zz"), 400, "malformed request target"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Every case gets its own connection, since the server may close one after such an error.
        RawConnection conn(server_->port());
        try {
            conn.write(tc.raw);
        } catch (const std::exception&) {
            // The server may answer and close before it has read everything.
        }
        std::string body;
        // Stops the test on a wrong status, because the body is parsed as JSON right after.
        ASSERT_EQ(conn.read_response(body), tc.status);
        auto env = Json::parse(body);
        EXPECT_EQ(env["code"], tc.status);
        EXPECT_EQ(env["success"], false);
        EXPECT_NE(env["msg"].get<std::string>().find(tc.msg_part), std::string::npos) << env["msg"];
    }
}

TEST_F(HttpTest, KeepAliveServesManyRequestsOnOneConnection) {
    Client c(server_->base_url());
    c.sign_in("alice", "Alice@123");
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(c.post("oauth/check").code(), 200);
        // The sign-in has already opened the connection, so even request 0 must find it open.
        EXPECT_EQ(c.last_new_connections(), 0) << "request " << i << " opened a new connection";
    }
}

TEST_F(HttpTest, PipelinedRequestsAreAnsweredInOrder) {
    RawConnection conn(server_->port());
    std::string login = R"({"account":"alice","password":"Alice@123"})";
    // All five requests go out in one write, before any answer is read. The fourth has a malformed
    // body of the announced length, so the server can tell where the fifth begins and must still
    // answer it.
    conn.write(request("GET", "first") + request("POST", "oauth/anyTenant/login", login) + request("GET", "third") +
               request("POST", "oauth/anyTenant/login", "{") + request("GET", "fifth"));
    std::vector<std::pair<int, std::string>> expected = {{404, "/first"},
                                                         {200, ""},
                                                         {404, "/third"},
                                                         {400, "malformed JSON"},
                                                         {404, "/fifth"}};
    for (const auto& [status, msg_part] : expected) {
        std::string body;
        ASSERT_EQ(conn.read_response(body), status) << body;
        // An empty msg_part is found at position 0 of any message, so the row with status 200
        // checks only the status and that msg is a string.
        EXPECT_NE(Json::parse(body)["msg"].get<std::string>().find(msg_part), std::string::npos) << body;
    }
}

TEST_F(HttpTest, ExpectContinueIsHonoured) {
    RawConnection conn(server_->port());
    std::string body = R"({"account":"alice","password":"Alice@123"})";
    std::string head = request("POST", "oauth/anyTenant/login", "", "Expect: 100-continue\r\n");
    // Only the head may go out first, so it is built without a body and the length is patched in
    // afterwards. "Content-Length: 0" is 17 characters long and becomes "Content-Length: 42" for
    // this login.
    head.replace(head.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(body.size()));
    conn.write(head);
    std::string ignored;
    // The body is held back until the interim answer 100 has arrived. The final answer then
    // follows on the same connection.
    ASSERT_EQ(conn.read_response(ignored), 100);
    conn.write(body);
    std::string reply;
    ASSERT_EQ(conn.read_response(reply), 200);
    EXPECT_EQ(Json::parse(reply)["data"]["uid"], "10001");
}

TEST_F(HttpTest, ConnectionCloseIsRespected) {
    RawConnection conn(server_->port());
    conn.write(request("GET", "x", "", "Connection: close\r\n"));
    std::string body;
    EXPECT_EQ(conn.read_response(body), 404);
    // The answer has to be read first; only then can the end of the connection be seen.
    EXPECT_TRUE(conn.closed_by_peer());
}

TEST_F(HttpTest, ManyConcurrentConnectionsAreAllServed) {
    Client c(server_->base_url());
    const std::string token = c.sign_in("bob", "Bob@123")["token"];

    // Connections that sit open without a request must not keep others from being served.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<RawConnection>(server_->port()));

    constexpr int kThreads = 32;
    constexpr int kRequests = 25;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run. The
        // rest is captured by reference, which holds because all threads are joined before those
        // variables go away.
        threads.emplace_back([&, t] {
            Client mine(server_->base_url());
            mine.set_token(token);
            for (int i = 0; i < kRequests; ++i) {
                // Mixes the two endpoints: thread 0 starts with the message list, thread 1 with
                // the user info, and each alternates from there.
                Reply reply = (t + i) % 2 ? mine.get("im/user/userInfo")
                                          : mine.post("im/chat/msg/list", {{"pageSize", 20}});
                if (reply.code() == 200) ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Expects 32 * 25 = 800 successes, so a single failed request shows.
    EXPECT_EQ(ok.load(), kThreads * kRequests);

    // The idle connections still work.
    for (int i = 0; i < 200; i += 40) {
        // Tries every fortieth connection: 0, 40, 80, 120 and 160. The path is not served, so a
        // 404 is the proof of an answer.
        idle[i]->write(request("GET", "idle"));
        std::string body;
        EXPECT_EQ(idle[i]->read_response(body), 404);
    }
}

TEST(DevServerProcessTest, StartsStopsCleanlyAndRefusesBadArguments) {
    {
        DevServerProcess server;
        EXPECT_GT(server.port(), 0);
        // stop() hands back a wait status, not an exit code, so it is taken apart with the macros
        // below.
        int status = server.stop();
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--bogus"}, {"--access-token-ttl-ms", "soon"}, {"--messages"}}) {
        // The braces matter: with parentheses, DevServerProcess(args) as a statement would declare
        // a variable named args and start no server with these arguments.
        EXPECT_THROW(DevServerProcess{args}, std::runtime_error);
    }
}

TEST(DevServerProcessTest, APortInUseIsReportedNotIgnored) {
    DevServerProcess first;
    // The first server has to stay alive during this line, since it is what holds the port.
    EXPECT_THROW(DevServerProcess({"--port", std::to_string(first.port())}), std::runtime_error);
}

}  // namespace
}  // namespace veko::servertest
