// The real program updates itself: a copy of it, installed in a folder of the test, finds a newer
// release on a local release feed (a test build of the program, whose feed address and signing key
// the test names), installs the signed package in place of its own file, and restarts into it
// through the process integration.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "framework/support/http_peer.h"
#include "framework/support/minisign_keys.h"
#include "support/devserver_process.h"
#include "app_flows.h"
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

// A copy of the program installed in a folder of the test, and a local release feed offering
// `version` signed with the test's key; the replacement notes its start in a marker file.
class SelfUpdate {
public:
    explicit SelfUpdate(std::string version)
        : version_(std::move(version)),
          next_("#!/bin/sh\necho \"" + version_ + " started\" > '" + (installed_.path() / "started").string() + "'\n"),
          // Signed once: several windows ask for the release at the same moment.
          signature_(key_.sign_release_base64(next_, version_)),
          site_([this](const testsupport::PeerRequest& r) { return answer(r); }),
          resources_("VEKO_RESOURCE_DIR", VEKO_SOURCE_DIR),
          check_("VEKO_TEST_UPDATE_CHECK_URL", site_.url("/check")),
          feed_("VEKO_TEST_UPDATE_FEED_URL", site_.url("/latest.json")),
          pubkey_("VEKO_TEST_UPDATE_PUBKEY", key_.public_key_base64()) {
        if (ok()) fs::copy_file(VEKO_UPDATE_FEED_TEST_PROGRAM, program());
    }

    bool ok() const { return !installed_.path().empty() && key_.ok(); }
    fs::path program() const { return installed_.path() / "veko"; }
    fs::path marker() const { return installed_.path() / "started"; }
    const std::string& next() const { return next_; }
    const fs::path& home() const { return home_.path(); }

    // The replacement's note once it has started, or "" after a generous wait.
    std::string wait_for_restart(std::chrono::milliseconds limit) const {
        for (auto waited = std::chrono::milliseconds(0); waited < limit && !fs::exists(marker());
             waited += std::chrono::milliseconds(50)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return fs::exists(marker()) ? testsupport::file_text(marker()) : "";
    }

private:
    testsupport::PeerReply answer(const testsupport::PeerRequest& r) {
        testsupport::PeerReply reply;
        if (r.target == "/latest.json") {
            reply.chunks = {e2e::Json{{"version", version_},
                                      {"notes", "* feat: A newer Veko"},
                                      {"pub_date", "2025-03-07T09:05:02Z"},
                                      {"platforms",
                                       {{"linux-x86_64",
                                         {{"url", site_.url("/veko-next")}, {"signature", signature_}}}}}}
                                .dump()};
        } else if (r.target == "/veko-next") {
            reply.chunks = {next_};
            reply.chunked = false;
        } else {
            reply.status = 404;  // the update service has nothing: the feed decides
        }
        return reply;
    }

    testsupport::TempDir home_;
    BuildTreeFolder installed_;
    testsupport::MinisignKey key_;
    std::string version_;
    std::string next_;
    std::string signature_;
    testsupport::HttpPeer site_;
    Env resources_, check_, feed_, pubkey_;
};

// A patch release is only offered, so nothing but the page below installs it.
TEST(Updater, TheProgramInstallsASignedNewerReleaseOverItselfAndRestartsIntoIt) {
    SelfUpdate update("3.0.10");
    ASSERT_TRUE(update.ok()) << "the minisign tool is needed";

    e2e::AppRun app(update.home(), update.program().string());
    ASSERT_TRUE(app.ok()) << app.error();
    const e2e::Session& session = app.session;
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
    EXPECT_EQ(value["version"], "3.0.10");
    EXPECT_EQ(value["current"], "3.0.9");
    EXPECT_EQ(value["events"], (e2e::Json{"Started", "Progress", "Finished"}));
    EXPECT_EQ(testsupport::file_text(update.program()), update.next());

    // Restart: the program ends and what is now installed under its name starts.
    session.execute_async("const done = arguments[arguments.length - 1]; window.__VEKO__.process.relaunch(); done(null);");
    EXPECT_EQ(update.wait_for_restart(std::chrono::seconds(10)), "3.0.10 started\n");
}

// A new minor version must be installed: the sign-in window's first check finds it, the
// installing window replaces the program and restarts it, with nobody touching the page.
TEST(Updater, ANewMinorVersionFoundAtStartIsInstalledAndStartedWithoutAsking) {
    SelfUpdate update("3.1.0");
    ASSERT_TRUE(update.ok()) << "the minisign tool is needed";

    e2e::AppRun app(update.home(), update.program().string());
    ASSERT_TRUE(app.ok()) << app.error();

    EXPECT_EQ(update.wait_for_restart(std::chrono::seconds(30)), "3.1.0 started\n");
    EXPECT_TRUE(testsupport::file_text(update.program()) == update.next()) << "the program was not replaced";
}

// A patch release is offered in the notice window: both versions and the release notes, and the
// fold button makes it a small strip in the bottom right corner of the screen.
TEST(Updater, TheNoticeShowsBothVersionsAndTheNotesAndFoldsIntoTheCorner) {
    using namespace std::chrono_literals;
    SelfUpdate update("3.0.10");
    ASSERT_TRUE(update.ok()) << "the minisign tool is needed";

    e2e::AppRun app(update.home(), update.program().string());
    ASSERT_TRUE(app.ok()) << app.error();
    const e2e::Session& session = app.session;
    std::string notice = session.wait_for_window("checkupdate", 30s);
    ASSERT_FALSE(notice.empty()) << "the notice window did not load";
    ASSERT_TRUE(session.switch_to(notice));

    auto versions = e2e::wait_for(session, R"((document.querySelector("[data-testid='checkupdate-versions']")?.textContent || '').includes('v3.0.10') && document.querySelector("[data-testid='checkupdate-versions']").textContent)");
    ASSERT_TRUE(versions.is_string()) << versions.dump();
    EXPECT_NE(versions.get<std::string>().find("v3.0.9"), std::string::npos) << versions.dump();
    EXPECT_EQ(e2e::wait_for(session, R"(document.querySelector("[data-testid='checkupdate-notes']")?.textContent.trim())"),
              "A newer Veko");

    // Shown as another window's check shows it: it moves to the corner by itself.
    auto in_corner = [&](int height) {
        std::string script = R"(bridge.invoke('plugin:window|is_visible', { label: 'checkupdate' }).then((visible) => visible && (async () => {
            const label = 'checkupdate';
            const size = await bridge.invoke('plugin:window|outer_size', { label });
            const at = await bridge.invoke('plugin:window|outer_position', { label });
            const monitor = await bridge.invoke('plugin:window|current_monitor', { label });
            const fits = size.width === 500 && size.height === HEIGHT && at.x === monitor.size.width - 500 &&
                         at.y === monitor.size.height - HEIGHT - 50;
            return fits ? { size, at } : WHY;
        })()))";
        auto fill = [&](std::string text, const std::string& why) {
            for (auto at = text.find("HEIGHT"); at != std::string::npos; at = text.find("HEIGHT")) {
                text.replace(at, 6, std::to_string(height));
            }
            text.replace(text.find("WHY"), 3, why);
            return text;
        };
        auto found = e2e::wait_for(session, fill(script, "null"));
        if (found.is_object()) return std::string();
        return e2e::wait_for(session, fill(script, "JSON.stringify({ size, at, monitor })"), std::chrono::milliseconds(100)).dump();
    };
    ASSERT_EQ(e2e::wait_for(session, "bridge.invoke('plugin:window|show', { label: 'checkupdate' }).then(() => true)"), true);
    auto shown = in_corner(600);
    ASSERT_EQ(shown, "") << "the shown notice is not in the corner";

    e2e::click(session, "[data-testid='checkupdate-toggle']");
    EXPECT_EQ(in_corner(150), "") << "the folded notice is not a 500 x 150 strip in the corner";
    // Nothing was installed: a patch waits for the user.
    EXPECT_TRUE(testsupport::file_text(update.program()) != update.next());
}

