/*
 * Sends commands to the app, path, os, event and log integrations through call and checks the
 * InvokeResponse: a value when ok, an error text in the same field when not. A RecordingAppHandle
 * takes the place of the application and keeps the events sent to it. The environment, the
 * main-thread runner and the log's window sink outlive a single test, so tests that change them
 * use scoped objects or put them back at the end.
 */
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <functional>

#include "log/log.h"
#include "plugins/plugins.h"
#include "runtime/main_thread.h"
#include "support/plugin_calls.h"
#include "support/recording_transport.h"
#include "support/temp_dir.h"
#include "testing/memory_assets.h"
#include "testing/recording_app_handle.h"

using namespace veko;
using fw::testing::CapturedAnswer;
using fw::testing::RecordingAppHandle;

namespace {

fw::AppContext context() { return testsupport::plugin_context(); }

// Calls one command of an integration and waits for its answer.
fw::InvokeResponse call(fw::Plugin& plugin, const std::string& command, Json args, std::uint64_t page = 1,
                        const std::string& label = "home") {
    return testsupport::call_plugin(plugin, command, std::move(args), {label, page, {}, {}}, std::chrono::seconds(5));
}

TEST(AppIntegration, AnswersTheIdentity) {
    RecordingAppHandle app;
    auto plugin = fw::plugins::make_app_plugin();
    ASSERT_FALSE(plugin->setup(app, context()));
    EXPECT_EQ(call(*plugin, "name", {}).value, "Veko");
    EXPECT_EQ(call(*plugin, "version", {}).value, "3.0.9");
    EXPECT_EQ(call(*plugin, "identifier", {}).value, "com.veko.pc");
    auto theme = call(*plugin, "set_app_theme", Json{{"theme", "purple"}});
    EXPECT_FALSE(theme.ok);
    EXPECT_EQ(theme.value, "invalid args `theme`: expected \"light\", \"dark\" or null");
    // handle is called directly because its return value matters here: false says that this
    // integration does not take the command.
    EXPECT_FALSE(plugin->handle("show", fw::testing::make_invocation("x", {}, std::make_shared<CapturedAnswer>()), {}));
}

TEST(PathIntegration, PathArithmeticAndDirectories) {
    // Declared before the variables that point into it, so the folder is destroyed after them.
    testsupport::TempDir home;
    testsupport::ScopedEnv h("HOME", home.path().c_str());
    testsupport::ScopedEnv data("XDG_DATA_HOME", (home / "share").c_str());
    testsupport::ScopedEnv config("XDG_CONFIG_HOME", (home / "cfg").c_str());
    RecordingAppHandle app;
    auto plugin = fw::plugins::make_path_plugin();
    ASSERT_FALSE(plugin->setup(app, context()));

    struct Case {
        const char* command;
        Json args;
        bool ok;
        Json value;
    };
    // Joining "/a", "b/", "../c" and "d.txt" gives /a/b/../c/d.txt, and ".." then removes b; an
    // absolute part discards what came before it. A base directory is given by number or by name,
    // with an optional path appended. Number 7 gives the default Downloads here because the cfg
    // folder does not exist yet.
    std::vector<Case> cases = {
        {"join", Json{{"paths", {"/a", "b/", "../c", "d.txt"}}}, true, "/a/c/d.txt"},
        {"join", Json{{"paths", {"a", "/abs"}}}, true, "/abs"},
        {"join", Json{{"paths", "a"}}, false, "invalid args `paths`: expected a list of strings"},
        {"normalize", Json{{"path", "/a/./b/../c/"}}, true, "/a/c"},
        {"normalize", Json{{"path", ""}}, true, "."},
        {"dirname", Json{{"path", "/a/b.txt"}}, true, "/a"},
        {"dirname", Json{{"path", "b.txt"}}, false, "path does not have a parent"},
        {"extname", Json{{"path", "/a/b.tar.gz"}}, true, "gz"},
        {"extname", Json{{"path", "/a/b"}}, false, "path does not have an extension"},
        {"basename", Json{{"path", "/a/b.txt"}}, true, "b.txt"},
        {"basename", Json{{"path", "/a/b.txt"}, {"ext", ".txt"}}, true, "b"},
        {"is_absolute", Json{{"path", "/x"}}, true, true},
        {"is_absolute", Json{{"path", "x"}}, true, false},
        {"resolve_directory", Json{{"directory", 14}}, true, (home / "share/com.veko.pc").string()},
        {"resolve_directory", Json{{"directory", "appLog"}}, true, (home / "share/com.veko.pc/logs").string()},
        {"resolve_directory", Json{{"directory", "appData"}, {"path", "db.sqlite"}}, true,
         (home / "share/com.veko.pc/db.sqlite").string()},
        {"resolve_directory", Json{{"directory", 21}}, true, home.path().string()},
        {"resolve_directory", Json{{"directory", 7}}, true, (home / "Downloads").string()},
        {"resolve_directory", Json{{"directory", 99}}, false, "invalid args `directory`: unknown base directory 99"},
        {"resolve_directory", Json::object(), false, "invalid args `directory`: missing required key directory"},
    };
    for (const auto& c : cases) {
        auto r = call(*plugin, c.command, c.args);
        EXPECT_EQ(r.ok, c.ok) << c.command << " " << c.args.dump() << " -> " << r.value.dump();
        EXPECT_EQ(r.value, c.value) << c.command << " " << c.args.dump();
    }

    // The desktop's own folder names win over the defaults.
    std::filesystem::create_directories(home / "cfg");
    // The temporary stream closes at the end of this statement, so the text is written before the
    // next call. The integration has already answered for this folder once, so it passes only if
    // it does not hold on to that first answer.
    std::ofstream(home / "cfg/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n";
    EXPECT_EQ(call(*plugin, "resolve_directory", Json{{"directory", "download"}}).value, (home / "下载").string());
}

TEST(OsIntegration, AnswersFacts) {
    auto plugin = fw::plugins::os();
    EXPECT_EQ(call(*plugin, "platform", {}).value, "linux");
    EXPECT_EQ(call(*plugin, "family", {}).value, "unix");
    EXPECT_EQ(call(*plugin, "exe_extension", {}).value, "");
    EXPECT_TRUE(call(*plugin, "arch", {}).value.is_string());
    {
        // LC_ALL and LC_MESSAGES take precedence over LANG, so both are cleared to let LANG
        // decide. The answer drops the encoding and swaps the underscore: zh_CN.UTF-8 becomes
        // zh-CN.
        testsupport::ScopedEnv all("LC_ALL", nullptr);
        testsupport::ScopedEnv messages("LC_MESSAGES", nullptr);
        testsupport::ScopedEnv lang("LANG", "zh_CN.UTF-8");
        EXPECT_EQ(call(*plugin, "locale", {}).value, "zh-CN");
    }
    // The scoped objects of the block above are gone before this one is made. C names no language,
    // hence null.
    testsupport::ScopedEnv all("LC_ALL", "C");
    EXPECT_TRUE(call(*plugin, "locale", {}).value.is_null());
}

TEST(EventIntegration, PagesListenEmitAndUnlisten) {
    // Two recorders are at work: listen and unlisten change the hub, whose deliveries land in this
    // transport, while emit and emit_to go to the app handle.
    testsupport::RecordingTransport transport;
    fw::EventHub hub(transport);
    RecordingAppHandle app;
    auto plugin = fw::plugins::make_event_plugin(hub, app);

    // Page 9 differs from call's default of 1, so the delivery below proves that the listener was
    // tied to the calling page.
    auto id = call(*plugin, "listen", Json{{"event", "ping"}, {"target", {{"kind", "Any"}}}, {"handler", 5}}, 9);
    ASSERT_TRUE(id.ok) << id.value.dump();
    hub.emit("ping", Json(1), std::nullopt);
    ASSERT_EQ(transport.calls().size(), 1u);
    EXPECT_EQ(transport.calls()[0].page.page_id, 9u);
    EXPECT_EQ(transport.calls()[0].data["id"], id.value);

    EXPECT_TRUE(call(*plugin, "unlisten", Json{{"event", "ping"}, {"eventId", id.value}}, 9).ok);
    hub.emit("ping", Json(2), std::nullopt);
    EXPECT_EQ(transport.calls().size(), 1u);

    EXPECT_TRUE(call(*plugin, "emit", Json{{"event", "logout"}}).ok);
    EXPECT_TRUE(call(*plugin, "emit_to", Json{{"target", {{"kind", "WebviewWindow"}, {"label", "home"}}},
                                              {"event", "search_to_msg"}, {"payload", {{"uid", "1"}}}})
                    .ok);
    auto events = app.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].target, "*");
    EXPECT_EQ(events[0].event, "logout");
    EXPECT_EQ(events[1].target, "home");
    EXPECT_EQ(events[1].payload, (Json{{"uid", "1"}}));

