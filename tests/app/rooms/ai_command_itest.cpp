// The assistant's answer stream against the stand-in server (and a scripted peer): events on the
// call's channel, the failures of the request, read errors, cancelling, and the table of streams.

#include "command/ai_command.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "command_table.h"
#include "rooms/rooms_fixture.h"
#include "support/scripted_http_server.h"

namespace veko {
namespace {

using testsupport::eventually;
using testsupport::LogCapture;
using testsupport::ScriptedHttpServer;
using testsupport::ScriptedReply;
using testsupport::ScriptedRequest;
using testsupport::SignedInState;

// Log lines come from two places, the command and the request client under it, and each is checked
// under its own target.
constexpr const char* kTarget = "veko_app_lib::command::ai_command";
constexpr const char* kClientTarget = "veko_app_lib::im_request_client";

// The third field is useContext. Leaving out reasoning keeps the field unset, which is not the
// same as false.
AiMessageRequest question(std::string content, std::optional<bool> reasoning = std::nullopt) {
    return AiMessageRequest{"conv-1", std::move(content), true, reasoning};
}

// The command returns while the answer is still arriving, so the tests do not read events straight
// after the call. They poll the recorded channel with eventually(), and use a separate channel id
// for each call to keep the streams apart.
class AiStreamTest : public testsupport::DemoServerTest {
protected:
    using DemoServerTest::DemoServerTest;

