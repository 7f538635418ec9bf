#pragma once
// A minimal WebDriver client and a driver process for end-to-end tests: WebKitWebDriver runs under
// its own X server and session bus and starts the program through the launcher script.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace veko::e2e {

using Json = nlohmann::json;

struct Reply {
    long status = 0;  // HTTP status; 0 when the driver could not be reached
    Json body;
    Json value() const { return body.is_object() && body.contains("value") ? body["value"] : Json(); }
};

class Driver {
public:
    // Starts WebKitWebDriver on a free port. `data_home` holds the program's data and cache folders.
    explicit Driver(const std::filesystem::path& data_home);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    bool ready() const { return ready_; }
    Reply request(const std::string& method, const std::string& path, const Json& body = Json()) const;

private:
    void start(const std::filesystem::path& data_home);
    void stop();
    int port_ = 0;
    int pid_ = 0;
    bool ready_ = false;
};

class Session {
public:
    // Starts `program` with `args` through the launcher.
    Session(const Driver& driver, const std::string& program, const std::vector<std::string>& args);
    ~Session();

    bool ok() const { return !id_.empty(); }
    const std::string& error() const { return error_; }
    std::vector<std::string> window_handles() const;
    bool switch_to(const std::string& handle) const;
    // Selects the program's first window; false when it has none.
    bool switch_to_first_window() const;
    // Runs `script` as an asynchronous script (its last argument is the completion callback).
    Reply execute_async(const std::string& script, const Json& args = Json::array()) const;
    Reply execute(const std::string& script, const Json& args = Json::array()) const;
    // The WebDriver id of the first element matching a CSS selector in the current window, or "".
    std::string find(const std::string& css) const;
    // Types into an element as a user would (key by key), or clicks it.
    bool type(const std::string& element, const std::string& text) const;
    bool click(const std::string& element) const;
    // The handle of the window whose page runs under `label`, once it exists and its view has
    // rendered (waits up to `timeout`); "" when it does not show up.
    std::string wait_for_window(const std::string& label, std::chrono::milliseconds timeout) const;
    // Waits until no window's page runs under `label`.
    bool wait_until_gone(const std::string& label, std::chrono::milliseconds timeout) const;

private:
    const Driver& driver_;
    std::string id_;
    std::string error_;
};

// The application, built beside the tests of this build tree.
std::string veko_program();

// The application run by a driver of its own, with its data under `data_home`.
struct AppRun {
    explicit AppRun(const std::filesystem::path& data_home, const std::string& program = veko_program())
        : driver(data_home), session(driver, program, {}) {}
    bool ok() const { return driver.ready() && session.ok(); }
    std::string error() const { return driver.ready() ? session.error() : "WebKitWebDriver did not start"; }

    Driver driver;
    Session session;
};

// The program the end-to-end tests drive: $VEKO_E2E_PROGRAM, else the framework's test host.
std::string program_under_test();


}  // namespace veko::e2e
