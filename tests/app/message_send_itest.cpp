// send_msg end to end: the pending row, the background send through the real stand-in server or a
// scripted one, the row's outcome and the one channel that answers; and a program killed while
// the send is under way.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "command/message_command.h"
#include "support/devserver_process.h"
#include "support/message_commands_fixture.h"
#include "support/scripted_http_server.h"

namespace veko {
namespace {

using testsupport::DevServerProcess;
using testsupport::LogCapture;
using testsupport::MessageApp;
using testsupport::RecordedChannel;
using testsupport::ScriptedHttpServer;
using testsupport::ScriptedReply;
using testsupport::ScriptedRequest;

constexpr const char* kAlice = "10001";

// The whole client is replaced, so tokens held by an earlier one are lost: call this before
// sign_in, not after. An ASSERT in a helper like this one returns from the helper alone, and the
// calling test goes on unless it checks for the failure itself.
void use_server(MessageApp& m, const std::string& base_url) {
    Settings settings;
    settings.backend = {base_url, "ws://127.0.0.1:1/websocket", "veko_pc", "veko_pc_secret"};
    auto client = create_request_client(settings);
    ASSERT_TRUE(client.ok()) << client.error();
    m.app.request_client = std::make_shared<fw::Mutex<ImRequestClient>>(std::move(*client));
}

// Logs in through the client that use_server installed and keeps both tokens on it for later
// requests. The lock is held until the function returns. The answer has two layers, a result and
// an optional inside it, hence the double dereference once both have been checked.
void sign_in(MessageApp& m, const std::string& account, const std::string& password) {
    auto client = m.app.request_client->lock();
    auto data = client->request(UrlKind::Login, Json{{"grantType", "PASSWORD"}, {"account", account},
                                                      {"password", password}, {"deviceType", "PC"}});
    ASSERT_TRUE(data.ok() && data->has_value()) << (data.ok() ? "no data" : data.error());
    client->token = (**data)["token"].get<std::string>();
    client->refresh_token = (**data)["refreshToken"].get<std::string>();
}

ChatMessageReq text(const std::string& id, std::optional<std::string> room, const std::string& content) {
    ChatMessageReq req;
    req.id = id;
    req.room_id = std::move(room);
    req.msg_type = 1;
    req.body = Json{{"content", content}};
    return req;
}

class SendThroughDevServer : public ::testing::Test {
protected:
    // Each step needs the one before it: the server must exist to give its base_url, and the
    // client must point there before the login. If a step fails an ASSERT, GoogleTest sees the
    // fatal failure after SetUp and does not run the test body.
    void SetUp() override {
        server_ = std::make_unique<DevServerProcess>(std::vector<std::string>{"--demo"});
        m_ = std::make_unique<MessageApp>(kAlice);
        use_server(*m_, server_->base_url());
        sign_in(*m_, "alice", "Alice@123");
    }

