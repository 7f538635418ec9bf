// The updater against a local update service and release feed (over loopback http), with
// packages signed by the minisign tool: a newer release installs in place of the program file;
// a tampered package, a wrong key, an older release or a broken description install nothing.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "plugins/plugins.h"
#include "support/http_peer.h"
#include "support/minisign_keys.h"
#include "support/plugin_calls.h"
#include "support/temp_dir.h"

using namespace veko;
using testsupport::PeerReply;
using testsupport::PeerRequest;

namespace {

namespace fs = std::filesystem;

const std::string kOldProgram = "#!/bin/sh\necho 3.0.9\n";
// The padding brings the package to 200021 bytes, which answer() serves as three pieces of 65536
// and a last one of 3413. The script alone would fit in one piece and show no progress steps.
const std::string kNewProgram = std::string("#!/bin/sh\necho 3.1.0\n") + std::string(200000, 'x');

// The update service (/check), the release feed (/latest.json) and the package (/veko), with
// answers a test can change.
struct UpdateSite {
    // answer() holds this while it reads the fields below, so a test must hold it while changing
    // them. It is not recursive: code that already holds it must not call publish(), which locks
    // it too.
    std::mutex mutex;
    // With 404 and no body the service starts out having nothing to offer, so a check goes on to
    // the feed unless a test changes this.
    int check_status = 404;
    Json check_body;
    Json feed;
    std::string package = kNewProgram;
    bool package_length_known = true;
    // Declared last so that it is built after the mutex and the fields its handler reads, and
    // destroyed before them. Moved up, it could call answer() on members that do not exist yet or
    // any more.
    testsupport::HttpPeer peer{[this](const PeerRequest& r) { return answer(r); }};

    PeerReply answer(const PeerRequest& r) {
        std::lock_guard lock(mutex);
        PeerReply reply;
        // Matched by prefix because the check address carries a query string; the feed and the
        // package are matched whole.
        if (r.target.rfind("/check", 0) == 0) {
            reply.status = check_status;
            if (!check_body.is_null()) reply.chunks = {check_body.dump()};
        } else if (r.target == "/latest.json") {
            reply.chunks = {feed.dump()};
        } else if (r.target == "/veko") {
            // In pieces, so progress has several steps.
            for (std::size_t at = 0; at < package.size(); at += 65536) reply.chunks.push_back(package.substr(at, 65536));
            // A chunked reply states no total length, which is how a test gets a "Started" event
            // with a null contentLength.
            reply.chunked = !package_length_known;
        } else {
            reply.status = 404;
        }
        return reply;
    }

    // Puts whatever signature it is given into the description without comparing it to the version
    // or the package. The refusal cases use this to announce a release that its signature does not
    // support. It takes no lock itself, so it can be called with the mutex held.
    Json release(const std::string& version, const std::string& signature) {
        return Json{{"version", version},
                    {"notes", "What is new"},
                    {"pub_date", "2025-03-07T09:05:02Z"},
                    {"platforms", {{"linux-x86_64", {{"url", peer.url("/veko")}, {"signature", signature}}}}}};
    }
};

struct Updater : ::testing::Test {
    testsupport::TempDir dir;
    // Keeps its files in a temporary folder of its own, so they do not show up when
    // expect_untouched() lists dir.
    testsupport::MinisignKey key;
    UpdateSite site;
    fw::testing::RecordingAppHandle app;
    // The configuration callback reads endpoints and pubkey from the fixture whenever it is
    // called, so a test can change either after SetUp() has built the plugin.
    Json endpoints;
    std::string pubkey;
    std::shared_ptr<fw::Plugin> plugin;
    fs::path program;

