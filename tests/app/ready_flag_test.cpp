// The ready flag is process-wide and never cleared, so its whole life is checked in one program.

#include <gtest/gtest.h>

#include <fstream>

#include "lib.h"
#include "support/temp_dir.h"
#include "testing/recording_app_handle.h"

namespace veko {
namespace {

// Asks through the command handler, as a window would. answered() is read before wait(), because
// waiting would hide an answer that came late. A rejection becomes a text that equals neither true
// nor false, so it cannot pass for "not ready".
Json ask_ready(fw::AppHandle& app) {
    auto answer = std::make_shared<fw::testing::CapturedAnswer>();
    EXPECT_TRUE(invoke_handler(app, fw::testing::make_invocation("is_app_state_ready", Json::object(), answer)));
    EXPECT_TRUE(answer->answered()) << "answered before invoke_handler returned";
    auto response = answer->wait();
    return response && response->ok ? Json(response->value) : Json("<rejected>");
}

TEST(ReadyFlag, FalseUntilSetupHasRegisteredTheStateThenTrue) {
    testsupport::TempDir resources, data;
    std::filesystem::create_directories(resources.path() / "configuration");
    // base.yaml only names the active file; the settings themselves are in local.yaml.
    std::ofstream(resources.path() / "configuration" / "base.yaml") << "active_config: local.yaml\n";
    std::ofstream(resources.path() / "configuration" / "local.yaml")
        << "database:\n  sqlite_file: db.sqlite\nbackend:\n  base_url: \"http://127.0.0.1:9\"\n"
           "  ws_url: \"ws://127.0.0.1:9/websocket\"\n  client_id: a\n  client_secret: b\n";
    fw::testing::RecordingAppHandle app;
    app.set_resource_dir({resources.path(), ""});
    app.set_app_data_dir({data.path(), ""});
    // 32 x 32 pixels at four bytes each make the 4096 bytes.
    app.set_default_window_icon(fw::Image{32, 32, std::vector<std::uint8_t>(4096, 0)});

    EXPECT_EQ(ask_ready(app), Json(false));
    // A failed setup leaves it false.
    std::filesystem::rename(resources.path() / "configuration", resources.path() / "elsewhere");
    // With the directory renamed, setup finds no configuration and fails. This has to come before
    // the successful setup, after which the flag stays true.
    EXPECT_FALSE(setup_app(app).ok());
    EXPECT_EQ(ask_ready(app), Json(false));

    std::filesystem::rename(resources.path() / "elsewhere", resources.path() / "configuration");
    ASSERT_TRUE(setup_app(app).ok());
    EXPECT_TRUE(app_state_ready());
    EXPECT_EQ(ask_ready(app), Json(true));
}

}  // namespace
}  // namespace veko
