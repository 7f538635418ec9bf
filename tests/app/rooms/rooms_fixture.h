#pragma once
// The application state of a signed-in demo account against a server, for the contact, room and
// assistant commands.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "signin/app_state_fixture.h"
#include "support/database_fixture.h"
#include "support/demo_sign_in.h"
#include "support/devserver_process.h"

namespace veko::testsupport {

class SignedInState : public AppState {
public:
    using AppState::AppState;

    // Signs in through the client and fills the session, as sign-in does; returns the uid.
    std::string sign_in(const std::string& account, const std::string& password) {
        auto uid = sign_in_demo_account(*data.request_client->lock(), account, password);
        if (!uid) throw std::runtime_error("sign-in failed: " + uid.error());
        data.session->lock()->uid = *uid;
        return *uid;
    }

    void sign_in_as(const std::string& uid) { data.session->lock()->uid = uid; }

    std::vector<std::vector<std::string>> rows(const std::string& sql) { return RawDb(open_file()).rows(sql); }
    std::string value(const std::string& sql) { return RawDb(open_file()).value(sql); }
    std::string exec(const std::string& sql) { return RawDb(open_file()).exec(sql); }
};

// A stand-in server of the test's own (with the demo data unless told otherwise), the application
// state against it and the log.
class DemoServerTest : public ::testing::Test {
protected:
    explicit DemoServerTest(std::vector<std::string> args = {"--demo"}) : server(std::move(args)), state(server.base_url()) {}

    LogCapture log;
    DevServerProcess server;
    SignedInState state;
};

// Whether a log line holds `part` (error lines add the chain of causes after their text).
inline bool logged(const LogCapture& log, std::string_view part) {
    for (const auto& line : log.lines())
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// Waits until `done()` holds, for at most `timeout`.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace veko::testsupport
