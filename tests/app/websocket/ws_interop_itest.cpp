// The client against a WebSocket server we did not write (Debian's python3-websockets) over TLS,
// with a certificate authority made for the test: text frames both ways, a fragmented message, a
// ping, heartbeats and the closing handshake; SNI is sent; a certificate for another host name, or
// from an authority the system does not trust, is refused.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "websocket/ws_fixture.h"

namespace veko {
namespace {

using testsupport::eventually;
using namespace std::chrono_literals;

// A full path, because execv does not search PATH.
constexpr const char* kPython = "/usr/bin/python3";

// Reports every step as one JSON line {"kind", "value"} in the report file.
constexpr const char* kServerScript = R"PY(
import asyncio, json, ssl, sys
import websockets

cert, key, report_path = sys.argv[1], sys.argv[2], sys.argv[3]
out = open(report_path, "a", buffering=1)

def report(kind, value):
    out.write(json.dumps({"kind": kind, "value": value}) + "\n")

async def handler(ws, path):
    report("path", path)
    await ws.send(json.dumps({"type": "online", "data": {"n": 1}}))
    await ws.send(['{"type":"msgRecall",', '"data":{"msgId":"f-1"}}'])
    pong = await ws.ping(b"are you there")
    await asyncio.wait_for(pong, 5)
    report("pong", True)
    try:
        async for message in ws:
            report("text", message)
            if json.loads(message).get("type") == "2":
                await ws.send(json.dumps({"type": "3", "timestamp": 1}))
    except websockets.ConnectionClosed:
        pass
    report("closed", {"code": ws.close_code, "reason": ws.close_reason})

def sni(sslobj, name, context):
    report("sni", name)

async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.sni_callback = sni
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()

asyncio.run(main())
)PY";

// Returns 0 only if the shell ran and the command succeeded. The redirection is added at the end
// of the text, so pass a single command.
int run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A certificate authority and two server certificates signed by it: one for "localhost" and
// 127.0.0.1, one for another host name.
struct TestPki {
    // Each step runs only if the one before succeeded, so ok is true only when the authority and
    // both certificates exist.
    explicit TestPki(const std::filesystem::path& dir) : dir(dir) {
        const std::string d = dir.string();
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // Makes the self-signed root. Without -nodes openssl would ask for a passphrase, and
        // without CA:TRUE and keyCertSign the root could not vouch for the server certificates.
        ok = run_quietly("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + d +
                         "/ca.pem -days 2 -subj '/CN=Veko Test CA' -addext basicConstraints=critical,CA:TRUE"
                         " -addext keyUsage=critical,keyCertSign,cRLSign") == 0;
        // Both certificates come from the same authority, so "wrong" differs from "right" in its
        // names alone and can fail only the host check.
        ok = ok && issue("right", "localhost", "DNS:localhost,IP:127.0.0.1");
        ok = ok && issue("wrong", "other.invalid", "DNS:other.invalid");
    }

    // Works in three steps: the extension file, then a key with its signing request, then the
    // signature of the authority. The host names go in through the extension file because "openssl
    // x509 -req" does not take extensions over from the request by default.
    bool issue(const std::string& name, const std::string& cn, const std::string& san) {
        const std::string d = dir.string();
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // openssl reads the file.
        std::ofstream(dir / (name + ".ext")) << "subjectAltName=" << san
                                              << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        return run_quietly("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "/" +
                           name + ".key -out " + d + "/" + name + ".csr -subj '/CN=" + cn + "'") == 0 &&
               run_quietly("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                           "/ca.key -CAcreateserial -days 2 -out " + d + "/" + name + ".pem -extfile " + d + "/" +
                           name + ".ext") == 0;
    }