    // The configuration test runs this again before each of its cases, so it must work more than
    // once: it rewrites the program file, restores the endpoints and the key, and replaces the
    // plugin.
    void SetUp() override {
        ASSERT_TRUE(key.ok()) << "the minisign tool is needed";
        program = dir / "veko";
        { std::ofstream(program, std::ios::binary) << kOldProgram; }
        // Set outright and not left to the umask, because the install test expects exactly this
        // mode on the new program.
        fs::permissions(program, fs::perms(0755));
        // The order counts: the service is asked first, and the feed only when the service gives
        // no release.
        endpoints = Json{site.peer.url("/check?key=K&versionName={{current_version}}&appointVersionName=&devModelKey=&devKey="
                                       "&target={{target}}&arch={{arch}}"),
                         site.peer.url("/latest.json")};
        pubkey = key.public_key_base64();
        fw::plugins::UpdaterOptions options;
        options.configuration = [this](fw::AppHandle&) { return Json{{"endpoints", endpoints}, {"pubkey", pubkey}}; };
        options.install_path = program;
        // Fixed so the result does not depend on the machine running the tests. It has to agree
        // with the linux-x86_64 entry that release() writes.
        options.arch = "x86_64";
        // The peer speaks plain http on the loopback address. Without this option a check is
        // refused before any request is made, as the configuration test shows.
        options.allow_loopback_http = true;
        plugin = fw::plugins::updater(options);
        auto context = testsupport::plugin_context();
        context.plugins = OrderedJson{{"updater", {{"active", true}, {"windows", {{"installMode", "passive"}}}}}};
        // setup() reports a failure through a value that tests true, so false is the good outcome.
        ASSERT_FALSE(plugin->setup(app, context));
    }

    // The delivery records into app, which is what lets a test read a channel's events back with
    // app.channel_messages(). The wait is 30 seconds instead of the 10 that call_plugin() allows
    // by default.
    fw::InvokeResponse call(const std::string& command, Json args) {
        testsupport::CallSite site_of_call;
        site_of_call.delivery = app.channel_recorder();
        return testsupport::call_plugin(*plugin, command, std::move(args), site_of_call, std::chrono::seconds(30));
    }

    // signed_bytes is only what gets signed; what the site serves stays in site.package, so the
    // two can differ. The version goes into both the description and the trusted comment. Calling
    // this with site.mutex held would deadlock.
    void publish(const std::string& version, const std::string& signed_bytes, bool legacy = false) {
        std::lock_guard lock(site.mutex);
        site.feed = site.release(version, key.sign_release_base64(signed_bytes, version, "linux-x86_64", legacy));
    }

    // Nothing but the program file in its folder, and the program unchanged.
    void expect_untouched() {
        EXPECT_EQ(testsupport::file_text(program), kOldProgram);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, (std::vector<std::string>{"veko"}));
    }
};

TEST_F(Updater, ANewerReleaseFromTheFeedInstallsWithProgressWhenTheServiceHasNothing) {
    publish("3.1.0", kNewProgram);
    auto checked = call("check", Json{{"timeout", 5000}, {"headers", {{"X-AccessKey", "K"}}}});
    ASSERT_TRUE(checked.ok) << checked.value;
    EXPECT_EQ(checked.value["currentVersion"], "3.0.9");
    EXPECT_EQ(checked.value["version"], "3.1.0");
    EXPECT_EQ(checked.value["body"], "What is new");
    EXPECT_EQ(checked.value["date"], "2025-03-07T09:05:02Z");
    EXPECT_EQ(checked.value["rawJson"]["version"], "3.1.0");

    // The service was asked first, with the placeholders filled in and the page's header.
    auto requests = site.peer.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].target,
              "/check?key=K&versionName=3.0.9&appointVersionName=&devModelKey=&devKey=&target=linux&arch=x86_64");
    // The page wrote X-AccessKey; the peer's record is looked up in lower case.
    EXPECT_EQ(requests[0].headers["x-accesskey"], "K");
    EXPECT_EQ(requests[1].target, "/latest.json");

    // The rid ties the install to the release this check found. The number after "__CHANNEL__:" is
    // the channel whose messages are read back below.
    auto installed = call("download_and_install", Json{{"rid", checked.value["rid"]}, {"onEvent", "__CHANNEL__:7"}});
    ASSERT_TRUE(installed.ok) << installed.value;
    EXPECT_EQ(testsupport::file_text(program), kNewProgram);
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms(0755)) << "the program stays runnable";

    auto events = app.channel_messages(7);
    // At least "Started", one "Progress" and "Finished". The number of progress events depends on
    // how the bytes arrive, so the test adds up their lengths and does not count them.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().message, (OrderedJson{{"event", "Started"}, {"data", {{"contentLength", kNewProgram.size()}}}}));
    std::size_t received = 0;
    // Skips the first and the last event, leaving only progress. The chunk lengths must add up to
    // 200021, so a piece that is lost or reported twice shows.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].message["event"], "Progress");
        received += events[i].message["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(received, kNewProgram.size());
    EXPECT_EQ(events.back().message, (OrderedJson{{"event", "Finished"}}));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"veko"})) << "no temporary file is left";
}

