// Collected emojis and the map services of veko-devserver.

#include "demo_server_test.h"

#include <gtest/gtest.h>

#include <memory>

namespace veko::servertest {
namespace {

// Checks emoji collections and map answers as signed-in demo users on one shared server. The emoji
// test adds an entry, tries to copy and to steal it, and removes it at the end, so the collection
// is empty again for whatever runs next. The map test only reads.
class MediaTest : public DemoServerSuite {};

TEST_F(MediaTest, EveryEndpointNeedsASignedInUser) {
    Client anonymous(server_->base_url());
    // The POST has no body and still expects 401, so the missing sign-in is noticed before the
    // missing argument.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "im/user/emoji/list"},
             {"POST", "im/user/emoji"},
             {"DELETE", "im/user/emoji?id=1"},
             {"GET", "system/anyTenant/map/static?lat=1&lng=2"},
             {"GET", "system/anyTenant/map/geocoder/reverse?lat=1&lng=2"},
             {"GET", "system/anyTenant/map/coord/translate?lat=1&lng=2"}}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(anonymous.send(method, path).code(), 401);
    }
}

TEST_F(MediaTest, EmojisAreEachUsersOwn) {
    Client alice = signed_in("alice", "Alice@123");
    Client bob = signed_in("bob", "Bob@123");
    const std::string url = "http://127.0.0.1/oss/emoji/alice/party.webp";
    OrderedJson added = alice.post("im/user/emoji", {{"expressionUrl", url}}).data();
    EXPECT_EQ(added["expressionUrl"], url);
    const std::string id = added["id"];

    auto again = alice.post("im/user/emoji", {{"expressionUrl", url}});
    EXPECT_NE(again.code(), 200) << "a second copy of one emoji is refused";
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_NE(alice.post("im/user/emoji", {{"expressionUrl", bad}}).code(), 200);
    }

    // One entry shows that neither the second copy nor the refused URLs were stored. It also needs
    // alice's collection to be empty when the test starts.
    ASSERT_EQ(alice.get("im/user/emoji/list").data().size(), 1u);
    EXPECT_EQ(bob.get("im/user/emoji/list").data(), OrderedJson::array());
    EXPECT_NE(bob.send("DELETE", "im/user/emoji?id=" + id).code(), 200) << "nobody deletes another's emoji";
    // Asked again after bob's attempt, because an error code alone would not prove that the emoji
    // is still there.
    ASSERT_EQ(alice.get("im/user/emoji/list").data().size(), 1u);

    EXPECT_EQ(alice.send("DELETE", "im/user/emoji?id=" + id).code(), 200);
    EXPECT_EQ(alice.get("im/user/emoji/list").data(), OrderedJson::array());
    // The id is gone after the first deletion, so deleting twice is an error and not a silent
    // success.
    EXPECT_NE(alice.send("DELETE", "im/user/emoji?id=" + id).code(), 200);
}

TEST_F(MediaTest, MapsAnswerAPointsAddressAndPicture) {
    Client alice = signed_in("alice", "Alice@123");
    OrderedJson place = alice.get("system/anyTenant/map/geocoder/reverse?lat=39.9087&lng=116.3975").data();
    EXPECT_FALSE(place["address"].get<std::string>().empty());
    // The same point must give the same address each time it is asked for.
    EXPECT_EQ(alice.get("system/anyTenant/map/geocoder/reverse?lat=39.9087&lng=116.3975").data()["address"], place["address"]);
    EXPECT_DOUBLE_EQ(alice.get("system/anyTenant/map/coord/translate?lat=39.5&lng=116.25").data()["lat"].get<double>(), 39.5);

    OrderedJson map = alice.get("system/anyTenant/map/static?lat=39.9087&lng=116.3975&width=300&height=200&zoom=16").data();
    const std::string data_url = map["dataUrl"];
    EXPECT_TRUE(data_url.starts_with("data:image/png;base64,iVBORw0KGgo")) << data_url.substr(0, 40);

    // Each query has one fault: a latitude beyond 90, one that is no number, one left out, a width
    // that is too large and a zoom of 0.
    for (const char* bad : {"lat=91&lng=0", "lat=abc&lng=0", "lng=0", "lat=1&lng=2&width=99999", "lat=1&lng=2&zoom=0"}) {
        SCOPED_TRACE(bad);
        EXPECT_NE(alice.get(std::string("system/anyTenant/map/static?") + bad).code(), 200);
    }
}

}  // namespace
}  // namespace veko::servertest
