// Setup and the data initialisation against a recording application with temporary settings and
// data folders.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sqlite3.h>

#include <fstream>
#include <thread>

#include "lib.h"
#include "plugins/fs/fs_scope.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "testing/recording_app_handle.h"

namespace veko {
namespace {

using fw::testing::RecordingAppHandle;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// EVP_EncodeBlock writes four characters for each three bytes begun, plus a closing NUL, so the
// buffer needs room for both. The 22 bytes of "veko_pc:veko_pc_secret" give 4 * (24 / 3) + 1 = 33.
std::string base64(const std::string& text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // The returned length leaves out the NUL, 32 in the example. Without this cut the string would
    // keep it and differ from the header it is compared with.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// A resource folder with the two settings files, and a data folder, for one recording application.
class SetupFixture : public ::testing::Test {
protected:
    // Prepares a start-up that succeeds but does not run it, so a test can first take away or
    // replace the one thing it is about.
    void SetUp() override {
        std::filesystem::create_directories(resources.path() / "configuration");
        write("base.yaml", "active_config: local.yaml\n");
        write("local.yaml",
              "database:\n  sqlite_file: db.sqlite\n"
              "backend:\n  base_url: \"http://127.0.0.1:9\"\n  ws_url: \"ws://127.0.0.1:9/websocket\"\n"
              "  client_id: veko_pc\n  client_secret: veko_pc_secret\n");
        app.set_resource_dir({resources.path(), ""});
        app.set_app_data_dir({data.path(), ""});
        // 32 by 32 pixels at four bytes each make the 4096 bytes.
        app.set_default_window_icon(fw::Image{32, 32, std::vector<std::uint8_t>(4096, 0xff)});
        app.add_window("login");
        app.add_window("tray");
        app.add_window("checkupdate");
    }
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // before setup reads it. The configuration folder must exist by then.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(resources.path() / "configuration" / name) << text;
    }

    // Both folders are declared before app, so they outlive it and the state it holds, the open
    // database included.
    TempDir resources;
    TempDir data;
    // No APP_ variable of the developer's shell may change what these tests load.
    ScopedEnv base_url{"APP_BACKEND__BASE_URL", nullptr};
    ScopedEnv client_id{"APP_BACKEND__CLIENT_ID", nullptr};
    RecordingAppHandle app;
};

// Follows one successful start through everything it leaves behind: the registered states, the
// event, the empty session, the request client and the database file.
TEST_F(SetupFixture, RegistersTheStateAndTellsTheWindows) {
    auto result = setup_app(app);
    ASSERT_TRUE(result.ok()) << result.error().display();

    auto data_state = app.state().try_get<AppData>();
    ASSERT_TRUE(data_state);
    EXPECT_TRUE(app.state().try_get<OAuthServerState>());
    EXPECT_TRUE(app_state_ready());

    auto ready = app.events_named("app-state-ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].target, "*");
    EXPECT_TRUE(ready[0].payload.is_null());

    // A fresh start: nobody signed in, no tokens.
    {
        auto session = data_state->session->lock();
        EXPECT_EQ(session->token, "");
        EXPECT_EQ(session->refresh_token, "");
        EXPECT_EQ(session->uid, "");
    }
    {
        auto client = data_state->request_client->lock();
        EXPECT_EQ(client->base_url, "http://127.0.0.1:9");
        // The client marks a missing token by an empty optional, while the session above uses an
        // empty string.
        EXPECT_FALSE(client->token);
        EXPECT_FALSE(client->refresh_token);
        // The credential alone, with no scheme word in front.
        ASSERT_EQ(client->default_headers.size(), 2u);
        EXPECT_EQ(client->default_headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
        // Built from client_id and client_secret in local.yaml, joined by a colon.
        EXPECT_EQ(client->default_headers[1],
                  (std::pair<std::string, std::string>{"Authorization", base64("veko_pc:veko_pc_secret")}));
    }
    EXPECT_EQ(data_state->settings->lock()->backend.ws_url, "ws://127.0.0.1:9/websocket");
    EXPECT_TRUE(data_state->ai_stream_tasks->lock()->empty());
    EXPECT_TRUE(std::filesystem::exists(data.path() / "db.sqlite"));
}

TEST_F(SetupFixture, CommandsFindTheStateAfterSetup) {
    ASSERT_TRUE(setup_app(app).ok());
    auto answer = std::make_shared<fw::testing::CapturedAnswer>();
    ASSERT_TRUE(invoke_handler(app, fw::testing::make_invocation("get_settings", Json::object(), answer)));
    auto response = answer->wait();
    // wait() may give nothing, so the response is tested before its fields are read, in the
    // message as well.
    ASSERT_TRUE(response && response->ok) << (response ? response->value.dump() : "no answer");
    EXPECT_EQ(response->value["backend"]["base_url"], "http://127.0.0.1:9");
}

// base.yaml still names local.yaml, so the load fails on the second file. Neither the state nor
// the event may appear after that.
TEST_F(SetupFixture, MissingSettingsFileEndsStartUp) {
    std::filesystem::remove(resources.path() / "configuration" / "local.yaml");
    auto result = setup_app(app);
    ASSERT_FALSE(result.ok());
    auto text = result.error().display();
    // rfind with position 0 can match at the very start only, which makes this a prefix test. The
    // rest of the text is left open.
    EXPECT_EQ(text.rfind("Failed to initialize app data: Failed to load configuration: ", 0), 0u) << text;
    EXPECT_FALSE(app.state().try_get<AppData>());
    EXPECT_TRUE(app.events_named("app-state-ready").empty());
}

TEST_F(SetupFixture, DatabaseThatCannotBeOpenedEndsStartUp) {
    // The data folder is a file: nothing can be created below it.
    TempDir parent;
    std::ofstream(parent.path() / "not-a-folder") << "x";
    app.set_app_data_dir({parent.path() / "not-a-folder", ""});
    auto result = setup_app(app);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display().rfind("Failed to initialize app data: ", 0), 0u) << result.error().display();
    EXPECT_FALSE(app.state().try_get<AppData>());
}

TEST_F(SetupFixture, FailedMigrationIsReportedAndStartUpGoesOn) {
    // A file that records a migration this program does not know refuses every migration.
    {
        // The file has to lie where setup will open it, under the sqlite_file name from
        // local.yaml, and is closed again before setup runs.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((data.path() / "db.sqlite").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE veko_migrations (version TEXT PRIMARY KEY NOT NULL, applied_at BIGINT NOT NULL);"
                               "INSERT INTO veko_migrations VALUES ('m29990101_000001_from_the_future', 0);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    ::testing::internal::CaptureStderr();
    auto result = setup_app(app);
    // Ends the capture before the first assertion. An ASSERT that returned earlier would leave
    // stderr captured for the tests that follow.
    auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_NE(err.find("Warning: Database migration failed: "), std::string::npos) << err;
    EXPECT_TRUE(app.state().try_get<AppData>());
    EXPECT_EQ(app.events_named("app-state-ready").size(), 1u);
}

// Fixes the order inside setup: the state is registered and announced before the icon is looked
// up, so this late failure takes neither back.
TEST_F(SetupFixture, MissingIconFailsAfterTheStateIsInPlace) {
    app.set_default_window_icon(std::nullopt);
    auto result = setup_app(app);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "未找到默认窗口图标");
    EXPECT_TRUE(app.state().try_get<AppData>());
    EXPECT_EQ(app.events_named("app-state-ready").size(), 1u);
}

TEST_F(SetupFixture, ExistingOAuthStateIsKept) {
    auto earlier = std::make_shared<OAuthServerState>();
    app.state().manage(earlier);
    ASSERT_TRUE(setup_app(app).ok());
    // Compares the pointers: setup must leave the registered object in place, not put an equal one
    // there.
    EXPECT_EQ(app.state().try_get<OAuthServerState>(), earlier);
}

TEST_F(SetupFixture, LogoutEventRunsTheCleanUp) {
    ASSERT_TRUE(setup_app(app).ok());
    auto home = app.add_window("home", true);
    app.emit("logout", nullptr);
    // The clean-up need not be finished when emit returns, so this polls for up to 500 * 10 ms,
    // five seconds, and stops as soon as the window is gone.
    for (int i = 0; i < 500 && !home->destroyed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(home->destroyed());
    EXPECT_TRUE(app.get_window("login"));
}

TEST_F(SetupFixture, TheConfigurationFolderJoinsTheFileSystemScope) {
    TempDir work;
    std::filesystem::create_directories(work.path() / "configuration");
    // Registered before setup, which looks for the scope while it runs; the next test shows what
    // happens without one.
    auto scope = std::make_shared<fw::FsScope>();
    app.state().manage(scope);
    auto old = std::filesystem::current_path();
    // The folder is found relative to the working directory, which belongs to the whole process.
    // It is therefore set back right after setup, before an assertion can leave the test.
    std::filesystem::current_path(work.path());
    auto result = setup_app(app);
    std::filesystem::current_path(old);
    ASSERT_TRUE(result.ok()) << result.error().display();
    // The scope lists the absolute path with symbolic links resolved, which the temporary path may
    // contain, so the expected value is resolved too. The folder and its contents are separate
    // entries, in relative and in absolute form.
    auto real = std::filesystem::canonical(work.path()).string();
    EXPECT_EQ(scope->allowed(), (std::vector<std::string>{"configuration", "configuration/*", real + "/configuration",
                                                           real + "/configuration/*"}));
}

TEST_F(SetupFixture, WithoutTheFileSystemScopeSetupWarnsAndGoesOn) {
    // SetUp registers no FsScope, so the plain fixture is already the case under test. The capture
    // has to exist before setup logs the warning.
    testsupport::LogCapture logs;
    ASSERT_TRUE(setup_app(app).ok());
    EXPECT_TRUE(logs.has(log::Level::Warn, "veko_app_lib",
                         "Failed to allow configuration directory: the file-system integration is not registered"));
    EXPECT_TRUE(app.state().try_get<AppData>());
}

}  // namespace
}  // namespace veko