TEST_F(Updater, TheServicesAnswerDecidesWhenItHasOne) {
    {
        std::lock_guard lock(site.mutex);
        site.check_status = 200;
        site.check_body = Json{{"version", "3.2.0"}, {"url", site.peer.url("/veko")}, {"signature", key.sign_release_base64(kNewProgram, "3.2.0")}};
    }
    // Comes after the block above has released the mutex. The feed now has a release too, so the
    // 3.2.0 below can only be the service's.
    publish("3.1.0", kNewProgram);
    auto checked = call("check", Json::object());
    ASSERT_TRUE(checked.ok) << checked.value;
    EXPECT_EQ(checked.value["version"], "3.2.0");
    EXPECT_EQ(site.peer.requests().size(), 1u) << "the feed was not needed";

    // "Nothing new" from the service does not hide the feed's release.
    {
        std::lock_guard lock(site.mutex);
        site.check_status = 204;
        site.check_body = nullptr;
    }
    auto from_feed = call("check", Json::object());
    ASSERT_TRUE(from_feed.ok) << from_feed.value;
    EXPECT_EQ(from_feed.value["version"], "3.1.0");

    // Nothing new anywhere: no update, and no error.
    publish("3.0.9", kNewProgram);
    auto nothing = call("check", Json::object());
    ASSERT_TRUE(nothing.ok) << nothing.value;
    EXPECT_TRUE(nothing.value.is_null());
    {
        std::lock_guard lock(site.mutex);
        // The feed now sends the bare text null, which describes no release. With the service
        // still answering 204, the check ends without an update and without an error.
        site.feed = nullptr;
    }
    auto only_service = call("check", Json::object());
    ASSERT_TRUE(only_service.ok) << only_service.value;
    EXPECT_TRUE(only_service.value.is_null());
}

TEST_F(Updater, DownloadThenInstallAndALegacySignatureWork) {
    // 3.0.10 is newer than the running 3.0.9 only when the parts are compared as numbers; compared
    // as text it would come first and no update would be found.
    publish("3.0.10", kNewProgram, /*legacy=*/true);
    {
        std::lock_guard lock(site.mutex);
        site.package_length_known = false;
    }
    auto checked = call("check", Json::object());
    ASSERT_TRUE(checked.ok) << checked.value;
    auto rid = checked.value["rid"];
    // Installing before downloading must fail without using up the rid, since the same one is
    // downloaded and installed below.
    auto early = call("install", Json{{"rid", rid}});
    EXPECT_FALSE(early.ok);
    EXPECT_EQ(early.value, "the update has not been downloaded");
    expect_untouched();

    ASSERT_TRUE(call("download", Json{{"rid", rid}, {"onEvent", "__CHANNEL__:3"}}).ok);
    EXPECT_EQ(app.channel_messages(3).front().message, (OrderedJson{{"event", "Started"}, {"data", {{"contentLength", nullptr}}}}));
    // The downloaded package must not be put in the program's folder before the install is asked
    // for.
    expect_untouched();
    auto installed = call("install", Json{{"rid", rid}});
    ASSERT_TRUE(installed.ok) << installed.value;
    EXPECT_EQ(testsupport::file_text(program), kNewProgram);
}

