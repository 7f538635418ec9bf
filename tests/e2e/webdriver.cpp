/*
 * Starts WebKitWebDriver as a child process and drives the program through it with JSON over HTTP.
 * A Driver picks a port, spawns the process with its own data folders and polls until it answers;
 * a Session then opens the program, and its calls become requests under the session's id. All of
 * them go through Driver::request, which reports failure in the Reply and not by throwing. The
 * current window is state held by the driver process, so a switch affects every later script,
 * lookup or click. A Session has to end before its Driver, because its destructor still sends a
 * request.
 */
#include "webdriver.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

extern char** environ;

namespace veko::e2e {
namespace {

// Binding to port 0 lets the kernel choose an unused loopback port, which getsockname then reads
// back. The socket is closed before returning so that the driver can bind the port itself; nothing
// reserves it in between. Returns 0 if either call fails.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

// curl treats any return value other than the number of bytes it handed over as an error and
// aborts the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

}  // namespace

std::string veko_program() { return std::string(VEKO_BINARY_DIR) + "/veko"; }

// A variable that is set but empty counts as unset, so the built-in default applies.
std::string program_under_test() {
    if (const char* p = std::getenv("VEKO_E2E_PROGRAM"); p && *p) return p;
    return VEKO_DEFAULT_PROGRAM;
}

Driver::Driver(const std::filesystem::path& data_home) {
    // Drivers started at the same moment may pick the same free display; the loser starts again.
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
        stop();
        start(data_home);
    }
}