// The notice and the installing window read the offered version's notes from the release site the
// settings name, sending the token only when one is set; a site that refuses shows the entry that
// asks for a token, and the installing window says it could not read them.
TEST(Updater, TheNotesComeFromTheReleaseSiteOfTheSettings) {
    using namespace std::chrono_literals;
    const std::string token = "0123456789abcdef0123456789abcdef";
    testsupport::MinisignKey key;
    ASSERT_TRUE(key.ok()) << "the minisign tool is needed";
    testsupport::DevServerProcess site({"--release", "3.0.10", "--release-token", token});
    Env resources("VEKO_RESOURCE_DIR", VEKO_SOURCE_DIR);
    Env check("VEKO_TEST_UPDATE_CHECK_URL", site.base_url() + "/no-update-service");
    Env feed("VEKO_TEST_UPDATE_FEED_URL", site.base_url() + "/releases/download/latest/latest.json");
    Env pubkey("VEKO_TEST_UPDATE_PUBKEY", key.public_key_base64());
    Env host("APP_RELEASE_NOTES__HOST", site.base_url());
    const std::string notes = "document.querySelector(\"[data-testid='checkupdate-notes']\")?.textContent";

    struct Case {
        std::string token;
        std::string shown;
    } cases[] = {
        {token, "托盘菜单在第二块屏幕上的位置正确了"},
        {"", "获取更新日志失败，请配置token后再试"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token.empty() ? "without a token" : "with the token");
        Env given("APP_RELEASE_NOTES__TOKEN", c.token);
        testsupport::TempDir home;
        e2e::AppRun app(home.path(), VEKO_UPDATE_FEED_TEST_PROGRAM);
        ASSERT_TRUE(app.ok()) << app.error();
        const e2e::Session& session = app.session;
        std::string notice = session.wait_for_window("checkupdate", 30s);
        ASSERT_FALSE(notice.empty()) << "the notice window did not load";
        ASSERT_TRUE(session.switch_to(notice));
        EXPECT_EQ(e2e::wait_for(session, "(" + notes + " || '').includes(" + e2e::Json(c.shown).dump() + ")", 25s), true)
            << e2e::wait_for(session, notes, 1s).dump();
        if (c.token.empty()) {
            // The installing window lists nothing it could not read, and says so.
            session.execute("window.__VEKO_INTERNALS__.invoke('plugin:window|create', { options: { label: 'update', url: '/update', visible: true, width: 490, height: 335 } });");
            // A loaded machine may refuse the first switch to a window that has only just opened.
            bool reached = false;
            for (int attempt = 0; attempt < 3 && !reached; ++attempt) {
                std::string installer = session.wait_for_window("update", 30s);
                reached = !installer.empty() && session.switch_to(installer);
            }
            ASSERT_TRUE(reached) << "the installing window did not open";
            EXPECT_EQ(e2e::wait_for(session, "document.querySelector(\"[data-testid='update-notes-failure']\")?.textContent.trim()", 30s),
                      "获取版本更新信息失败：401 Unauthorized");
        }
    }
}

}  // namespace
