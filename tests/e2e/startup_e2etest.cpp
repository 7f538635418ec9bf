// The real program started by WebKitWebDriver: the declared windows exist (the auxiliary ones stay
// hidden; the sign-in view shows its own window once loaded), and once setup has run a page finds
// the application state in place.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/temp_dir.h"
#include "webdriver.h"

using namespace veko;

namespace {

TEST(Startup, DeclaredWindowsExistAndPagesFindTheStateReady) {
    testsupport::TempDir home;
    e2e::AppRun app(home.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const e2e::Session& session = app.session;
    auto handles = session.window_handles();
    ASSERT_FALSE(handles.empty());
    ASSERT_TRUE(session.switch_to(handles.front()));

    // A script that starts while the page is still being replaced by its first document fails
    // with an unknown error; the page is asked again once it has loaded.
    const char* script = R"JS(
        const done = arguments[arguments.length - 1];
        const start = Date.now();
        (async function attempt() {
          const bridge = window.__VEKO_INTERNALS__;
          if (!bridge) {
            if (Date.now() - start > 20000) return done({ err: "no bridge in the page" });
            return setTimeout(attempt, 50);
          }
          try {
            const ready = await bridge.invoke("is_app_state_ready");
            const windows = await bridge.invoke("plugin:window|get_all_windows");
            const visible = {};
            for (const label of ["tray", "checkupdate"]) {
              visible[label] = await bridge.invoke("plugin:window|is_visible", { label });
            }
            const settings = await bridge.invoke("get_settings");
            done({ ready, windows, visible, baseUrl: settings.backend.base_url });
          } catch (e) {
            done({ err: String(e) });
          }
        })();
    )JS";
    auto reply = session.execute_async(script);
    for (int attempt = 0; attempt < 3 && reply.status != 200; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        reply = session.execute_async(script);
    }
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
    auto value = reply.value();
    ASSERT_FALSE(value.contains("err")) << value.dump();
    EXPECT_EQ(value["ready"], true);
    for (const char* label : {"login", "tray", "checkupdate"}) {
        EXPECT_NE(std::find(value["windows"].begin(), value["windows"].end(), label), value["windows"].end())
            << label << " in " << value["windows"].dump();
    }
    EXPECT_EQ(value["visible"]["tray"], false);
    EXPECT_EQ(value["visible"]["checkupdate"], false);
    EXPECT_EQ(value["baseUrl"], "http://127.0.0.1:18760");
}

}  // namespace