// The negative pid signals the whole process group, so the wrapper script goes together with what
// it started in that group. The early return matters: with a pid of 0, kill would hit the test's
// own group. After the grace period SIGKILL ends what ignored SIGTERM, and waitpid reaps the
// child.
void Driver::stop() {
    if (!pid_) return;
    ::kill(-pid_, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
}

// Blocks until the driver answers, its process exits, or 20 seconds pass. On a timeout pid_ stays
// set, so the next attempt or the destructor still stops the process.
void Driver::start(const std::filesystem::path& data_home) {
    port_ = free_port();
    std::vector<std::string> cmd = {std::string(VEKO_SOURCE_DIR) + "/tests/support/with-display", "WebKitWebDriver",
                                    "--port=" + std::to_string(port_)};
    std::vector<std::string> env;
    // Inherited values are left out rather than overridden, since a duplicate name in an
    // environment block has no dependable winner.
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        if (kv.rfind("XDG_DATA_HOME=", 0) == 0 || kv.rfind("XDG_CACHE_HOME=", 0) == 0 ||
            kv.rfind("XDG_CONFIG_HOME=", 0) == 0 || kv.rfind("DISPLAY=", 0) == 0) {
            continue;
        }
        env.push_back(kv);
    }
    env.push_back("XDG_DATA_HOME=" + (data_home / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (data_home / "cache").string());
    env.push_back("XDG_CONFIG_HOME=" + (data_home / "config").string());
    env.push_back("NO_AT_BRIDGE=1");
    // These arrays point into the strings of cmd and env, so neither vector may change before the
    // spawn.
    std::vector<char*> argv, envp;
    for (auto& a : cmd) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child leader of a new group whose id equals its pid, which is what stop()
    // signals.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), envp.data()) == 0) pid_ = pid;
    posix_spawnattr_destroy(&attr);
    if (!pid_) return;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        // The child has exited and is now reaped, so its pid may be reused; clearing pid_ keeps
        // stop() from signalling a stranger.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = 0;
            return;
        }
        auto status = request("GET", "/status");
        if (status.status == 200) {
            ready_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

Driver::~Driver() { stop(); }

Reply Driver::request(const std::string& method, const std::string& path, const Json& body) const {
    Reply reply;
    CURL* curl = curl_easy_init();
    if (!curl) return reply;
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    std::string response, payload = body.is_null() ? std::string() : body.dump();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // The limit covers the whole exchange, so a script that takes longer than 60 seconds ends as a
    // failed request.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    if (method == "POST") {
        // A POST without a body still sends an empty JSON object. curl does not copy POSTFIELDS,
        // so payload must outlive the perform call.
        if (payload.empty()) payload = "{}";
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    if (curl_easy_perform(curl) == CURLE_OK) {
        // curl writes a long through this pointer, so the field's type must match.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        // With exceptions turned off, a response that is not JSON gives a discarded value instead
        // of throwing.
        reply.body = Json::parse(response, nullptr, false);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

// The driver launches the launcher binary, with the program as its first argument and args after
// it: program P with {"-a"} gives ["P", "-a"]. On failure id_ stays empty and error_ holds the
// status and body.
Session::Session(const Driver& driver, const std::string& program, const std::vector<std::string>& args)
    : driver_(driver) {
    Json launch_args = Json::array({program});
    for (const auto& a : args) launch_args.push_back(a);
    Json caps = {{"capabilities",
                  {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", VEKO_E2E_LAUNCHER}, {"args", launch_args}}}}}}}};
    auto reply = driver_.request("POST", "/session", caps);
    auto value = reply.value();
    if (reply.status == 200 && value.is_object() && value.contains("sessionId")) {
        id_ = value["sessionId"].get<std::string>();
    } else {
        error_ = "new session failed (" + std::to_string(reply.status) + "): " + reply.body.dump();
    }
}

Session::~Session() {
    if (!id_.empty()) driver_.request("DELETE", "/session/" + id_);
}

std::vector<std::string> Session::window_handles() const {
    std::vector<std::string> out;
    auto value = driver_.request("GET", "/session/" + id_ + "/window/handles").value();
    if (value.is_array()) {
        for (const auto& h : value) out.push_back(h.get<std::string>());
    }
    return out;
}

bool Session::switch_to(const std::string& handle) const {
    return driver_.request("POST", "/session/" + id_ + "/window", Json{{"handle", handle}}).status == 200;
}

bool Session::switch_to_first_window() const {
    auto handles = window_handles();
    return !handles.empty() && switch_to(handles.front());
}

Reply Session::execute_async(const std::string& script, const Json& args) const {
    return driver_.request("POST", "/session/" + id_ + "/execute/async", Json{{"script", script}, {"args", args}});
}

Reply Session::execute(const std::string& script, const Json& args) const {
    return driver_.request("POST", "/session/" + id_ + "/execute/sync", Json{{"script", script}, {"args", args}});
}

namespace {
// The property under which a WebDriver reply carries an element reference.
const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// The label of the window of the current page once the application has rendered into it, else
// "". It answers at once: a hidden page's timers may be held back, and the caller polls anyway.
const char* kLabelScript = R"JS(
    const done = arguments[arguments.length - 1];
    const bridge = window.__VEKO_INTERNALS__;
    done(bridge && document.querySelector('#app > *') ? bridge.metadata.currentWindow.label : '');
)JS";
}  // namespace

// Looks once, without waiting, in the current window. The returned reference is what type() and
// click() take; "" means no match or a failed request.
std::string Session::find(const std::string& css) const {
    auto value = driver_.request("POST", "/session/" + id_ + "/element", Json{{"using", "css selector"}, {"value", css}}).value();
    if (!value.is_object() || !value.contains(kElementKey)) return "";
    return value[kElementKey].get<std::string>();
}

bool Session::type(const std::string& element, const std::string& text) const {
    return driver_.request("POST", "/session/" + id_ + "/element/" + element + "/value", Json{{"text", text}}).status == 200;
}

bool Session::click(const std::string& element) const {
    return driver_.request("POST", "/session/" + id_ + "/element/" + element + "/click", Json::object()).status == 200;
}

// On success the session is left switched to the found window. The deadline is checked only
// between passes, so a slow pass can overrun it, and a zero timeout returns "" without looking.
std::string Session::wait_for_window(const std::string& label, std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        for (const auto& handle : window_handles()) {
            // A window may close between the listing and the switch; it is skipped and the next
            // pass lists again.
            if (!switch_to(handle)) continue;
            auto reply = execute_async(kLabelScript);
            if (reply.status == 200 && reply.value() == label) return handle;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return "";
}

// Succeeds after the first full pass in which no window reports the label. Each pass visits the
// listed windows in turn and so moves the current window; switch again before using the session.
bool Session::wait_until_gone(const std::string& label, std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        bool found = false;
        for (const auto& handle : window_handles()) {
            if (switch_to(handle) && execute_async(kLabelScript).value() == label) found = true;
        }
        if (!found) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

}  // namespace veko::e2e
