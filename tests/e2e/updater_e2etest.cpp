// The real program updates itself: a copy of it, installed in a folder of the test, finds a newer
// release on a local release feed (its address and the signing key given as settings through the
// environment), installs the signed package in place of its own file, and restarts into it
// through the process integration.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "framework/support/http_peer.h"
#include "framework/support/minisign_keys.h"
#include "support/temp_dir.h"
#include "webdriver.h"

using namespace veko;

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the driver (and the program it starts) while it lives.
struct Env {
    Env(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~Env() { ::unsetenv(name_); }
    const char* name_;
};

// A folder inside the build tree, where a copy of the program finds the build's web-process
// extension as the program itself does; removed at the end.
struct BuildTreeFolder {
    BuildTreeFolder() {
        std::string pattern = std::string(VEKO_BINARY_DIR) + "/updater-e2e-XXXXXX";
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~BuildTreeFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path path_;
};

TEST(Updater, TheProgramInstallsASignedNewerReleaseOverItselfAndRestartsIntoIt) {
    testsupport::TempDir home;
    BuildTreeFolder installed;
    ASSERT_FALSE(installed.path().empty());
    testsupport::MinisignKey key;
    ASSERT_TRUE(key.ok()) << "the minisign tool is needed";

    // The copy that updates itself, and what replaces it: a program that notes its start.
    auto program = installed.path() / "veko";
    fs::copy_file(e2e::veko_program(), program);
    auto marker = installed.path() / "started";
    const std::string next = "#!/bin/sh\necho \"3.1.0 started\" > '" + marker.string() + "'\n";

    testsupport::HttpPeer site([&](const testsupport::PeerRequest& r) {
        testsupport::PeerReply reply;
        if (r.target == "/latest.json") {
            reply.chunks = {e2e::Json{{"version", "3.1.0"},
                                      {"notes", "A newer Veko"},
                                      {"pub_date", "2025-03-07T09:05:02Z"},
                                      {"platforms",
                                       {{"linux-x86_64", {{"url", site.url("/veko-3.1.0")}, {"signature", key.sign_base64(next)}}}}}}
                                .dump()};
        } else if (r.target == "/veko-3.1.0") {
            reply.chunks = {next};
            reply.chunked = false;
        } else {
            reply.status = 404;  // the update service has nothing: the feed decides
        }
        return reply;
    });
    Env resources("VEKO_RESOURCE_DIR", VEKO_SOURCE_DIR);
    Env check("APP_UPDATER__CHECK_URL", site.url("/check"));
    Env feed("APP_UPDATER__RELEASE_FEED_URL", site.url("/latest.json"));
    Env pubkey("APP_UPDATER__PUBKEY", key.public_key_base64());

    e2e::Driver driver(home.path());
    ASSERT_TRUE(driver.ready()) << "WebKitWebDriver did not start";
    e2e::Session session(driver, program.string(), {});
    ASSERT_TRUE(session.ok()) << session.error();
    ASSERT_TRUE(session.switch_to_first_window());

    auto reply = session.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        const start = Date.now();
        (async function attempt() {
          const I = window.__VEKO_INTERNALS__, V = window.__VEKO__;
          if (!I || !V || !(await I.invoke("is_app_state_ready"))) {
            if (Date.now() - start > 20000) return done({ err: "the program did not get ready" });
            return setTimeout(attempt, 100);
          }
          try {
            const update = await V.updater.check();
            if (!update) return done({ err: "no update found" });
            const events = [];
            await update.downloadAndInstall((e) => events.push(e.event));
            done({ version: update.version, current: update.currentVersion, events: [...new Set(events)] });
          } catch (e) {
            done({ err: String(e) });
          }
        })();
    )JS");
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
    auto value = reply.value();
    ASSERT_FALSE(value.contains("err")) << value.dump();
    EXPECT_EQ(value["version"], "3.1.0");
    EXPECT_EQ(value["current"], "3.0.9");
    EXPECT_EQ(value["events"], (e2e::Json{"Started", "Progress", "Finished"}));
    EXPECT_EQ(testsupport::file_text(program), next);

    // Restart: the program ends and what is now installed under its name starts.
    session.execute_async("const done = arguments[arguments.length - 1]; window.__VEKO__.process.relaunch(); done(null);");
    for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(testsupport::file_text(marker), "3.1.0 started\n");
}

}  // namespace