    auto bad = call(*plugin, "emit", Json{{"event", "no spaces"}});
    EXPECT_FALSE(bad.ok);
    auto bad_target = call(*plugin, "emit_to", Json{{"target", {{"kind", "Moon"}}}, {"event", "x"}});
    EXPECT_EQ(bad_target.value, "invalid args `target`: unknown kind `Moon`");
    auto no_handler = call(*plugin, "listen", Json{{"event", "x"}});
    EXPECT_EQ(no_handler.value, "invalid args `handler`: missing required key handler");
}

TEST(LogIntegration, RecordsReachTheWindowsWithoutFeedingThemselves) {
    std::deque<std::function<void()>> tasks;
    // Tasks are queued instead of run, so the test can count them and decide when delivery
    // happens.
    fw::MainThread::install([&](std::function<void()> task) { tasks.push_back(std::move(task)); });
    RecordingAppHandle app;
    log::Config config;
    config.to_stdout = false;
    config.targets = {{"veko_app_lib", log::Level::Debug}};
    auto plugin = fw::plugins::log(config);
    ASSERT_FALSE(plugin->setup(app, context()));
    // A listener that logs must not start an endless loop of records.
    app.listen("log://log", [](const Json&) { VK_WARN("veko_app_lib::listener", "heard a record"); });

    VK_DEBUG("veko_app_lib::configuration", "Database filename: {}", "db.sqlite");
    VK_DEBUG("webview", "dropped by its filter");
    EXPECT_EQ(tasks.size(), 1u) << "records are delivered in one batch";
    // A task leaves the queue before it runs, because running it may queue another. The loop ends
    // only on an empty queue, so records that kept causing new ones would hang here.
    while (!tasks.empty()) {
        auto task = std::move(tasks.front());
        tasks.pop_front();
        task();
    }
    auto events = app.events_named("log://log");
    // The listener's own warning is not among the events, although its target passes the filter.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["level"], 2);
    auto message = events[0].payload["message"].get<std::string>();
    EXPECT_NE(message.find("[\x1b[37mDEBUG\x1b[0m][veko_app_lib::configuration] Database filename: db.sqlite"),
              std::string::npos)
        << message;
    EXPECT_TRUE(tasks.empty());

    // A page writes a record through the integration.
    auto r = call(*plugin, "log", Json{{"level", 5}, {"message", "page failed"}, {"location", "App.vue"}});
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(call(*plugin, "log", Json{{"level", 9}, {"message", "x"}}).ok);
    // The runner's lambda refers to the local queue, so it must not stay installed after the test
    // returns; the integration is dropped before it.
    plugin.reset();
    fw::MainThread::install(nullptr);
}

}  // namespace

namespace {

TEST(LogIntegration, ARecordWrittenFromInsideAnOutputIsDropped) {
    int calls = 0;
    veko::log::init(veko::log::Config{veko::log::Level::Info, {}, false, {}, 0});
    // The sink runs before VK_INFO returns, so the counter can be checked right after. The inner
    // record is an error and would pass the Info level; it is dropped because an output is still
    // running.
    veko::log::set_window_sink([&](const std::string&, veko::log::Level) {
        ++calls;
        VK_ERROR("veko_app_lib::inner", "written by an output");  // would wait on this output forever
    });
    VK_INFO("veko_app_lib::outer", "first");
    EXPECT_EQ(calls, 1);
    // The sink refers to the local counter, so it is removed before the test returns.
    veko::log::set_window_sink({});
}

}  // namespace