    // Members are destroyed in reverse order, so the app goes before the server it talks to, and
    // the log capture outlives both.
    LogCapture logs_;
    std::unique_ptr<DevServerProcess> server_;
    std::unique_ptr<MessageApp> m_;
};

TEST_F(SendThroughDevServer, ASentMessageBecomesSuccessUnderTheServersId) {
    RecordedChannel ok(1), err(2);
    auto answer = send_msg(m_->app, text("T1", "20001", "你好"), ok.channel(), err.channel());
    ASSERT_TRUE(answer.ok()) << answer.error();
    // A null answer says only that the message was accepted for sending. The finished record
    // arrives later on the ok channel, so the outcome has to be waited for there.
    EXPECT_EQ(*answer, OrderedJson(nullptr));
    EXPECT_TRUE(logs_.has(log::Level::Info, "veko_app_lib::command::message_command",
                          "Message saved to local database, ID: T1"));

    auto got = ok.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(err.messages().empty());
    const auto& record = got[0];
    const std::string server_id = record["message"]["id"].get<std::string>();
    EXPECT_NE(server_id, "T1");
    EXPECT_EQ(record["createId"], server_id);
    // The id changes from T1 to the server's one, and oldMsgId is what ties the record back to the
    // message as it was sent.
    EXPECT_EQ(record["oldMsgId"], "T1");
    EXPECT_EQ(record["message"]["body"], (OrderedJson{{"content", "你好"}}));
    EXPECT_EQ(record["timeBlock"], 1);
    // The whole list is compared, so this also proves that no second row is left behind under T1.
    EXPECT_EQ(m_->rows(), (std::vector<std::string>{server_id + "|20001|10001|success|1|{\"content\":\"你好\"}"}));

    // The server lists what was sent, under the same id.
    auto client = m_->app.request_client->lock();
    auto list = client->request(UrlKind::GetMsgList, Json{{"async", true}});
    ASSERT_TRUE(list.ok() && list->has_value());
    bool listed = false;
    for (const auto& r : **list) listed = listed || r["message"]["id"] == server_id;
    EXPECT_TRUE(listed);
}

TEST_F(SendThroughDevServer, ARefusedSendEndsFailOnTheErrorChannel) {
    // Room 20003 is bob's and carol's: the server refuses alice's message there.
    RecordedChannel ok(1), err(2);
    // The call itself still succeeds although the server will refuse: the refusal shows up on the
    // error channel and in the row's status.
    ASSERT_TRUE(send_msg(m_->app, text("T2", "20003", "hi"), ok.channel(), err.channel()).ok());
    auto got = err.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    // The error channel carries the bare local id, not a record. With no server id to take over,
    // the row below keeps T2 as well.
    EXPECT_EQ(got[0], "T2");
    EXPECT_TRUE(ok.messages().empty());
    EXPECT_EQ(m_->rows(), (std::vector<std::string>{"T2|20003|10001|fail|1|{\"content\":\"hi\"}"}));
}

TEST_F(SendThroughDevServer, AnEchoAlreadyStoredUnderTheServersIdTakesTheLocalRowIn) {
    // The server's copy arrives first (as a push handed to save_msg would store it), then the send's answer.
    RecordedChannel ok(1), err(2);
    {
        // The braces end the client's lock here, before the sends that follow.
        auto client = m_->app.request_client->lock();
        auto next = client->request(UrlKind::GetMsgList, Json{{"async", true}});
        ASSERT_TRUE(next.ok());
    }
    // Learn the id the server will give the next message by sending one first.
    ASSERT_TRUE(send_msg(m_->app, text("T3", "20001", "one"), ok.channel(), err.channel()).ok());
    auto first = ok.wait_for(1);
    ASSERT_EQ(first.size(), 1u);
    // Relies on the server numbering messages one after another: if the first got 41, the echo is
    // stored under 42. Another message sent to this server in between would break the guess; the
    // id check on got[1] below would show it.
    const auto next_id = std::to_string(std::stoll(first[0]["message"]["id"].get<std::string>()) + 1);
    MessageResp early;
    early.from_user.uid = kAlice;
    early.message.id = next_id;
    early.message.room_id = "20001";
    early.message.type = 1;
    early.message.body = Json{{"content", "two"}};
    early.message.send_time = 1;
    ASSERT_TRUE(save_msg(m_->app, early).ok());

    ASSERT_TRUE(send_msg(m_->app, text("T4", "20001", "two"), ok.channel(), err.channel()).ok());
    // The ok channel still holds the answer for T3, so two messages are awaited: got[0] belongs to
    // T3 and got[1] to T4.
    auto got = ok.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1]["message"]["id"], next_id);
    // Asks for both ids at once. Two rows would mean that the local T4 row stayed beside the echo
    // instead of being merged into it.
    EXPECT_EQ(m_->rows("id = '" + next_id + "' OR id = 'T4'").size(), 1u);
    EXPECT_EQ(m_->db.raw.value("SELECT send_status FROM im_message WHERE id = '" + next_id + "'"), "success");
}

// ---- replies the real server does not give ----

