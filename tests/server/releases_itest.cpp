// The local stand-in of the release site: the feed of the published version, and its release
// record, kept to the holders of the access token when one is set.

#include "server_client.h"
#include "support/devserver_process.h"

#include <gtest/gtest.h>

namespace veko::servertest {
namespace {

using testsupport::DevServerProcess;

const std::string kTag = "api/v5/repos/Tarnwick/Veko/releases/tags/v";
const std::string kToken = "0123456789abcdef0123456789abcdef";

Json body_of(const Reply& reply) { return Json::parse(reply.body); }

TEST(ReleaseSite, TheFeedNamesThePublishedVersionWithItsNotes) {
    DevServerProcess server({"--release", "3.0.10"});
    Client c(server.base_url());
    c.set_credential(std::nullopt);  // a release site knows nothing of the messaging client
    Reply feed = c.get("releases/download/latest/latest.json");
    ASSERT_EQ(feed.status, 200) << feed.body;
    Json release = body_of(feed);
    EXPECT_EQ(release["version"], "3.0.10");
    EXPECT_EQ(release["notes"], "* feat: Veko v3.0.10");
    EXPECT_EQ(release["platforms"]["linux-x86_64"]["url"], server.base_url() + "/releases/download/v3.0.10/veko");

    Reply record = c.get(kTag + "3.0.10");
    ASSERT_EQ(record.status, 200) << record.body;
    EXPECT_EQ(body_of(record)["tag_name"], "v3.0.10");
    EXPECT_NE(body_of(record)["body"].get<std::string>().find("\n* fix(tray): "), std::string::npos) << record.body;
    EXPECT_EQ(body_of(record)["created_at"], release["pub_date"]);
    EXPECT_EQ(c.get(kTag + "3.0.9").status, 404);
    EXPECT_EQ(c.send("POST", kTag + "3.0.10").status, 405);
}

TEST(ReleaseSite, WithATokenOnlyItsHoldersGetTheRecord) {
    DevServerProcess server({"--release", "3.0.10", "--release-token", kToken});
    Client c(server.base_url());
    struct Case {
        std::string query;
        long status;
    } cases[] = {
        {"", 401},
        {"?access_token=", 401},
        {"?access_token=" + kToken.substr(0, 31), 401},
        {"?access_token=" + kToken + "0", 401},
        {"?access_token=" + kToken, 200},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.query);
        EXPECT_EQ(c.get(kTag + "3.0.10" + k.query).status, k.status);
    }
    // The feed itself is public, as a release download is.
    EXPECT_EQ(c.get("releases/download/latest/latest.json").status, 200);
}

TEST(ReleaseSite, NothingIsPublishedWithoutARelease) {
    DevServerProcess server;
    Client c(server.base_url());
    EXPECT_EQ(c.get("releases/download/latest/latest.json").status, 404);
    EXPECT_EQ(c.get(kTag + "3.0.10").status, 404);
}

}  // namespace
}  // namespace veko::servertest
