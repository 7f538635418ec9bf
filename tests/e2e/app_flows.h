#pragma once
// Steps that the end-to-end tests of the application share: the stand-in server, waiting for a
// condition in a page, typing and clicking, signing in through the form, and waiting for the main
// window.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/devserver_process.h"
#include "webdriver.h"

namespace veko::e2e {

using namespace std::chrono_literals;

// The stand-in server, with the program's environment pointing at it for as long as it runs (the
// program reads its server addresses from the environment, which the driver passes on).
class AppServer {
public:
    explicit AppServer(std::vector<std::string> args = {"--demo"}) : process_(std::move(args)) {
        ::setenv("APP_BACKEND__BASE_URL", process_.base_url().c_str(), 1);
        ::setenv("APP_BACKEND__WS_URL", ("ws://127.0.0.1:" + std::to_string(process_.port()) + "/websocket").c_str(), 1);
    }
    ~AppServer() {
        ::unsetenv("APP_BACKEND__BASE_URL");
        ::unsetenv("APP_BACKEND__WS_URL");
    }
    AppServer(const AppServer&) = delete;
    AppServer& operator=(const AppServer&) = delete;

    std::string base_url() const { return process_.base_url(); }
    std::uint16_t port() const { return process_.port(); }

private:
    testsupport::DevServerProcess process_;
};

// Evaluates `expression` (over `document` and `bridge`, awaited when it is a promise) in the
// current window until it is truthy; answers its last value.
inline Json wait_for(const Session& session, const std::string& expression, std::chrono::milliseconds timeout = 20s) {
    auto reply = session.execute_async(R"JS(
        const [expression, timeout, done] = arguments;
        const check = new Function('bridge', 'return (' + expression + ')');
        const start = Date.now();
        (async function attempt() {
          let value = null;
          try { value = await check(window.__VEKO_INTERNALS__); } catch (e) { value = null; }
          if (value || Date.now() - start > timeout) return done(value ?? null);
          setTimeout(attempt, 100);
        })();
    )JS",
                                       Json::array({expression, timeout.count()}));
    return reply.value();
}

inline void type_into(const Session& session, const std::string& css, const std::string& text) {
    wait_for(session, "document.querySelector(" + Json(css).dump() + ") !== null");
    std::string element = session.find(css);
    ASSERT_FALSE(element.empty()) << "no element " << css;
    ASSERT_TRUE(session.type(element, text)) << css;
}

inline void click(const Session& session, const std::string& css) {
    // A window's view may still be loading its code when the test reaches it.
    wait_for(session, "document.querySelector(" + Json(css).dump() + ") !== null");
    std::string element = session.find(css);
    ASSERT_FALSE(element.empty()) << "no element " << css;
    ASSERT_TRUE(session.click(element)) << css;
}

// Clicks the element matching `css` whose text contains `text` (menu entries and radio buttons of the
// component library have no ids of their own).
inline void click_text(const Session& session, const std::string& css, const std::string& text) {
    ASSERT_EQ(wait_for(session, "[...document.querySelectorAll(" + Json(css).dump() + ")].some((e) => e.textContent.includes(" +
                                    Json(text).dump() + "))"),
              true)
        << "no " << css << " saying " << text;
    session.execute("const [css, text] = arguments; [...document.querySelectorAll(css)].find((e) => e.textContent.includes(text)).click();",
                    Json::array({css, text}));
}

// Signs in through the form, optionally ticking automatic sign-in first.
inline void sign_in_by_typing(const Session& session, const std::string& account, const std::string& password,
                              bool auto_login = false) {
    ASSERT_FALSE(session.wait_for_window("login", 30s).empty()) << "the sign-in window did not load";
    ASSERT_EQ(wait_for(session, "document.querySelector(\"[data-testid='login-form']\") !== null"), true);
    if (auto_login) click(session, "[data-testid='login-auto-toggle']");
    // The form may hold the account remembered from an earlier sign-in.
    session.execute(R"JS(
        for (const input of document.querySelectorAll("[data-testid='login-account'] input, [data-testid='login-password'] input")) {
          input.value = '';
          input.dispatchEvent(new Event('input', { bubbles: true }));
        }
    )JS");
    type_into(session, "[data-testid='login-account'] input", account);
    type_into(session, "[data-testid='login-password'] input", password);
    click(session, "[data-testid='login-submit']");
}

// Waits for the main window to open and show, and for the sign-in window to go; answers its handle.
inline std::string expect_home(const Session& session) {
    std::string home = session.wait_for_window("home", 60s);
    EXPECT_FALSE(home.empty()) << "the main window did not open";
    if (home.empty()) return home;
    EXPECT_EQ(wait_for(session, "bridge.invoke('plugin:window|is_visible', { label: 'home' })"), true);
    EXPECT_TRUE(session.wait_until_gone("login", 20s)) << "the sign-in window stayed";
    EXPECT_TRUE(session.switch_to(home));
    return home;
}

// A variable of the program's environment: the driver runs it with an X server and a session bus
// of its own, found through the data folder the test gave it.
inline std::string program_env(const std::filesystem::path& data_home, const std::string& name) {
    const std::string mark = "XDG_DATA_HOME=" + (data_home / "data").string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream file(entry.path() / "environ", std::ios::binary);
        if (!file) continue;
        std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::vector<std::string> vars;
        for (std::size_t at = 0; at < all.size();) {
            auto end = all.find('\0', at);
            if (end == std::string::npos) end = all.size();
            vars.push_back(all.substr(at, end - at));
            at = end + 1;
        }
        bool ours = false, automated = false;
        for (const auto& v : vars) {
            ours = ours || v == mark;
            automated = automated || v == "VEKO_AUTOMATION=1";
        }
        if (!ours || !automated) continue;
        for (const auto& v : vars) {
            if (v.rfind(name + "=", 0) == 0) return v.substr(name.size() + 1);
        }
    }
    return {};
}

}  // namespace veko::e2e