struct ScriptedCase {
    const char* title;
    ScriptedReply reply;
    const char* status;       // of the local row afterwards, under its local id
    // The channel that must answer with the local id; the other one must stay empty.
    bool on_error_channel;
    const char* logged;       // a part of the error line, or nullptr
};

TEST(SendWithScriptedServer, EveryOutcomeAnswersOnOneChannel) {
    // Five of the replies end in fail. The one with code 200 and a message lacking its id is
    // different: the row stays pending, yet the error channel still answers and the error is
    // logged.
    const ScriptedCase cases[] = {
        {"refused with a code", ScriptedReply::json(R"({"code":500,"msg":"boom","data":null})"), "fail", true, nullptr},
        {"accepted without data", ScriptedReply::json(R"({"code":200,"data":null})"), "fail", true, nullptr},
        {"connection closed", ScriptedReply::close(), "fail", true, nullptr},
        {"signed out", ScriptedReply::json(R"({"code":401,"msg":"x"})"), "fail", true, nullptr},
        {"accepted without an id",
         ScriptedReply::json(R"({"code":200,"data":{"fromUser":{"uid":"u1"},"message":{"roomId":"r1","body":null}}})"),
         "pending", true, "Request error: Message ID is None for successful status"},
        {"a record with a key given twice",
         ScriptedReply::json(
             R"({"code":200,"data":{"fromUser":{"uid":"u1","uid":"u2"},"message":{"id":"9","roomId":"r1"}}})"),
         "fail", true, nullptr},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        // The handler refers to the loop's current case, which is sound because the server is
        // destroyed at the end of each pass. Log capture, server and app are all made anew per
        // case, so the id L1 can be used again.
        ScriptedHttpServer server([&](const ScriptedRequest&) { return c.reply; });
        MessageApp m("u1");
        use_server(m, server.base_url());
        RecordedChannel ok(1), err(2);
        ASSERT_TRUE(send_msg(m.app, text("L1", "r1", "x"), ok.channel(), err.channel()).ok()) << c.title;
        auto got = (c.on_error_channel ? err : ok).wait_for(1);
        ASSERT_EQ(got.size(), 1u) << c.title;
        // An absent message cannot be waited for. The pause gives a wrong second answer time to
        // arrive before the other channel is checked for being empty.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ((c.on_error_channel ? ok : err).messages().size(), 0u) << c.title;
        if (c.on_error_channel) {
            EXPECT_EQ(got[0], "L1") << c.title;
        }
        EXPECT_EQ(m.db.raw.value("SELECT send_status FROM im_message WHERE id = 'L1'"), c.status) << c.title;
        if (c.logged) {
            EXPECT_TRUE(logs.has(log::Level::Error, "veko_app_lib::command::message_command", c.logged)) << c.title;
        }
    }
}

TEST(SendWithScriptedServer, TheRequestCarriesEveryKeyAndTheServersBodyReplacesTheStoredOne) {
    ScriptedHttpServer server([](const ScriptedRequest&) {
        return ScriptedReply::json(
            R"({"code":200,"data":{"fromUser":{"uid":"u1"},"message":{"id":"777","roomId":"","body":null}}})");
    });
    MessageApp m("u1");
    use_server(m, server.base_url());
    RecordedChannel ok(1), err(2);
    ChatMessageReq req;
    // Just id and skip are set, so the other fields show how unset values travel.
    req.id = "t1";
    req.skip = true;
    ASSERT_TRUE(send_msg(m.app, req, ok.channel(), err.channel()).ok());
    auto got = ok.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    auto sent = server.requests_to("/im/chat/msg");
    ASSERT_EQ(sent.size(), 1u);
    // Compared as raw text: unset fields must be sent as null rather than left out, and the order
    // of the keys counts too.
    EXPECT_EQ(sent[0].body, R"({"id":"t1","roomId":null,"msgType":null,"body":null,"skip":true,"isTemp":null,"isPushMessage":null})");
    EXPECT_EQ(got[0]["message"]["id"], "777");
    EXPECT_EQ(got[0]["message"]["body"], nullptr);
    // The reply's null body ends up as a NULL column, and its empty roomId does not stop the row
    // from becoming success under 777.
    EXPECT_EQ(m.rows(), (std::vector<std::string>{"777||u1|success|1|NULL"}));
}