    std::filesystem::path dir;
    bool ok = false;
};

// The Python server in a process of its own, stopped at the end of the test.
class PythonServer {
public:
    // Starts the server and returns once it has printed its port, or with port 0 if it could not
    // start; callers check port(). The report file is named after the certificate, so two servers
    // in one directory, "right" and "wrong", keep their reports apart.
    PythonServer(const std::filesystem::path& dir, const std::string& cert) : report_(dir / (cert + ".jsonl")) {
        std::ofstream(dir / "server.py") << kServerScript;
        std::vector<std::string> args = {kPython, (dir / "server.py").string(), (dir / (cert + ".pem")).string(),
                                         (dir / (cert + ".key")).string(), report_.string()};
        // Built before the fork, so the child has only system calls to make. The pointers lead
        // into args, which must not change until execv; the null pointer ends the list.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        // Both ends close on exec, so the Python process keeps only the copy that dup2 makes as
        // its standard output.
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        // If fork fails, pid_ stays -1 and the parent carries on: with the write end closed the
        // read finds the end of the pipe, the line stays empty and the port 0.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(out[1], STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        pollfd pfd{out[0], POLLIN, 0};
        // The 10 s limit holds for each byte, not for the whole line. If the server dies early,
        // the read returns 0 and the loop ends at once, since the parent has closed its own write
        // end.
        while (::poll(&pfd, 1, 10000) > 0) {
            char c;
            if (::read(out[0], &c, 1) != 1 || c == '\n') break;
            line += c;
        }
        ::close(out[0]);
        // The script prints the port the system chose as its first line, for example "43211".
        if (!line.empty()) port_ = static_cast<std::uint16_t>(std::stoi(line));
    }
    ~PythonServer() {
        // The guard matters: kill() with -1 would signal every process this user may signal. The
        // waitpid then collects the child, so no zombie remains.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    std::uint16_t port() const { return port_; }

    // The reported values of one kind, in order.
    std::vector<Json> reports(const std::string& kind) const {
        std::vector<Json> out;
        std::ifstream in(report_);
        for (std::string line; std::getline(in, line);) {
            // The server may be writing while this reads. A half-written line parses to a
            // discarded value instead of throwing, is skipped here, and is found whole by a later
            // poll.
            Json entry = Json::parse(line, nullptr, false);
            if (entry.is_object() && entry["kind"] == kind) out.push_back(entry["value"]);
        }
        return out;
    }

private:
    std::filesystem::path report_;
    pid_t pid_ = -1;
    // 0 means that the server did not start.
    std::uint16_t port_ = 0;
};

// Has its own setup instead of WsFixture's, because there is no devserver to sign in to: the token
// is simply set, and the other end is the Python process.
class WsInterop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(run_quietly(std::string(kPython) + " -c 'import websockets'"), 0)
            << "python3-websockets is missing (scripts/bootstrap installs it)";
        pki = std::make_unique<TestPki>(dir.path());
        ASSERT_TRUE(pki->ok) << "openssl could not make the test certificates";
        state.set_client_pair("interop-token", "refresh");
        state.app.state().manage(std::make_shared<AppData>(state.data));
        state.app.add_window("home");
    }

    // The test's server is a local of the test body and has already stopped here, so the client
    // may be retrying; the disconnect ends that. The environment variable holds for the whole
    // process and must not reach the next test.
    void TearDown() override {
        call("ws_disconnect");
        EXPECT_TRUE(websocket::wait_for_tasks_to_end(15s));
        ::unsetenv("SSL_CERT_FILE");
    }

    fw::InvokeResponse call(const std::string& name, Json args = Json::object()) {
        auto answer = std::make_shared<fw::testing::CapturedAnswer>();
        EXPECT_TRUE(invoke_handler(state.app, fw::testing::make_invocation(name, std::move(args), answer)));
        auto response = answer->wait(30s);
        return response ? *response : fw::InvokeResponse{false, OrderedJson("no answer")};
    }

    void connect_to(const std::string& url) {
        state.data.settings->lock()->backend.ws_url = url;
        // Says only that the command was accepted. Whether the connection came up is seen in
        // ws_state() or failed_with().
        ASSERT_TRUE(call("ws_init_connection", {{"params", {{"clientId", "interop"}}}}).ok);
    }
    std::string ws_state() { return call("ws_get_state").value.get<std::string>(); }
    // Looks through the whole log of the test, so it stays true once a cause has appeared and
    // cannot tell a second failure from the first.
    bool failed_with(const std::string& cause) {
        for (const auto& line : logs.lines()) {
            if (line.find(" WebSocket connection failed (attempt 1/∞) : ") != std::string::npos &&
                line.find(cause) != std::string::npos)
                return true;
        }
        return false;
    }

    testsupport::LogCapture logs;
    testsupport::TempDir dir;
    testsupport::AppState state;
    std::unique_ptr<TestPki> pki;
};