TEST_F(Updater, RefusedPackagesInstallNothing) {
    testsupport::MinisignKey stranger;
    ASSERT_TRUE(stranger.ok());
    struct Case {
        const char* name;
        // Runs after the loop has restored the key and the package, and gets the fixture as an
        // argument. Each case publishes its own feed, because the loop does not reset that.
        std::function<void(Updater&)> arrange;
        const char* error;
    } cases[] = {
        {"tampered package",
         [](Updater& t) {
             t.publish("3.1.0", kNewProgram);
             // Locked only after publish() has returned, since publish() takes the same mutex.
             std::lock_guard lock(t.site.mutex);
             // Byte 100 lies in the padding, so one "x" becomes "y". The length and the script
             // stay the same and only the signature can tell the difference.
             t.site.package[100] ^= 1;
         },
         "the update's signature is not valid: the signature does not match the package"},
        {"signed by another key",
         [&stranger](Updater& t) {
             std::lock_guard lock(t.site.mutex);
             // The signature is good for these bytes and names the right release; only the key
             // behind it is not the configured one.
             t.site.feed = t.site.release("3.1.0", stranger.sign_release_base64(kNewProgram, "3.1.0"));
         },
         "the update's signature is not valid: the package was signed with another key"},
        {"wrong key configured",
         [&stranger](Updater& t) {
             t.publish("3.1.0", kNewProgram);
             t.pubkey = stranger.public_key_base64();
         },
         "the update's signature is not valid: the package was signed with another key"},
        {"an old signed package announced as newer",
         [](Updater& t) {
             std::lock_guard lock(t.site.mutex);
             const std::string older = "#!/bin/sh\necho 3.0.8\n";
             // The signature truly fits the older package being served. Only the trusted comment,
             // which says 3.0.8 where the feed says 3.1.0, gives it away.
             t.site.feed = t.site.release("3.1.0", t.key.sign_release_base64(older, "3.0.8"));
             t.site.package = older;
         },
         "the update's signature is not valid: the signature was made for another version"},
        {"signed for another platform",
         [](Updater& t) {
             std::lock_guard lock(t.site.mutex);
             // Listed under linux-x86_64 in the feed, while the signed comment says linux-aarch64.
             // The signed word is the one that counts.
             t.site.feed = t.site.release("3.1.0", t.key.sign_release_base64(kNewProgram, "3.1.0", "linux-aarch64"));
         },
         "the update's signature is not valid: the signature was made for another platform"},
        {"signed without naming the release",
         [](Updater& t) {
             std::lock_guard lock(t.site.mutex);
             // Without a comment argument the minisign tool writes its own, which has neither a
             // version nor a platform word.
             t.site.feed = t.site.release("3.1.0", t.key.sign_base64(kNewProgram));
         },
         "the update's signature is not valid: the signature does not name the release's version and platform"},
        {"package missing",
         [](Updater& t) {
             t.publish("3.1.0", kNewProgram);
             std::lock_guard lock(t.site.mutex);
             // answer() knows no such path and replies 404, so this fails in the download, before
             // any signature is looked at.
             t.site.feed["platforms"]["linux-x86_64"]["url"] = t.site.peer.url("/gone");
         },
         "failed to download the update: HTTP 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what an earlier case may have changed. A new case that alters anything besides
        // the key, the package and the feed needs its own reset here.
        pubkey = key.public_key_base64();
        {
            std::lock_guard lock(site.mutex);
            site.package = kNewProgram;
        }
        c.arrange(*this);
        auto checked = call("check", Json::object());
        // The check succeeds even for these releases; what is wrong with them comes out only on
        // install.
        ASSERT_TRUE(checked.ok) << checked.value;
        // The cases share channel 9, so the one look at its messages after the loop covers them
        // together.
        auto installed = call("download_and_install", Json{{"rid", checked.value["rid"]}, {"onEvent", "__CHANNEL__:9"}});
        EXPECT_FALSE(installed.ok);
        EXPECT_EQ(installed.value, c.error);
        expect_untouched();
    }
    // No "Finished" for a refused package.
    for (const auto& m : app.channel_messages(9)) EXPECT_NE(m.message["event"], "Finished");
}

TEST_F(Updater, NoUpdateForTheSameOrAnOlderVersion) {
    for (const char* version : {"3.0.9", "3.0.8", "2.9.9", "3.0.9-rc.1", "v3.0.9"}) {
        publish(version, kNewProgram);
        // Even with allowDowngrades set by the page, 3.0.8 and 2.9.9 are not offered.
        auto checked = call("check", Json{{"allowDowngrades", true}});
        ASSERT_TRUE(checked.ok) << version << checked.value;
        EXPECT_TRUE(checked.value.is_null()) << version;
    }
    expect_untouched();
}

TEST_F(Updater, ChecksThatFindNoValidDescriptionFail) {
    struct Case {
        const char* name;
        Json feed;
    } cases[] = {
        {"no signature for this platform", Json{{"version", "3.1.0"}, {"platforms", {{"linux-x86_64", {{"url", "https://x.example/veko"}}}}}}},
        {"malformed date", Json{{"version", "3.1.0"}, {"pub_date", "soon"}, {"url", "https://x.example/veko"}, {"signature", "s"}}},
        {"not a description", Json::array({"3.1.0"})},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(site.mutex);
            site.feed = c.feed;
        }
        // The service still answers 404, so the feed alone decides. The page gets the same message
        // whatever is wrong with the description.
        auto checked = call("check", Json::object());
        EXPECT_FALSE(checked.ok) << c.name;
        EXPECT_EQ(checked.value, "Could not fetch a valid release JSON from the remote") << c.name;
    }
}