// ---- a program killed during the send ----

// Run only as the child of the test below: stores a message whose send never gets an answer,
// says so, and waits to be killed.
TEST(SendKilledChild, StoresAndWaits) {
    const char* db_file = std::getenv("VEKO_SEND_CHILD_DB");
    const char* url = std::getenv("VEKO_SEND_CHILD_URL");
    // In an ordinary run of the test program the variables are not set, so this test skips itself.
    if (!db_file || !url) GTEST_SKIP() << "runs only as the child of SendKilled";
    // Opens the parent's database file, so the row stored here can be read by the parent after
    // this process is dead.
    auto pool = db::Pool::open(db_file);
    ASSERT_TRUE(pool.ok());
    AppData app;
    app.db_conn = std::make_shared<fw::RwLock<db::Connection>>(*pool);
    app.session = std::make_shared<fw::Mutex<UserSession>>();
    app.session->lock()->uid = "u1";
    Settings settings;
    settings.backend = {url, "", "veko_pc", "veko_pc_secret"};
    auto client = create_request_client(settings);
    ASSERT_TRUE(client.ok());
    app.request_client = std::make_shared<fw::Mutex<ImRequestClient>>(std::move(*client));
    RecordedChannel ok(1), err(2);
    ASSERT_TRUE(send_msg(app, text("K1", "r1", "bye"), ok.channel(), err.channel()).ok());
    std::printf("stored\n");
    // Standard output is a pipe here and therefore fully buffered. Without the flush the parent
    // would not see the line while this process sleeps. It is printed after send_msg has returned,
    // so the row is already stored by then.
    std::fflush(stdout);
    // Keeps the process alive long enough to be killed. Should the parent vanish, it ends by
    // itself after a minute.
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST(SendKilled, AProgramKilledBeforeTheServerAnswersLeavesTheRowPending) {
    // Set in the server's handler while the test's loop below polls it, hence atomic.
    std::atomic<bool> asked{false};
    ScriptedHttpServer server([&](const ScriptedRequest&) {
        asked = true;
        // The request is taken but not answered, so neither success nor fail can be written to the
        // row.
        return ScriptedReply::stall();
    });
    MessageApp m("u1");
    const std::string self = "/proc/self/exe";
    // Everything the child needs is made before the fork: only exec follows it there.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back("VEKO_SEND_CHILD_DB=" + m.db.file().string());
    env_text.push_back("VEKO_SEND_CHILD_URL=" + server.base_url());
    // Pointers are taken only once env_text is complete: a later push_back could move the strings
    // and leave them dangling.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        execle(self.c_str(), self.c_str(), "--gtest_filter=SendKilledChild.StoresAndWaits", static_cast<char*>(nullptr),
               envp.data());
        // Reached only if exec fails. _exit skips the exit handlers and buffer flushing inherited
        // from the parent, which would otherwise run a second time.
        _exit(127);
    }
    // The parent must give up its own write end, or read would never report the end of the pipe if
    // the child died early.
    close(out[1]);
    // GoogleTest's own output comes through the same pipe, so the marker is searched for within
    // the collected text. Reading byte by byte stops right at the marker or at the end of the
    // pipe.
    std::string seen;
    char c;
    while (seen.find("stored\n") == std::string::npos && read(out[0], &c, 1) == 1) seen += c;
    close(out[0]);
    ASSERT_NE(seen.find("stored\n"), std::string::npos) << seen;
    // The child reports the stored row possibly before its background request reaches the server.
    // This waits up to 500 times 10 ms, about five seconds, for the request.
    for (int i = 0; i < 500 && !asked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(asked);  // the send is under way
    kill(child, SIGKILL);
    int status = 0;
    // Reaps the child before the table is read, so its process can no longer write to the file.
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(m.rows(), (std::vector<std::string>{"K1|r1|u1|pending|1|{\"content\":\"bye\"}"}));
}

}  // namespace
}  // namespace veko