TEST_F(WsInterop, ExchangesFramesPingsAndACloseHandshakeOverTls) {
    PythonServer server(dir.path(), "right");
    ASSERT_NE(server.port(), 0) << "the Python server did not start";
    ::setenv("SSL_CERT_FILE", (dir.path() / "ca.pem").c_str(), 1);
    connect_to("wss://localhost:" + std::to_string(server.port()) + "/ws");
    ASSERT_TRUE(eventually([&] { return ws_state() == "CONNECTED"; })) << ws_state();

    // The script reports this only after the client has answered its ping, which it sends after
    // both messages.
    ASSERT_TRUE(eventually([&] { return !server.reports("pong").empty(); }));
    // Comparing whole lists also proves that there was a single TLS handshake, and below a single
    // upgrade request, hence no reconnection.
    EXPECT_EQ(server.reports("sni"), std::vector<Json>{"localhost"});
    EXPECT_EQ(server.reports("path"), std::vector<Json>{"/ws?clientId=interop&Token=interop-token"});
    // The recall is the second message sent, so once its event is there, at(0) on the earlier
    // "ws-online" events is valid too.
    ASSERT_TRUE(eventually([&] { return !state.app.events_named("ws-msg-recall").empty(); }));
    EXPECT_EQ(state.app.events_named("ws-online").at(0).payload, Json({{"n", 1}}));
    EXPECT_EQ(state.app.events_named("ws-online").at(0).target, "home");
    // Sent in two fragments, received as one message.
    EXPECT_EQ(state.app.events_named("ws-msg-recall").at(0).payload, Json({{"msgId", "f-1"}}));
    // The server sends its type "3" only in reply to a heartbeat, so a time here proves a full
    // round trip. It also fixes the order below: the heartbeat is the first text the server
    // reports, and "hi" the second.
    ASSERT_TRUE(eventually([&] { return !call("ws_get_health").value["lastPongTime"].is_null(); }));

    auto sent = call("ws_send_message", {{"params", {{"data", {{"type", "hi"}, {"data", {{"b", 1}, {"a", 2}}}}}}}});
    ASSERT_TRUE(sent.ok) << sent.value.dump();
    ASSERT_TRUE(eventually([&] { return server.reports("text").size() == 2; }));
    // The reported values are JSON strings, so the exact text counts: "data" comes before "type"
    // and "a" before "b", although the command passed them the other way round.
    EXPECT_EQ(server.reports("text"), (std::vector<Json>{R"({"type":"2"})", R"({"data":{"a":2,"b":1},"type":"hi"})"}));

    call("ws_disconnect");
    ASSERT_TRUE(eventually([&] { return !server.reports("closed").empty(); }));
    // A close frame without a status code, answered by the server.
    EXPECT_EQ(server.reports("closed")[0], Json({{"code", 1005}, {"reason", ""}}));
    EXPECT_TRUE(eventually([&] { return logs.has(log::Level::Info, websocket::kClientTarget, "WebSocket connection actively closed"); }));
}

TEST_F(WsInterop, CertificatesForAnotherHostOrFromAnUntrustedAuthorityAreRefused) {
    PythonServer wrong_host(dir.path(), "wrong");
    ASSERT_NE(wrong_host.port(), 0);
    ::setenv("SSL_CERT_FILE", (dir.path() / "ca.pem").c_str(), 1);
    connect_to("wss://localhost:" + std::to_string(wrong_host.port()) + "/ws");
    ASSERT_TRUE(eventually([&] { return failed_with("certificate verify failed"); }));
    // The handler reports the path first of all. No report means that the handshake stopped in
    // TLS, before the URL with its token was sent.
    EXPECT_TRUE(wrong_host.reports("path").empty());
    EXPECT_NE(ws_state(), "CONNECTED");

    // The first connection must be finished before the environment changes, or its retries could
    // run under the new settings and add log lines.
    call("ws_disconnect");
    ASSERT_TRUE(websocket::wait_for_tasks_to_end(10s));
    ::unsetenv("SSL_CERT_FILE");
    // This certificate does name localhost, so with the variable unset the unknown authority is
    // the only reason left to refuse it.
    PythonServer untrusted(dir.path(), "right");
    ASSERT_NE(untrusted.port(), 0);
    connect_to("wss://localhost:" + std::to_string(untrusted.port()) + "/ws");
    ASSERT_TRUE(eventually([&] {
        // The first half already logged the same message, so failed_with() would be true at once.
        // Each connection logs attempt 1 once and its retries carry higher numbers, so 2 means
        // that this connection has failed as well.
        int failures = 0;
        for (const auto& line : logs.lines()) {
            if (line.find("(attempt 1/∞)") != std::string::npos &&
                line.find("certificate verify failed") != std::string::npos)
                ++failures;
        }
        return failures == 2;
    }));
    EXPECT_TRUE(untrusted.reports("path").empty());
}

}  // namespace
}  // namespace veko
