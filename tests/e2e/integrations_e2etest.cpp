// The real program: every command its permissions allow reaches a registered integration and is
// answered (with arguments that change nothing, most answers are argument errors), and commands
// outside the permissions are refused.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "context/generate_context.h"
#include "support/temp_dir.h"
#include "webdriver.h"

using namespace veko;

namespace {

// Arguments that make a command answer without acting: a window that does not exist, or a value
// of the wrong type where a command would otherwise open a dialog, end the program or record.
e2e::Json probe_args(const std::string& command) {
    static const std::map<std::string, e2e::Json> special = {
        {"plugin:process|exit", {{"code", "not a number"}}},
        {"plugin:mic-recorder|start_recording", {{"savePath", "relative.wav"}}},
        {"plugin:window|create", {{"options", 5}}},
        {"plugin:webview|create_webview_window", {{"options", 5}}},
        {"plugin:dialog|open", {{"options", 5}}},
        {"plugin:dialog|save", {{"options", 5}}},
        {"plugin:dialog|message", {{"message", 5}}},
        {"plugin:dialog|ask", {{"message", 5}}},
        {"plugin:dialog|confirm", {{"message", 5}}},
        {"plugin:updater|check", {{"headers", 5}}},
    };
    auto it = special.find(command);
    return it != special.end() ? it->second : e2e::Json{{"label", "veko-probe-none"}};
}

TEST(Integrations, EveryAllowedCommandIsAnsweredAndOthersAreRefused) {
    std::vector<std::string> commands;
    for (const auto& [name, grants] : context::security_config().allowed_commands) {
        // Restarting would start a second program; the command exists with the process integration.
        if (name != "plugin:process|restart") commands.push_back(name);
    }
    commands.push_back("plugin:upload|upload");
    commands.push_back("plugin:window|set_title");
    e2e::Json probes = e2e::Json::array();
    for (const auto& c : commands) probes.push_back(e2e::Json::array({c, probe_args(c)}));

    testsupport::TempDir home;
    e2e::AppRun app(home.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const e2e::Session& session = app.session;
    ASSERT_TRUE(session.switch_to_first_window());

    auto reply = session.execute_async(R"JS(
        const [probes, done] = arguments;
        const start = Date.now();
        (async function attempt() {
          const bridge = window.__VEKO_INTERNALS__;
          if (!bridge) {
            if (Date.now() - start > 20000) return done({ err: "no bridge in the page" });
            return setTimeout(attempt, 50);
          }
          const answers = {};
          for (const [command, args] of probes) {
            answers[command] = await Promise.race([
              bridge.invoke(command, args).then((v) => ({ ok: true }), (e) => ({ ok: false, e: String(e) })),
              new Promise((r) => setTimeout(() => r({ ok: false, e: "no answer" }), 5000)),
            ]);
          }
          done(answers);
        })();
    )JS",
                                       e2e::Json::array({probes}));
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
    auto answers = reply.value();
    ASSERT_FALSE(answers.contains("err")) << answers.dump();

    std::set<std::string> unavailable, unanswered;
    for (const auto& c : commands) {
        const auto& a = answers[c];
        auto text = a.value("e", std::string());
        if (text == "no answer") unanswered.insert(c);
        if (text.find("is not available") != std::string::npos || text == "Command " + c + " not found") unavailable.insert(c);
        if (c == "plugin:upload|upload" || c == "plugin:window|set_title") {
            EXPECT_EQ(text, "Command " + c + " not allowed by ACL");
        } else {
            EXPECT_EQ(text.find("not allowed by ACL"), std::string::npos) << c;
        }
    }
    EXPECT_TRUE(unanswered.empty()) << e2e::Json(unanswered).dump();
    EXPECT_TRUE(unavailable.empty()) << e2e::Json(unavailable).dump();
    EXPECT_EQ(answers["plugin:window|show"]["e"], "window not found: `veko-probe-none`");
    EXPECT_EQ(answers["plugin:shell|execute"]["e"], "invalid args `program`: missing required key program");
    // The updater has its endpoints and key from the settings: only the page's bad headers stop it.
    EXPECT_EQ(answers["plugin:updater|check"]["e"], "invalid args `headers`: expected a list of [name, value]");
    EXPECT_EQ(answers["plugin:window|create"]["ok"], false) << "no window was made";
}

}  // namespace
