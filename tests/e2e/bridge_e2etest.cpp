// End to end: WebKitWebDriver starts the program with automation allowed and calls a command from
// one of its pages. The program is the framework's test host unless VEKO_E2E_PROGRAM names another
// (VEKO_E2E_ARGS, space-separated, are its arguments; VEKO_E2E_COMMAND and VEKO_E2E_EXPECT the
// command to call and the JSON answer expected).

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "support/temp_dir.h"
#include "webdriver.h"

using namespace veko;

namespace {

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

TEST(EndToEnd, PageCallsACommandAndGetsTheAnswer) {
    testsupport::TempDir home;
    e2e::Driver driver(home.path());
    ASSERT_TRUE(driver.ready()) << "WebKitWebDriver did not start";

    std::vector<std::string> args;
    std::istringstream words(env_or("VEKO_E2E_ARGS", std::getenv("VEKO_E2E_PROGRAM") ? "" : "--scenario e2e"));
    for (std::string w; words >> w;) args.push_back(w);
    e2e::Session session(driver, e2e::program_under_test(), args);
    ASSERT_TRUE(session.ok()) << session.error();

    ASSERT_TRUE(session.switch_to_first_window());

    auto command = env_or("VEKO_E2E_COMMAND", "echo");
    auto expected = e2e::Json::parse(env_or("VEKO_E2E_EXPECT", "{\"value\":41}"));
    auto args_json = env_or("VEKO_E2E_COMMAND_ARGS", "{\"value\":{\"value\":41}}");
    // The page may still be loading when the session starts; wait for the bridge.
    auto reply = session.execute_async(R"JS(
        const [command, args, done] = arguments;
        const start = Date.now();
        (function attempt() {
          const bridge = window.__VEKO_INTERNALS__;
          if (!bridge) {
            if (Date.now() - start > 20000) return done({ err: "no bridge in the page" });
            return setTimeout(attempt, 50);
          }
          bridge.invoke(command, args).then((v) => done({ ok: v, label: bridge.metadata.currentWindow.label }),
                                          (e) => done({ err: e }));
        })();
    )JS",
                                       e2e::Json::array({command, e2e::Json::parse(args_json)}));
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
    auto value = reply.value();
    ASSERT_TRUE(value.contains("ok")) << value.dump();
    EXPECT_EQ(value["ok"], expected);
    EXPECT_TRUE(value["label"].is_string());
}

}  // namespace