    fw::Channel channel(std::uint32_t id) { return fw::Channel(id, state.app.channel_recorder()); }
    // A copy of what has arrived so far; a later call may return more.
    std::vector<OrderedJson> events(std::uint32_t id) {
        std::vector<OrderedJson> out;
        for (const auto& m : state.app.channel_messages(id)) out.push_back(m.message);
        return out;
    }
    // True once "done" is the latest event. Every stream that runs to its end closes with it, also
    // after a read error, but a cancelled one does not.
    bool ended(std::uint32_t id) {
        auto all = events(id);
        return !all.empty() && all.back().at("eventType") == "done";
    }
    bool logged(const std::string& part) const { return testsupport::logged(log, part); }
    // Copies the table under its lock, which is let go at the end of the statement, so polling
    // does not hold up the running stream.
    AiStreamTasks table() { return *state.data.ai_stream_tasks->lock(); }
};

TEST_F(AiStreamTest, TheAnswerComesInEventsAndEndsWithTheWholeText) {
    state.sign_in("alice", "Alice@123");
    const std::string asked = "今天天气怎么样？";
    // Success means only that the server accepted the request. The value is null, and the answer
    // itself comes over the channel.
    auto started = ai_message_send_stream(question(asked, true), "req-1", channel(1), state.data);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_TRUE(started->is_null());
    ASSERT_TRUE(eventually([&] { return ended(1); }));

    auto all = events(1);
    std::string joined, content, reasoning;
    // Stops before the last event, which is the "done" one. Writing it as i + 1 < size avoids the
    // wrap-around that size - 1 has for an empty list.
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        const auto& e = all[i];
        ASSERT_EQ(e.at("eventType"), "chunk");
        EXPECT_EQ(e.at("error"), nullptr);
        EXPECT_EQ(e.at("requestId"), "req-1");
        const std::string data = e.at("data").get<std::string>();
        joined += data;
        // Every event is whole JSON again: pieces cut inside characters and data split over two
        // lines were put back together.
        Json payload = Json::parse(data);
        // Only successful payloads carry text. The answer and the reasoning are collected
        // separately, though both arrive in the same events.
        if (payload.at("success") == true) {
            content += payload["data"]["receive"]["content"].get<std::string>();
            reasoning += payload["data"]["receive"]["reasoningContent"].get<std::string>();
        }
    }
    // "done" repeats the raw data of all chunks joined together, which is JSON after JSON, and not
    // just the readable answer.
    EXPECT_EQ(all.back().at("data"), joined);
    // The second to last event is the final chunk, and the server marks it as finished.
    EXPECT_EQ(Json::parse(all[all.size() - 2].at("data").get<std::string>())["data"]["receive"]["finished"], true);
    EXPECT_EQ(content.rfind("你好！你问的是：「" + asked + "」。", 0), 0u) << content;
    EXPECT_NE(content.find("😊"), std::string::npos);
    EXPECT_NE(content.find("English words mix in"), std::string::npos);
    EXPECT_TRUE(content.ends_with("中间被切开")) << content;
    // These bytes are U+FFFD, the replacement character. It would appear if a character cut
    // between two network pieces had been decoded half by half.
    EXPECT_EQ(content.find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_NE(reasoning.find(asked), std::string::npos);

    EXPECT_TRUE(log.has(log::Level::Info, kTarget, "SSE 连接已建立，开始监听流式数据..."));
    // The logged length counts UTF-8 bytes, as size() does, not characters.
    EXPECT_TRUE(log.has(log::Level::Info, kTarget, "SSE 流正常结束，总内容长度: " + std::to_string(joined.size())));
    EXPECT_TRUE(log.has(log::Level::Info, kTarget, "SSE 流处理完成"));
    // The question has 8 characters of 3 bytes each in UTF-8, which gives the 24 bytes.
    EXPECT_TRUE(logged("开始发送 AI 流式消息请求, body: AiMessageRequest { conversation_id: \"conv-1\", content: <24 bytes>"));
    EXPECT_FALSE(logged(asked)) << "the question and the answer are logged by length only";
    EXPECT_FALSE(logged("English words"));

    // An ended stream holds nothing, and its id can still be cancelled, once.
    ASSERT_TRUE(eventually([&] { return table().ended.count("req-1") == 1; }));
    // The "done" event says nothing about the table, so the line above waits for the id to appear
    // under ended before this is checked.
    EXPECT_TRUE(table().running.empty());
    ASSERT_TRUE(ai_message_cancel_stream("req-1", state.data).ok());
    EXPECT_TRUE(log.has(log::Level::Info, kTarget, "AI 流式任务已取消: req-1"));
    // The first cancel took the id out of the table, so the second one finds nothing.
    auto again = ai_message_cancel_stream("req-1", state.data);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "未找到指定请求ID的任务: req-1");
    EXPECT_TRUE(table().empty());
}

TEST_F(AiStreamTest, AnErrorEventAndABrokenBodyBothEndWithDone) {
    state.sign_in("alice", "Alice@123");
    // Here the model fails but the transport does not: the failure is ordinary stream data with
    // success set to false, and it is passed on as such.
    ASSERT_TRUE(ai_message_send_stream(question("/error"), "e", channel(1), state.data).ok());
    ASSERT_TRUE(eventually([&] { return ended(1); }));
    auto all = events(1);
    // At least one chunk before the failure, the failure itself and "done".
    ASSERT_GE(all.size(), 3u);
    Json error_form = Json::parse(all[all.size() - 2].at("data").get<std::string>());
    EXPECT_EQ(error_form["success"], false);
    EXPECT_EQ(error_form["msg"], "模型服务暂时不可用");

    // Here the connection breaks inside the body, which gives an event of type "error" and still a
    // closing "done".
    ASSERT_TRUE(ai_message_send_stream(question("/drop"), "d", channel(2), state.data).ok());
    ASSERT_TRUE(eventually([&] { return ended(2); }));
    all = events(2);
    ASSERT_GE(all.size(), 2u);
    // The read error comes directly before "done". Its data is null, and the reason is in the
    // error field.
    const auto& broken = all[all.size() - 2];
    EXPECT_EQ(broken.at("eventType"), "error");
    EXPECT_EQ(broken.at("data"), nullptr);
    const std::string text = broken.at("error").get<std::string>();
    EXPECT_EQ(text.rfind("error reading a body from connection: ", 0), 0u) << text;
    std::string joined;
    // The type has to be checked first: the error event's data is null, and reading that as a
    // string would throw.
    for (const auto& e : all)
        if (e.at("eventType") == "chunk") joined += e.at("data").get<std::string>();
    // What arrived before the break is not lost; "done" carries it.
    EXPECT_EQ(all.back().at("data"), joined);
    EXPECT_TRUE(log.has(log::Level::Error, kTarget, "读取流数据失败: " + text));
}

TEST_F(AiStreamTest, ARefusedRequestFailsOnceWithAnErrorEventAndRegistersNothing) {
    state.sign_in("alice", "Alice@123");
    const std::string url = server.base_url() + "/ai/chat/message/send-stream";
    // The content tells the server which status to give. The status is the text in the client's
    // log, and the error is what both the caller and the channel get.
    struct Case {
        std::string content;
        std::string status;
        std::string error;
    };
    // 599 has no standard name, so a placeholder is printed. 401 is logged with its status like
    // the others, but the caller is told to sign in again.
    const Case cases[] = {
        {"/status 500", "500 Internal Server Error", "请求失败，状态码: 500 Internal Server Error"},
        {"/status 599", "599 <unknown status code>", "请求失败，状态码: 599 <unknown status code>"},
        {"/status 401", "401 Unauthorized", "请重新登录"},
    };
    // Raised before use, so the cases run on channels 11 to 13 and each one can expect exactly one
    // event.
    std::uint32_t id = 10;
    for (const auto& c : cases) {
        ++id;
        auto failed = ai_message_send_stream(question(c.content), "r" + std::to_string(id), channel(id), state.data);
        ASSERT_FALSE(failed.ok()) << c.content;
        EXPECT_EQ(failed.error(), c.error);
        auto all = events(id);
        ASSERT_EQ(all.size(), 1u);
        // Compared as text, so the order of the keys counts as well as their values.
        EXPECT_EQ(all[0].dump(), OrderedJson({{"eventType", "error"}, {"data", nullptr}, {"error", c.error},
                                              {"requestId", "r" + std::to_string(id)}})
                                     .dump());
        EXPECT_TRUE(log.has(log::Level::Error, kClientTarget, "流式请求失败，URL: " + url + ", 状态码: " + c.status));
        EXPECT_TRUE(log.has(log::Level::Error, kTarget, "发送流式请求失败: " + c.error));
        // A refused request has no running stream, so there is nothing to cancel under its id.
        EXPECT_EQ(ai_message_cancel_stream("r" + std::to_string(id), state.data).error(),
                  "未找到指定请求ID的任务: r" + std::to_string(id));
    }
    EXPECT_TRUE(log.has(log::Level::Error, kClientTarget, "Unauthorized in stream request"));
    EXPECT_TRUE(table().empty());

    // A token the server does not know gives the same sign-in message as the forced 401, even
    // though the client holds a refresh token.
    state.set_client_pair(std::string("revoked"), std::string("r"));
    auto relogin = ai_message_send_stream(question("hi"), "x", channel(99), state.data);
    ASSERT_FALSE(relogin.ok());
    EXPECT_EQ(relogin.error(), "请重新登录");
}

// The same fixture with access tokens that live for 300 ms.
class ExpiringTokenTest : public AiStreamTest {
protected:
    ExpiringTokenTest() : AiStreamTest({"--demo", "--access-token-ttl-ms", "300"}) {}
};

TEST_F(ExpiringTokenTest, AnExpiredTokenIsReportedNotRenewed) {
    state.sign_in("alice", "Alice@123");
    const auto pair = state.client_pair();
    // 150 ms longer than the token lives.
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    auto expired = ai_message_send_stream(question("hi"), "x", channel(1), state.data);
    ASSERT_FALSE(expired.ok());
    EXPECT_EQ(expired.error(), "token过期，请刷新后重试");
    EXPECT_TRUE(log.has(log::Level::Error, kClientTarget, "Token expired in stream request"));
    // Unlike the generic request command, the stream request does not use the refresh token. An
    // unchanged pair proves that no renewal took place.
    EXPECT_EQ(state.client_pair(), pair);
}

TEST_F(AiStreamTest, CancellingStopsTheEventsOfThatStreamOnly) {
    state.sign_in("alice", "Alice@123");
    // "/slow" makes the server send its answer slowly enough to be cancelled midway.
    ASSERT_TRUE(ai_message_send_stream(question("/slow"), "s", channel(1), state.data).ok());
    // Waits until events are flowing, so the cancel meets a running stream and not one about to
    // start.
    ASSERT_TRUE(eventually([&] { return events(1).size() >= 2; }));
    ASSERT_TRUE(ai_message_cancel_stream("s", state.data).ok());
    EXPECT_TRUE(log.has(log::Level::Info, kTarget, "尝试取消 AI 流式任务: s"));
    EXPECT_TRUE(log.has(log::Level::Info, kTarget, "AI 流式任务已取消: s"));
    // Counted after the cancel has returned; the pause that follows gives any late event time to
    // arrive.
    const auto seen = events(1).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(events(1).size(), seen) << "no event after a cancel";
    EXPECT_FALSE(ended(1));
    // A cancelled stream is removed altogether. It is not kept under ended, as a finished one is.
    EXPECT_EQ(ai_message_cancel_stream("s", state.data).error(), "未找到指定请求ID的任务: s");

    // Two starts under one id: the table keeps the second, so a cancel stops that one only.
    ASSERT_TRUE(ai_message_send_stream(question("first"), "same", channel(2), state.data).ok());
    ASSERT_TRUE(ai_message_send_stream(question("/slow"), "same", channel(3), state.data).ok());
    ASSERT_TRUE(ai_message_cancel_stream("same", state.data).ok());
    // The first stream runs to its end although its id was cancelled, since its entry had already
    // been replaced.
    ASSERT_TRUE(eventually([&] { return ended(2); }));
    // Time for channel 3 to show a "done" if the cancel had missed it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(ended(3));
    EXPECT_TRUE(table().empty()) << "the replaced stream's end does not touch the newer entry";
}

// What goes over the wire, against a peer that records it.
TEST(AiStreamRequest, CarriesTheQuestionAsCompactJsonAndTheClientsHeaders) {
    LogCapture log;
    // Guards next, which the test changes while the peer's handler may be reading it.
    std::mutex mutex;
    // One event with the data "x". The json helper is used only to deliver this body; the text is
    // an event stream.
    ScriptedReply next = ScriptedReply::json("data: x\n\n");
    ScriptedHttpServer peer([&](const ScriptedRequest&) {
        std::lock_guard lock(mutex);
        return next;
    });
    SignedInState state(peer.base_url());
    fw::testing::RecordingAppHandle app;

    // useContext is left unset and reasoningEnabled is false, so the body below shows both how an
    // absent value and how a false one is written.
    ASSERT_TRUE(ai_message_send_stream(AiMessageRequest{"c", "q", std::nullopt, false}, "r", fw::Channel(1, app.channel_recorder()), state.data).ok());
    // Exactly two events: one chunk and "done", which repeats its data because it is the whole
    // answer.
    ASSERT_TRUE(eventually([&] { return app.channel_messages(1).size() == 2; }));
    EXPECT_EQ(app.channel_messages(1)[0].message.at("data"), "x");
    EXPECT_EQ(app.channel_messages(1)[1].message.at("data"), "x");
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/ai/chat/message/send-stream");
    // Unset fields are sent as null, not dropped, and there is no white space.
    EXPECT_EQ(requests[0].body, R"({"conversationId":"c","content":"q","useContext":null,"reasoningEnabled":false})");
    // The peer records header names in lower case. For an absent header, operator[] gives an empty
    // string, so the check fails instead of throwing.
    EXPECT_EQ(requests[0].headers["accept"], "text/event-stream");
    EXPECT_EQ(requests[0].headers["content-type"], "application/json");
    EXPECT_EQ(requests[0].headers["authorization"], "dmVrb19wYzp2ZWtvX3BjX3NlY3JldA==");
    EXPECT_EQ(requests[0].headers.count("token"), 0u) << "no token held, none sent";

    // An empty body ends at once with an empty answer.
    {
        // Changed under the lock, so the handler gives the new reply from the next request on.
        std::lock_guard lock(mutex);
        next = ScriptedReply::json("");
    }
    state.set_client_pair(std::string("tok"), std::nullopt);
    ASSERT_TRUE(ai_message_send_stream(AiMessageRequest{"c", "q", true, true}, "r2", fw::Channel(2, app.channel_recorder()), state.data).ok());
    // No chunk for an empty body, only "done" with an empty string as its data.
    ASSERT_TRUE(eventually([&] { return app.channel_messages(2).size() == 1; }));
    EXPECT_EQ(app.channel_messages(2)[0].message.dump(),
              R"({"eventType":"done","data":"","error":null,"requestId":"r2"})");
    EXPECT_EQ(peer.requests().back().headers["token"], "tok");
}

TEST(AiStreamRequest, AHeadThatNeverComesFailsWithinTheTotalTimeOutAndFreesTheClient) {
    LogCapture log;
    ScriptedHttpServer peer([](const ScriptedRequest&) { return ScriptedReply::stall(); });
    SignedInState state(peer.base_url());
    // The peer takes the request but sends no head, so only this limit can end the call.
    state.data.request_client->lock()->timeouts.total = std::chrono::milliseconds(300);
    fw::testing::RecordingAppHandle app;
    auto failed = ai_message_send_stream(question("q"), "r", fw::Channel(1, app.channel_recorder()), state.data);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find("timed out"), std::string::npos) << failed.error();
    ASSERT_EQ(app.channel_messages(1).size(), 1u);
    // The channel and the caller get the same text.
    EXPECT_EQ(app.channel_messages(1)[0].message.at("error"), failed.error());
    // client_pair() needs the client's lock, so it would hang here if the failed call still held
    // it. The token is empty because none was set.
    EXPECT_EQ(state.client_pair().first, std::nullopt) << "the client's lock was let go";

