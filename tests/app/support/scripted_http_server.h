#pragma once
// A plain HTTP/1.1 peer on 127.0.0.1 (free port) whose replies a test scripts: for the client's
// handling of replies that a well-behaved server never sends (an HTML body, a 500 status with a
// good envelope, a reply that never comes). Keeps connections alive, records every request.

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veko::testsupport {

struct ScriptedRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // without "?"; empty when none
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    int connection = 0;  // 1 for the first accepted connection, and so on
};

struct ScriptedReply {
    enum class Action { Respond, Stall, Close };
    int status = 200;
    std::string body;
    Action action = Action::Respond;

    static ScriptedReply json(std::string body, int status = 200) { return {status, std::move(body), Action::Respond}; }
    static ScriptedReply stall() { return {0, {}, Action::Stall}; }
    static ScriptedReply close() { return {0, {}, Action::Close}; }
};

class ScriptedHttpServer {
public:
    using Handler = std::function<ScriptedReply(const ScriptedRequest&)>;

    explicit ScriptedHttpServer(Handler handler);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<ScriptedRequest> requests() const;
    std::vector<ScriptedRequest> requests_to(const std::string& path) const;
    int connections() const;

private:
    void accept_loop();
    void serve(int fd, int connection);

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::vector<int> open_fds_;
    std::vector<ScriptedRequest> requests_;
    int connections_ = 0;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace veko::testsupport
