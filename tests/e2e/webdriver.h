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

private:
    const Driver& driver_;
    std::string id_;
    std::string error_;
};

// The program the end-to-end tests drive: $VEKO_E2E_PROGRAM, else the framework's test host.
std::string program_under_test();

// The application itself, in the build folder above the tests' own.
std::string veko_program();

}  // namespace veko::e2e