    fw::testing::RecordingAppHandle dead;
    // Nothing is expected to listen on port 1, so the connection fails at once instead of timing
    // out.
    state.data.request_client->lock()->base_url = "http://127.0.0.1:1";
    auto unreachable = ai_message_send_stream(question("q"), "r", fw::Channel(2, dead.channel_recorder()), state.data);
    ASSERT_FALSE(unreachable.ok());
    // The message names the full URL. What follows the prefix is the transport's own wording and
    // is left open.
    EXPECT_EQ(unreachable.error().rfind("error sending request for url (http://127.0.0.1:1/ai/chat/message/send-stream): ", 0), 0u)
        << unreachable.error();
}

// A listener that never accepts and whose queue is full: connection attempts wait unanswered.
class BlackHole {
public:
    BlackHole() {
        // Close-on-exec keeps the socket out of child processes, which could otherwise hold it
        // open.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and bind picks a free one; getsockname then writes it back into
        // addr, which the connects below use.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 0);
        // Goes in as the size of the buffer and comes back as the size written.
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Fill the queue; later handshakes get no answer.
        for (int i = 0; i < 4; ++i) {
            // Non-blocking, because a connect that meets the full queue would otherwise hang the
            // constructor. Even a backlog of 0 lets a connection in on Linux, so several are
            // tried.
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers_.push_back(fd);
        }
    }
    // The fillers stay open until here, since they are what keeps the queue full for as long as a
    // test runs.
    ~BlackHole() {
        for (int fd : fillers_) ::close(fd);
        ::close(listener_);
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

TEST(AiStreamRequest, AConnectionThatIsNeverAcceptedFailsWithinTheConnectTimeOut) {
    BlackHole hole;
    SignedInState state(hole.base_url());
    {
        auto client = state.data.request_client->lock();
        // The two limits lie far apart, so the bound of 10 seconds below can be met only if the
        // 300 ms connect limit ended the call and not the 30 second total.
        client->timeouts.connect = std::chrono::milliseconds(300);
        client->timeouts.total = std::chrono::seconds(30);
    }
    fw::testing::RecordingAppHandle app;
    const auto start = std::chrono::steady_clock::now();
    auto failed = ai_message_send_stream(question("q"), "r", fw::Channel(1, app.channel_recorder()), state.data);
    ASSERT_FALSE(failed.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // libcurl words a connect time-out two ways, depending on whether its own timer or the
    // socket's wait noticed first.
    const auto& why = failed.error();
    // The first wording needs both of its parts. The second one contains the configured 300 ms, so
    // it has to change along with the limit set above.
    const bool connect_timeout = (why.find("Failed to connect") != std::string::npos &&
                                  why.find("Timeout was reached") != std::string::npos) ||
                                 why.find("Connection timeout after 300 ms") != std::string::npos;
    EXPECT_TRUE(connect_timeout) << why;
}

TEST(AiStreamCommands, AreWiredWithTheirArguments) {
    fw::testing::RecordingAppHandle app;
    // A default state is enough: the bad arguments are turned down before a request is made, and
    // cancelling only looks into an empty table.
    app.state().manage(std::make_shared<AppData>());
    // Sends the command by name, as a window would. The handler returns true for a known command
    // even when its arguments are bad; that failure is in the answer.
    auto run = [&](const char* command, Json args) {
        auto answer = std::make_shared<fw::testing::CapturedAnswer>();
        EXPECT_TRUE(invoke_handler(app, fw::testing::make_invocation(command, std::move(args), answer)));
        return *answer->wait();
    };
    // A channel argument travels as a string of this form, with the channel's id at the end.
    auto no_body = run("ai_message_send_stream", {{"requestId", "r"}, {"onEvent", "__CHANNEL__:1"}});
    EXPECT_EQ(no_body.value, "invalid args `body` for command `ai_message_send_stream`: command ai_message_send_stream "
                             "missing required key body");
    // The inner braces make a JSON array of two strings, not an object. A struct may be given as a
    // list of its fields, but then all four are needed.
    auto short_body = run("ai_message_send_stream", {{"body", {"c", "q"}}, {"requestId", "r"}, {"onEvent", "__CHANNEL__:1"}});
    EXPECT_EQ(short_body.value, "invalid args `body` for command `ai_message_send_stream`: invalid length 2, expected "
                                "struct AiMessageRequest with 4 elements");
    // This error comes from the command itself, which shows that requestId reached it.
    auto unknown = run("ai_message_cancel_stream", {{"requestId", "nobody"}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "未找到指定请求ID的任务: nobody");
}

}  // namespace
}  // namespace veko