TEST_F(Updater, OnlyHttpsOrThisMachinesHttpAndAUsableConfiguration) {
    // The shipped program's updater takes no plain http, not even from this machine.
    {
        // Leaves allow_loopback_http at its default, unlike the plugin that SetUp() builds, and
        // shares that plugin's endpoints and key.
        fw::plugins::UpdaterOptions shipped;
        shipped.configuration = [this](fw::AppHandle&) { return Json{{"endpoints", endpoints}, {"pubkey", pubkey}}; };
        auto strict = fw::plugins::updater(shipped);
        ASSERT_FALSE(strict->setup(app, testsupport::plugin_context()));
        auto checked = testsupport::call_plugin(*strict, "check", Json::object());
        EXPECT_FALSE(checked.ok);
        // Only the start is compared, because the message goes on with the rest of the peer's
        // address.
        EXPECT_EQ(checked.value.get<std::string>().rfind("updates come over https only: http://127.0.0.1", 0), 0u) << checked.value;
    }
    struct Case {
        const char* name;
        std::function<void(Updater&)> arrange;
        const char* error;
    } cases[] = {
        {"plain http endpoint", [](Updater& t) { t.endpoints = Json{"http://updates.example/latest.json"}; },
         "updates come over https only: http://updates.example/latest.json"},
        {"package over plain http",
         [](Updater& t) {
             std::lock_guard lock(t.site.mutex);
             // The signature's content plays no part: the package address is refused during the
             // check, before anything is downloaded or verified.
             t.site.feed = t.site.release("3.1.0", "c2ln");
             t.site.feed["platforms"]["linux-x86_64"]["url"] = "http://downloads.example/veko";
         },
         "updates come over https only: http://downloads.example/veko"},
        {"no endpoints", [](Updater& t) { t.endpoints = Json::array(); }, "the updater has no endpoints"},
        {"no key", [](Updater& t) { t.pubkey = ""; }, "the updater has no public key"},
        {"broken key", [](Updater& t) { t.pubkey = "bm90IGEga2V5"; },
         "the updater's public key is not valid: the public key is not a minisign Ed25519 key"},
    };
    for (const auto& c : cases) {
        // The cases change endpoints and pubkey, so both are restored and a new plugin is built;
        // otherwise one case's bad setting would decide the next one's error.
        SetUp();
        publish("3.1.0", kNewProgram);
        c.arrange(*this);
        auto checked = call("check", Json::object());
        EXPECT_FALSE(checked.ok) << c.name;
        EXPECT_EQ(checked.value, c.error) << c.name;
    }
    // Without the program's settings the updater says so.
    fw::plugins::UpdaterOptions bare;
    // A null configuration does not make setup() fail; the error comes when a page asks for a
    // check.
    bare.configuration = [](fw::AppHandle&) { return Json(); };
    auto unconfigured = fw::plugins::updater(bare);
    ASSERT_FALSE(unconfigured->setup(app, testsupport::plugin_context()));
    auto checked = testsupport::call_plugin(*unconfigured, "check", Json::object());
    EXPECT_EQ(checked.value, "the updater is not configured");
    expect_untouched();
}

}  // namespace
